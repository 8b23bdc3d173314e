// Argument and result conversions of the tavrel command: signature
// letters, ItemObj, ListAsColumn and column-name resolution.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/binding/binding.h"
#include "engine/core/getters.h"
#include "engine/core/meta.h"
#include "engine/core/objects.h"
#include "engine/ops/hash.h"

namespace tavrel {

// Each case but Object builds a fresh Tcl value. An Object item's own value is handed back under
// one more reference, so a change to it shows wherever else it is held. Error and a null View have
// their message set here, so callers only test for an empty result.
ObjRef ItemObj(ItemType type, Item* item) {
    switch (type) {
    case ItemType::Nil: return ObjRef();
    case ItemType::Int: return ObjRef(Tcl_NewIntObj(item->i));
    case ItemType::Wide: return ObjRef(Tcl_NewWideIntObj(item->w));
    case ItemType::Float: return ObjRef(Tcl_NewDoubleObj(double(item->f)));
    case ItemType::Double: return ObjRef(Tcl_NewDoubleObj(item->d));
    // Length -1 makes Tcl read up to the terminating NUL. Bytes below passes its length instead,
    // so NULs inside the data survive.
    case ItemType::String: return ObjRef(Tcl_NewStringObj(item->s, -1));
    case ItemType::Bytes: return ObjRef(Tcl_NewByteArrayObj(item->b.ptr, item->b.len));
    case ItemType::Object: return ObjRef(item->o);
    case ItemType::Column: return ObjRef(NewColumnObj(item->col.seq, item->col.pos));
    case ItemType::View:
        if (item->v) return ObjRef(NewViewObj(item->v));
        FailWith("invalid view");
        return ObjRef();
    case ItemType::Error: FailWith(ErrorMessage(item->e)); return ObjRef();
    }
    return ObjRef();
}

// With three columns, "-1" gives 2, "-3" gives 0, and both "3" and "-4" give -5. The argument
// conversions in ObjAsItem treat every negative code alike, as an unknown column.
int ColumnIndex(View* meta, Tcl_Obj* obj) {
    const char* text = Tcl_GetString(obj);
    if (text[0] == '#') return -2;
    if (text[0] == '*') return -3;
    int width = ViewSize(meta);
    // A leading digit or minus commits the word to being a number. It is not looked up as a name
    // afterwards, so "2x" gives -4 even if a column is called that.
    if (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) {
        int n;
        if (Tcl_GetIntFromObj(nullptr, obj, &n) != TCL_OK) return -4;
        if (n < 0) n += width;
        if (n < 0 || n >= width) return -5;
        return n;
    }
    // The lookup signals a missing name by a row that is not below the width, which becomes -1
    // here.
    int r = LookupString(text, ViewCol(meta, 0));
    return r < width ? r : -1;
}

bool ObjAsInt32(Tcl_Interp* interp, Tcl_Obj* obj, const char* column, int32_t* out) {
    Tcl_WideInt w;
    bool tooLarge = false;
    if (Tcl_GetWideIntFromObj(interp, obj, &w) != TCL_OK) {
        // Beyond 64 bits Tcl says only that; the value is an integer too.
        if (!interp || std::strcmp(Tcl_GetStringResult(interp), "integer value too large to represent") != 0)
            return false;
        // The failed read gave w no value, so this flag must keep the range test below from
        // looking at it.
        tooLarge = true;
    }
    if (!tooLarge && w >= INT32_MIN && w <= INT32_MAX) {
        *out = int32_t(w);
        return true;
    }
    if (interp) {
        std::string where = column ? "column \"" + std::string(column) + "\"" : "an I column";
        // This replaces the message Tcl may have left for a value beyond 64 bits, so every
        // out-of-range integer is reported in the same words.
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("integer value %s out of range for %s", Tcl_GetString(obj),
                                               where.c_str()));
    }
    return false;
}

