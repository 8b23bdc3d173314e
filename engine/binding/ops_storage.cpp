// The ops that read and write column files and modification sets (open,
// load, save, emit, write, emitmods, loadmods): the paths, byte-array
// values and channels of Tcl around the reader and the serializer.
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/binding/binding.h"
#include "engine/binding/ops.h"
#include "engine/ops/modsets.h"
#include "engine/ops/mutable.h"
#include "engine/storage/mapped.h"
#include "engine/storage/serialize.h"

namespace tavrel {

// ---- byte-array values as mapped files ----------------------------------------

static void DropBytes(Sequence* m) { Tcl_DecrRefCount(static_cast<Tcl_Obj*>(MappedOwner(m))); }

Sequence* WrapBytes(Tcl_Obj* bytes) {
    // The decoder keeps pointers into these bytes.  A script value can lose
    // its byte-array form at any time (using it as a list frees it), so the
    // bytes are taken into a private value that no script can reach.
    int length;
    const unsigned char* src = Tcl_GetByteArrayFromObj(bytes, &length);
    Tcl_Obj* own = Tcl_NewByteArrayObj(src, length);
    Tcl_IncrRefCount(own);
    return MapRegion(Tcl_GetByteArrayFromObj(own, &length), size_t(length), DropBytes, own);
}

// ---- serializing into values and channels -------------------------------------

static void* SizeByteArray(void* target, int64_t total) {
    return Tcl_SetByteArrayLength(static_cast<Tcl_Obj*>(target), int(total));
}

static void* CopyBlock(void* target, const uint8_t* block, size_t len) {
    std::memcpy(target, block, len);
    return static_cast<uint8_t*>(target) + len;
}

static void* WriteBlock(void* target, const uint8_t* block, size_t len) {
    auto chan = static_cast<Tcl_Channel>(target);
    if (Tcl_Write(chan, reinterpret_cast<const char*>(block), int(len)) < 0) return nullptr;
    return chan;
}

// A failed serialization's message becomes the result; without one, the
// report of the conversion that failed stays.
static void SerializeFailed(const std::string& message) {
    if (!message.empty()) FailWith(message.c_str());
}

Tcl_Obj* NewSerializedBytes(View* view, TocEmitter emitToc, bool modification) {
    Tcl_Obj* obj = Tcl_NewByteArrayObj(nullptr, 0);
    std::string message;
    if (SerializeWith(view, emitToc, obj, SizeByteArray, CopyBlock, modification, &message) < 0) {
        Tcl_IncrRefCount(obj);
        Tcl_DecrRefCount(obj);
        SerializeFailed(message);
        return nullptr;
    }
    return obj;  // no reference taken: the caller owns the new value
}

static void ChannelError(Tcl_Channel chan, const char* what) {
    Tcl_Interp* interp = CurrentInterp();
    int code = Tcl_GetErrno();
    Tcl_SetErrno(code ? code : EIO);
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("error %s \"%s\": %s", what, Tcl_GetChannelName(chan),
                                           Tcl_PosixError(interp)));
}

int64_t SerializeToChannel(View* view, TocEmitter emitToc, bool modification, Tcl_Channel chan) {
    Tcl_Interp* interp = CurrentInterp();
    if (Tcl_SetChannelOption(interp, chan, "-translation", "binary") != TCL_OK) return -1;
    Tcl_SetErrno(0);
    std::string message;
    int64_t total = SerializeWith(view, emitToc, chan, nullptr, WriteBlock, modification, &message);
    if (total == -1) SerializeFailed(message);
    if (total == -2) {
        ChannelError(chan, "writing");
        return -1;
    }
    return total;
}

// ---- ops --------------------------------------------------------------------------------

ItemType OpEmit(Item* a) {
    Tcl_Obj* bytes = NewSerializedBytes(a[0].v, nullptr, false);
    if (!bytes) return ItemType::Nil;
    a[0].o = bytes;
    return ItemType::Object;
}

// The old behaviour for what cannot be replaced by renaming (devices,
// FIFOs, paths of other file systems): the channel writes into the target.
static ItemType SaveThroughChannel(Item* a) {
    Tcl_Interp* interp = CurrentInterp();
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, a[1].s, "w", 0666);
    if (!chan) return ItemType::Nil;
    int64_t total = SerializeToChannel(a[0].v, nullptr, false, chan);
    if (total < 0) {
        Tcl_Close(nullptr, chan);
        return ItemType::Nil;
    }
    Tcl_SetErrno(0);
    if (Tcl_Close(interp, chan) != TCL_OK) {
        if (!*Tcl_GetStringResult(interp)) {
            Tcl_SetErrno(Tcl_GetErrno() ? Tcl_GetErrno() : EIO);
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("error closing \"%s\": %s", a[1].s, Tcl_PosixError(interp)));
        }
        return ItemType::Nil;
    }
    a[0].w = total;
    return ItemType::Wide;
}

