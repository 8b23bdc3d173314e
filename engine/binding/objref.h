// Owned Tcl references.  A function that hands a Tcl value to its caller
// returns an ObjRef when the caller gets a reference of its own, so that the
// type says who drops it; a plain Tcl_Obj* result is borrowed unless the
// function's name starts with New (a fresh value with no reference yet).
#pragma once

#include <tcl.h>

namespace tavrel {

// Holds one reference to a Tcl value, or none; move-only.
class ObjRef {
public:
    ObjRef() = default;
    // Takes a reference of its own to obj (fresh or borrowed); null holds none.
    explicit ObjRef(Tcl_Obj* obj) : obj_(obj) {
        if (obj_) Tcl_IncrRefCount(obj_);
    }
    ObjRef(ObjRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    ObjRef& operator=(ObjRef&& other) noexcept {
        if (this != &other) {
            Drop();
            obj_ = other.obj_;
            other.obj_ = nullptr;
        }
        return *this;
    }
    ObjRef(const ObjRef&) = delete;
    ObjRef& operator=(const ObjRef&) = delete;
    ~ObjRef() { Drop(); }

    // The value, valid while the holder keeps it; whoever stores it
    // elsewhere takes a reference of its own (as lists and results do).
    Tcl_Obj* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Drops the reference now.
    void Drop() {
        if (obj_) Tcl_DecrRefCount(obj_);
        obj_ = nullptr;
    }

private:
    Tcl_Obj* obj_ = nullptr;
};

}  // namespace tavrel