ItemType UnknownColumn(const char* op, Tcl_Obj* word) {
    Tcl_SetObjResult(CurrentInterp(), Tcl_ObjPrintf("%s: invalid column name \"%s\"",
                                                    op ? op : "tavrel", Tcl_GetString(word)));
    return ItemType::Nil;
}

// Converts one object to a value of the given type into item; the
// conversion messages of Tcl stay in the interpreter result.
static bool ObjAsTyped(ItemType type, Tcl_Obj* obj, Item* item, const char* column) {
    Tcl_Interp* interp = CurrentInterp();
    switch (type) {
    case ItemType::Int: return ObjAsInt32(interp, obj, column, &item->i);
    case ItemType::Wide: {
        Tcl_WideInt w;
        if (Tcl_GetWideIntFromObj(interp, obj, &w) != TCL_OK) return false;
        item->w = w;
        return true;
    }
    case ItemType::Float: {
        double d;
        if (Tcl_GetDoubleFromObj(interp, obj, &d) != TCL_OK) return false;
        item->f = float(d);
        return true;
    }
    case ItemType::Double: return Tcl_GetDoubleFromObj(interp, obj, &item->d) == TCL_OK;
    // The text belongs to obj and lives no longer than its string form. ListAsColumn therefore
    // passes it to the collector before it drops the element.
    case ItemType::String: item->s = Tcl_GetString(obj); return true;
    case ItemType::Bytes: {
        int len;
        item->b.ptr = Tcl_GetByteArrayFromObj(obj, &len);
        item->b.len = len;
        return true;
    }
    case ItemType::View: item->v = ObjAsView(obj); return item->v != nullptr;
    default: return false;
    }
}

// Sets entry r of an in-memory fixed-width vector.
template <typename T>
static void Store(Sequence* vec, int r, T value) {
    // T is deduced from the value passed and nothing checks it against the vector, so the item
    // field must have the width the vector was created with. For an int32_t, entry 2 is written at
    // byte 8.
    reinterpret_cast<T*>(Rep<FixedVector>(vec)->bytes)[r] = value;
}

Column ListAsColumn(ItemType type, Tcl_Obj* obj, const char* column) {
    Column none{nullptr, -1};
    // Kept in the pool: converting the items below may evaluate scripts
    // that shimmer obj, which would free a Column owned by obj alone.
    Column k = ObjAsColumn(obj);
    // A failed conversion comes through as a null sequence, so this test must stand before the
    // first use of k.seq.
    if (!PoolKeep(k.seq)) return none;
    int n = k.seq->count;
    if (n > 0) {
        Item first;
        // Row 0 decides for the whole column: if it already has the wanted type, the column is
        // returned without a copy. An empty column has no row to ask and goes on to get an empty
        // vector of the type.
        if (GetItem(0, k, &first) == type) return k;
    }
    Sequence* target;
    switch (type) {
    case ItemType::Int: target = NewIntVector(n); break;
    case ItemType::Wide: target = NewWideVector(n); break;
    case ItemType::Float: target = NewFloatVector(n); break;
    case ItemType::Double: target = NewDoubleVector(n); break;
    case ItemType::String: target = NewStringCollector(true); break;
    case ItemType::Bytes: target = NewStringCollector(false); break;
    case ItemType::View: target = NewPtrSequence(ItemType::View, nullptr, n); break;
    default:
        // With no items there is nothing to convert, so an empty list is accepted even for a type
        // that has no vector here.
        if (n == 0) return k;
        FailWith("cannot convert list to a column of this type");
        return none;
    }
    // Items are taken through their script form, so a column of any item
    // type converts (strings to numbers and so on).
    for (int r = 0; r < n; ++r) {
        Item item;
        ItemType t = GetItem(r, k, &item);
        // Error and Nil items are kept away from ItemObj, and the message for Error is set below.
        // A null View does go through it and has its message from there.
        ObjRef elem = (t == ItemType::Error || t == ItemType::Nil) ? ObjRef() : ItemObj(t, &item);
        if (!elem) {
            if (t == ItemType::Error) FailWith(ErrorMessage(item.e));
            return none;
        }
        Item value;
        bool ok = ObjAsTyped(type, elem.get(), &value, column);
        if (ok) {
            switch (type) {
            case ItemType::Int: Store(target, r, value.i); break;
            case ItemType::Wide: Store(target, r, value.w); break;
            case ItemType::Float: Store(target, r, value.f); break;
            case ItemType::Double: Store(target, r, value.d); break;
            case ItemType::String: StringCollectorAdd(value.s, -1, target); break;
            case ItemType::Bytes: StringCollectorAdd(value.b.ptr, value.b.len, target); break;
            // The view is only borrowed from elem, whose drop below could free it, so the vector
            // takes its own reference.
            case ItemType::View: PtrItems(target)[r] = Retain(value.v); break;
            default: break;
            }
        }
        // The drop must follow the store, because value may point into elem, and precede the
        // return, so that a failed row takes the same path.
        elem.Drop();
        if (!ok) return none;
    }
    if (type == ItemType::String || type == ItemType::Bytes) StringCollectorFinish(target);
    return Column{target, -1};
}