static ItemType SaveFailed(const char* what, const char* path, int code) {
    Tcl_SetObjResult(CurrentInterp(), Tcl_ObjPrintf("%s \"%s\": %s", what, path, Tcl_ErrnoMsg(code)));
    return ItemType::Nil;
}

ItemType OpSave(Item* a) {
    Tcl_Obj* pathObj = Tcl_NewStringObj(a[1].s, -1);
    Tcl_IncrRefCount(pathObj);
    const char* native = static_cast<const char*>(Tcl_FSGetNativePath(pathObj));
    std::string target = native ? native : "";
    Tcl_DecrRefCount(pathObj);
    if (target.empty()) return SaveThroughChannel(a);
    SaveOutcome saved = SaveToFile(a[0].v, target.c_str());
    if (saved.throughChannel) return SaveThroughChannel(a);
    if (saved.total < 0) {
        if (saved.what) return SaveFailed(saved.what, a[1].s, saved.code);
        SerializeFailed(saved.message);
        return ItemType::Nil;
    }
    a[0].w = saved.total;
    return ItemType::Wide;
}

ItemType OpWrite(Item* a) {
    Tcl_Interp* interp = CurrentInterp();
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(a[1].o), nullptr);
    if (!chan) return ItemType::Nil;
    int64_t total = SerializeToChannel(a[0].v, nullptr, false, chan);
    if (total < 0) return ItemType::Nil;
    // The bytes must have reached the channel's device before success is
    // reported: a failure found later would be lost.
    Tcl_SetErrno(0);
    if (Tcl_Flush(chan) != TCL_OK) {
        ChannelError(chan, "writing");
        return ItemType::Nil;
    }
    a[0].w = total;
    return ItemType::Wide;
}

// ---- reading ---------------------------------------------------------------------

ItemType OpOpen(Item* a) {
    const char* path = a[0].s;
    Sequence* mapped = MapByPathMapper(path);
    if (!mapped) {
        Tcl_DString native;
        Tcl_UtfToExternalDString(nullptr, path, -1, &native);
        bool notRegular;  // refused with the same message as a damaged file
        mapped = MapFile(Tcl_DStringValue(&native), &notRegular);
        Tcl_DStringFree(&native);
    }
    View* v = mapped ? OpenColumnFile(mapped) : nullptr;
    if (v && MappedCut(mapped)) {
        AdjustRefs(Retain(v), -1);
        v = nullptr;
    }
    if (!v) {
        Tcl_Interp* interp = CurrentInterp();
        Tcl_ResetResult(interp);
        Tcl_AppendResult(interp, "cannot open file: ", path, nullptr);
        return ItemType::Nil;
    }
    a[0].v = v;
    return ItemType::View;
}

ItemType OpLoad(Item* a) {
    View* v = OpenColumnFile(WrapBytes(a[0].o));
    if (!v) {
        Tcl_ResetResult(CurrentInterp());  // documented: load fails with an empty message
        return ItemType::Nil;
    }
    a[0].v = v;
    return ItemType::View;
}

// ---- modification sets ----------------------------------------------------------

ItemType OpEmitmods(Item* a) {
    View* v = a[0].v;
    if (!IsMutableView(v)) {
        a->o = Tcl_NewByteArrayObj(nullptr, 0);
        return ItemType::Object;
    }
    Tcl_Obj* bytes = NewSerializedBytes(v, EmitModsToc, true);
    if (!bytes) return ItemType::Nil;
    a->o = bytes;
    return ItemType::Object;
}

ItemType OpLoadmods(Item* a) {
    Sequence* mapped = WrapBytes(a[0].o);
    uint32_t toc;
    Tcl_ResetResult(CurrentInterp());  // documented: bytes holding no column file give an empty message
    if (!mapped || !LocateColumnFile(mapped, &toc)) return ItemType::Nil;
    View* result = OpenModSet(mapped, a[1].v);
    if (!result) return FailWith("modification set does not fit the base view");
    a->v = result;
    return ItemType::View;
}

}  // namespace tavrel