// Returning false with an empty interpreter result is allowed: TavrelObjCmd then composes "<op>:
// invalid <word>" from the letter. A message already left by Tcl or by a helper is kept.
bool ObjAsItem(char letter, Item* item) {
    Tcl_Interp* interp = CurrentInterp();
    Tcl_Obj* obj = item->o;
    // Converted views and columns are kept in the command's pool: a later
    // argument may be the same object and shimmer it to another type,
    // which would free an engine object that only obj held.
    switch (letter) {
    case 'V': item->v = PoolKeep(ObjAsView(obj)); return item->v != nullptr;
    case 'I': return Tcl_GetIntFromObj(interp, obj, &item->i) == TCL_OK;
    case 'S': item->s = Tcl_GetString(obj); return true;
    case 'O': return true;
    case 'C': {
        Column c = ObjAsColumn(obj);
        if (!PoolKeep(c.seq) || c.seq->count < 0) return false;
        item->col = c;
        return true;
    }
    case 'N': {
        // The preceding argument must already have been converted to a view, so in a signature "N"
        // and "n" have to stand directly after a letter such as "V" that sets one.
        int k = ColumnIndex(ViewMeta(item[-1].v), obj);
        // "#" and "*" come back as -2 and -3, so they are refused here just like an unknown name.
        if (k < 0) {
            UnknownColumn(CurrentOpName(), obj);
            return false;
        }
        item->i = k;
        return true;
    }
    case 'n': {
        View* meta = ViewMeta(item[-1].v);
        int n;
        Tcl_Obj** elems;
        if (Tcl_ListObjGetElements(interp, obj, &n, &elems) != TCL_OK) return false;
        int32_t* ints;
        // The vector's cells are filled directly through ints. For a view with columns a and b,
        // the list {b a} becomes 1, 0.
        Sequence* vec = NewIntVector(n, &ints);
        for (int i = 0; i < n; ++i) {
            int k = ColumnIndex(meta, elems[i]);
            if (k < 0) {
                UnknownColumn(CurrentOpName(), elems[i]);
                return false;
            }
            ints[i] = k;
        }
        item->col = Column{vec, -1};
        return true;
    }
    // The result may be a new value that nobody holds yet. TavrelObjCmd takes a reference right
    // after this call, before it converts the next argument.
    case 'M': item->o = ObjAsModifiable(obj); return item->o != nullptr;
    case 'L': {
        Tcl_WideInt w;
        if (Tcl_GetWideIntFromObj(interp, obj, &w) != TCL_OK) return false;
        item->w = w;
        return true;
    }
    case 'F': {
        double d;
        if (Tcl_GetDoubleFromObj(interp, obj, &d) != TCL_OK) return false;
        item->f = float(d);
        return true;
    }
    case 'D': return Tcl_GetDoubleFromObj(interp, obj, &item->d) == TCL_OK;
    case 'B': {
        int len;
        item->b.ptr = Tcl_GetByteArrayFromObj(obj, &len);
        item->b.len = len;
        return true;
    }
    default:
        if (letter >= 'a' && letter <= 'z') {
            Column c = ListAsColumn(TypeFromLetter(letter - 'a' + 'A'), obj);
            if (!c.seq) return false;
            item->col = c;
            return true;
        }
        return false;
    }
}

// ---- the hooks through which the engine treats Object cells ----------------

namespace {

// The value is returned with one reference that belongs to the caller, to be given back through
// HookRelease.
Tcl_Obj* HookNewEmpty() {
    Tcl_Obj* obj = Tcl_NewObj();
    Tcl_IncrRefCount(obj);
    return obj;
}

void HookRetain(Tcl_Obj* obj) { Tcl_IncrRefCount(obj); }
void HookRelease(Tcl_Obj* obj) { Tcl_DecrRefCount(obj); }
const char* HookText(Tcl_Obj* obj) { return Tcl_GetString(obj); }

// Casting NaN or a double outside the 64-bit range to an integer is undefined in C++, so these are
// settled before the cast. 1e19 gives INT64_MAX, and -2.9 is cut to -2.
int64_t DoubleToWide(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547748e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(d);
}

// The integer reading comes first, so that a large integer reaches *iv without being rounded
// through a double. "12" gives 12 and 12.0, "2.7" gives 2 and 2.7, and "abc" gives zero for both
// because d keeps its initial value.
void HookNumber(ItemType type, const Item* item, int64_t* iv, double* dv) {
    Tcl_Obj* obj = type == ItemType::String ? Tcl_NewStringObj(item->s, -1) : item->o;
    // For a string this is the only reference to the new value, and the release below frees it.
    // For an Object cell it balances that release, so the cell's own reference stays.
    Tcl_IncrRefCount(obj);
    Tcl_WideInt wide;
    double d = 0;
    if (Tcl_GetWideIntFromObj(nullptr, obj, &wide) == TCL_OK) {
        *iv = wide;
        *dv = double(wide);
    } else {
        Tcl_GetDoubleFromObj(nullptr, obj, &d);
        *dv = d;
        *iv = DoubleToWide(d);
    }
    Tcl_DecrRefCount(obj);
}

// On true the caller owns the reference in *hold and must release it when done with *p, which
// points into that value. On false none of the outputs is set.
bool HookCellText(ItemType type, Item* item, bool isString, const uint8_t** p, size_t* n, Tcl_Obj** hold) {
    // Leaving before ItemObj keeps a null view from putting "invalid view" into the interpreter
    // result.
    if (type == ItemType::View && !item->v) return false;
    ObjRef value = ItemObj(type, item);
    if (!value) return false;
    // The holder's reference goes when this returns; *hold keeps its own.
    Tcl_Obj* obj = value.get();
    Tcl_IncrRefCount(obj);
    *hold = obj;
    int len;
    if (isString) {
        *p = reinterpret_cast<const uint8_t*>(Tcl_GetStringFromObj(obj, &len));
    } else {
        *p = Tcl_GetByteArrayFromObj(obj, &len);
    }
    *n = size_t(len);
    return true;
}

}  // namespace

// Once per process, whichever interpreter loads the package first: the
// hooks are the same for all of them.
void InstallObjectHooks() {
    // C++ runs the initialiser of a local static once, and other threads arriving meanwhile wait
    // for it, so none goes on before the hooks are set.
    static const bool installed = [] {
        // The hooks are matched by position. HookRetain and HookRelease have the same signature,
        // so swapping them would still compile.
        Objects = ObjectHooks{HookNewEmpty, HookRetain, HookRelease, HookText, HookNumber, HookCellText, ObjAsView};
        return true;
    }();
    (void)installed;
}

}  // namespace tavrel
