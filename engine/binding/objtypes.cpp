// The Tcl object types "view" and "column", the "origin" and "listobj"
// kinds, view strings (the command that rebuilds a view), "@name" views
// tracking a global variable, and dependents of view values.
#include <string>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"

namespace tavrel {

static void FreeViewRep(Tcl_Obj* obj);
static void DupViewRep(Tcl_Obj* src, Tcl_Obj* dup);
static void UpdateViewString(Tcl_Obj* obj);
static int SetViewFromAny(Tcl_Interp* interp, Tcl_Obj* obj);
static void FreeColumnRep(Tcl_Obj* obj);
static void DupColumnRep(Tcl_Obj* src, Tcl_Obj* dup);
static void UpdateColumnString(Tcl_Obj* obj);
static int SetColumnFromAny(Tcl_Interp* interp, Tcl_Obj* obj);

const Tcl_ObjType ViewObjType = {"view", FreeViewRep, DupViewRep, UpdateViewString, SetViewFromAny};
const Tcl_ObjType ColumnObjType = {"column", FreeColumnRep, DupColumnRep, UpdateColumnString,
                                   SetColumnFromAny};

Tcl_Interp* CurrentInterp() {
    CommandContext* ctx = ThreadState()->context;
    return ctx ? ctx->interp : nullptr;
}

const OpEntry* CurrentOpTable() {
    CommandContext* ctx = ThreadState()->context;
    return ctx && ctx->opTable ? ctx->opTable : OpTable;
}

namespace {
thread_local bool stringCallPending = false;
}

const char* CurrentOpName() {
    CommandContext* ctx = ThreadState()->context;
    return ctx ? ctx->opName : nullptr;
}

bool ConsumeStringCall() {
    bool pending = stringCallPending;
    stringCallPending = false;
    return pending;
}

bool InStringCall() {
    CommandContext* ctx = ThreadState()->context;
    return ctx && ctx->fromString;
}

// A string read from a file or handed over by another interpreter must not
// be able to run code in this one, nor act outside the views it names.
const char* StringCallRefusal(const char* name) {
    static const char* const refused[][2] = {
        {"loop", "it runs scripts"},           {"save", "it writes files"},
        {"write", "it writes to channels"},    {"to", "it sets variables"},
        {"debug", "it changes engine settings"},
    };
    for (const auto& r : refused)
        if (std::strcmp(name, r[0]) == 0) return r[1];
    return nullptr;
}

// The same for a procedure of ::tavrel:: that a view string names: those
// of the refused ops' names (relalg's debug runs the steps it is given),
// and the runtime's relalg operators that run their arguments as scripts
// or define commands.  Any other procedure is the program's own code.
static const char* ProcedureCallRefusal(const char* name) {
    static const char* const refused[][2] = {
        {"where", "it runs scripts"}, {"index", "it runs scripts"}, {"collect", "it runs scripts"},
        {"do", "it runs scripts"},    {"as", "it defines commands"}, {"read", "it reads from channels"},
    };
    for (const auto& r : refused)
        if (std::strcmp(name, r[0]) == 0) return r[1];
    return StringCallRefusal(name);
}

int RefuseInViewString(Tcl_Interp* interp, const char* name, const char* why) {
    std::string msg = name;
    msg += ": not allowed in a view string (";
    msg += why;
    msg += ")";
    Tcl_SetObjResult(interp, Tcl_NewStringObj(msg.data(), int(msg.size())));
    return TCL_ERROR;
}

int EvalStringCommand(Tcl_Interp* interp, Tcl_Obj* cmd, int flags, bool fromString) {
    int n;
    Tcl_Obj** words;
    if (Tcl_ListObjGetElements(interp, cmd, &n, &words) != TCL_OK) return TCL_ERROR;
    const char* first = n > 0 ? Tcl_GetString(words[0]) : "";
    if (fromString && std::strcmp(first, "tavrel") != 0) {
        // The name as Tcl resolves it: "::tavrel::::where" is ::tavrel::where.
        Tcl_Command token = n > 0 ? Tcl_GetCommandFromObj(interp, words[0]) : nullptr;
        if (token) {
            Tcl_Obj* full = Tcl_NewObj();
            Tcl_IncrRefCount(full);
            Tcl_GetCommandFullName(interp, token, full);
            std::string name = Tcl_GetString(full);
            Tcl_DecrRefCount(full);
            constexpr char procPrefix[] = "::tavrel::";
            if (name.compare(0, sizeof procPrefix - 1, procPrefix) == 0) {
                name.erase(0, name.rfind("::") + 2);
                if (const char* why = ProcedureCallRefusal(name.c_str()))
                    return RefuseInViewString(interp, name.c_str(), why);
            }
        }
    }
    // Procedures of ::tavrel:: are the program's own code and run unmarked.
    bool saved = stringCallPending;
    stringCallPending = fromString && std::strcmp(first, "tavrel") == 0;
    int code = Tcl_EvalObjv(interp, n, words, flags);
    stringCallPending = saved;
    return code;
}

ItemType FailWith(const char* message) {
    Tcl_Interp* interp = CurrentInterp();
    if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return ItemType::Nil;
}

// ---- kind "origin": the words of a view value ------------------------

// "origin": the count words of a view value, in the extra area.
struct ZB_SLOTS OriginRep {
    Tcl_Obj* captured;  // for an "@name" value, the captured value of the
                        // variable (one Tcl reference), whose invalidation
                        // invalidates this value too; else null
    intptr_t words;     // the number of words
    intptr_t dependents;  // how many values depend on this one
    void* list;         // std::vector of the dependent values, or null
                        // (plain pointers: each dependent holds a Tcl
                        // reference to this value through its own origin
                        // words, so it cannot outlive its registration)
    static bool Holds(const Dispatch* d);
};

const Dispatch OriginKind = {"origin", nullptr, 0, nullptr};
bool OriginRep::Holds(const Dispatch* d) { return d == &OriginKind; }

using DependentList = std::vector<Tcl_Obj*>;

static inline View*& RepView(Tcl_Obj* obj) {
    return reinterpret_cast<View*&>(obj->internalRep.twoPtrValue.ptr1);
}
static inline Sequence*& RepOrigin(Tcl_Obj* obj) {
    return reinterpret_cast<Sequence*&>(obj->internalRep.twoPtrValue.ptr2);
}

bool IsViewObj(Tcl_Obj* obj) { return obj->typePtr == &ViewObjType; }
Sequence* ViewObjOrigin(Tcl_Obj* obj) { return IsViewObj(obj) ? RepOrigin(obj) : nullptr; }

static void AddDependent(Tcl_Obj* base, Tcl_Obj* dep) {
    Sequence* origin = RepOrigin(base);
    OriginRep* rep = Rep<OriginRep>(origin);
    auto* deps = static_cast<DependentList*>(rep->list);
    if (!deps) {
        deps = new DependentList;
        deps->reserve(10);
        rep->list = deps;
    }
    deps->push_back(dep);
    rep->dependents = intptr_t(deps->size());
}

static void RemoveDependent(Tcl_Obj* base, Tcl_Obj* dep) {
    Sequence* origin = RepOrigin(base);
    OriginRep* rep = Rep<OriginRep>(origin);
    auto* deps = static_cast<DependentList*>(rep->list);
    if (!deps) return;
    for (size_t k = deps->size(); k-- > 0;) {
        if ((*deps)[k] == dep) {
            (*deps)[k] = deps->back();
            deps->pop_back();
            break;
        }
    }
    rep->dependents = intptr_t(deps->size());
    if (deps->empty()) {
        delete deps;
        rep->list = nullptr;
    }
}

// Sets the view form of obj from a view and the words that rebuild it.
static void SetViewForm(Tcl_Obj* obj, View* v, int n, Tcl_Obj* const* words) {
    // The words may belong to obj's current list form: take them first.
    Sequence* origin = AllocSequence(n, &OriginKind, size_t(n) * sizeof(Tcl_Obj*));
    *Rep<OriginRep>(origin) = OriginRep{nullptr, n, 0, nullptr};
    Tcl_Obj** slots = OriginWords(origin);
    for (int i = 0; i < n; ++i) {
        slots[i] = words[i];
        Tcl_IncrRefCount(slots[i]);
    }
    Retain(v);
    origin->refs = 1;
    if (obj->typePtr && obj->typePtr->freeIntRepProc) obj->typePtr->freeIntRepProc(obj);
    RepView(obj) = v;
    RepOrigin(obj) = origin;
    obj->typePtr = &ViewObjType;
    for (int i = 0; i < n; ++i)
        if (IsViewObj(slots[i])) AddDependent(slots[i], obj);
}

static void FreeViewRep(Tcl_Obj* obj) {
    PoolScope scope;
    Sequence* origin = RepOrigin(obj);
    Tcl_Obj** words = OriginWords(origin);
    for (int i = 0; i < origin->count; ++i) {
        if (IsViewObj(words[i])) RemoveDependent(words[i], obj);
        Tcl_DecrRefCount(words[i]);
    }
    OriginRep* rep = Rep<OriginRep>(origin);
    if (Tcl_Obj* cap = rep->captured) {
        if (IsViewObj(cap)) RemoveDependent(cap, obj);
        Tcl_DecrRefCount(cap);
    }
    delete static_cast<DependentList*>(rep->list);
    rep->list = nullptr;
    Release(RepView(obj));
    Release(origin);
    obj->typePtr = nullptr;
}

// A duplicate carries the string form only and becomes a view again, with
// its own origin record, when next used as one.
static void DupViewRep(Tcl_Obj* src, Tcl_Obj* dup) {
    int len;
    const char* text = Tcl_GetStringFromObj(src, &len);
    if (!dup->bytes) {
        dup->bytes = Tcl_Alloc(unsigned(len) + 1);
        std::memcpy(dup->bytes, text, size_t(len) + 1);
        dup->length = len;
    }
    dup->typePtr = nullptr;
}

// Makes the string form of a list (holding one reference, dropped here)
// the string form of obj, taking the bytes over instead of copying them.
static void TakeStringOf(Tcl_Obj* list, Tcl_Obj* obj) {
    Tcl_GetString(list);
    obj->bytes = list->bytes;
    obj->length = list->length;
    list->bytes = nullptr;
    list->length = 0;
    Tcl_DecrRefCount(list);
}

static void UpdateViewString(Tcl_Obj* obj) {
    PoolScope scope;
    Sequence* origin = RepOrigin(obj);
    Tcl_Obj* list = Tcl_NewListObj(origin->count, OriginWords(origin));
    Tcl_IncrRefCount(list);
    TakeStringOf(list, obj);
}

Tcl_Obj* NewMetaList(View* meta) {
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    int rows = ViewSize(meta);
    for (int r = 0; r < rows; ++r) {
        Tcl_Obj* name = Tcl_NewStringObj(MetaName(meta, r), -1);
        char t = MetaTypeLetter(meta, r);
        if (t == 'V') {
            Tcl_Obj* pair[2] = {name, NewMetaList(MetaSubview(meta, r))};
            Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(2, pair));
            continue;
        }
        if (t != 'S') {
            Tcl_AppendToObj(name, ":", 1);
            Tcl_AppendToObj(name, &t, 1);
        }
        // As a one-item list: a plain name reads the same, and an empty
        // name or one with spaces or braces still reads back as one item.
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(1, &name));
    }
    return list;
}

Tcl_Obj* NewViewObj(View* v) {
    View* meta = ViewMeta(v);
    int rows = ViewSize(v);
    int width = ViewSize(meta);
    std::vector<Tcl_Obj*> words;
    if (ViewMeta(meta) == meta) {
        if (rows > 0) {
            words.push_back(Tcl_NewStringObj("mdef", 4));
            words.push_back(NewMetaList(v));
        }
    } else if (width > 0) {
        words.push_back(Tcl_NewStringObj("data", 4));
        words.push_back(NewViewObj(meta));
        for (int i = 0; i < width; ++i)
            words.push_back(NewColumnObj(ViewCol(v, i).seq, ViewCol(v, i).pos));
    } else {
        words.push_back(Tcl_NewIntObj(rows));
    }
    Tcl_Obj* obj = Tcl_NewObj();
    Tcl_InvalidateStringRep(obj);
    SetViewForm(obj, v, int(words.size()), words.data());
    return obj;
}

// Variable traces behind "@name" views: the traced value is captured; a
// write or unset invalidates it and everything derived from it.
static char* VarTraceRelease(ClientData data, Tcl_Interp* interp, const char* name1,
                             const char* name2, int flags) {
    auto* cap = static_cast<Tcl_Obj*>(data);
    if (flags) {
        Tcl_UntraceVar2(interp, name1, name2, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS,
                        VarTraceRelease, data);
    }
    InvalidateViewObj(cap);
    Tcl_DecrRefCount(cap);
    return nullptr;
}

// The value a variable's trace holds (borrowed from the trace), or null.
static Tcl_Obj* TracedValue(Tcl_Interp* interp, const char* name) {
    return static_cast<Tcl_Obj*>(
        Tcl_VarTraceInfo(interp, name, TCL_GLOBAL_ONLY, VarTraceRelease, nullptr));
}

// *capOut receives the captured value for the caller to hold: converting
// it may run a script that assigns the variable, and the trace then drops
// the reference it holds.
static View* ViewOfVariable(Tcl_Interp* interp, const char* name, ObjRef* capOut) {
    if (Tcl_Obj* cap = TracedValue(interp, name)) {
        *capOut = ObjRef(cap);
        return ObjAsView(cap);
    }
    ObjRef value(Tcl_GetVar2Ex(interp, name, nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG));
    if (!value) return nullptr;
    // Held while it converts: a script run by the conversion may assign
    // the variable and drop the value's last reference.
    Tcl_Obj* cap = ObjAsModifiable(value.get());
    if (cap) Tcl_IncrRefCount(cap);  // the trace's reference, dropped by the trace
    value.Drop();
    if (!cap) return nullptr;
    if (Tcl_TraceVar2(interp, name, nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES | TCL_TRACE_UNSETS,
                      VarTraceRelease, cap) != TCL_OK) {
        Tcl_DecrRefCount(cap);
        return nullptr;
    }
    *capOut = ObjRef(cap);
    return ObjAsView(cap);
}

namespace {
}  // namespace

// Guards conversions that recurse through "@name" variables or view
// strings that name themselves.
static thread_local int viewConversionDepth = 0;
constexpr int MaxViewConversionDepth = 200;

static int SetViewFromAny(Tcl_Interp* interp, Tcl_Obj* obj) {
    int n;
    Tcl_Obj** words;
    if (Tcl_ListObjGetElements(interp, obj, &n, &words) != TCL_OK) return TCL_ERROR;
    if (viewConversionDepth >= MaxViewConversionDepth) {
        if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj("view definition nested too deeply", -1));
        return TCL_ERROR;
    }
    struct DepthGuard {
        DepthGuard() { ++viewConversionDepth; }
        ~DepthGuard() { --viewConversionDepth; }
    } depth;
    PoolScope scope;
    View* v = nullptr;
    ObjRef held;
    if (n == 0) {
        v = EmptyMetaView();
    } else if (n == 1) {
        const char* text = Tcl_GetString(words[0]);
        int count;
        if (text[0] == '@') {
            // A copy: reading the variable may evaluate scripts that shimmer
            // obj and free the word holding the text.
            std::string name(text + 1);
            v = ViewOfVariable(interp, name.c_str(), &held);
        } else if (Tcl_GetIntFromObj(interp, words[0], &count) == TCL_OK) {
            if (count >= 0) v = NewCountView(count);
        }
        // the list form may have been replaced while converting the word
        if (v && Tcl_ListObjGetElements(interp, obj, &n, &words) != TCL_OK) v = nullptr;
    } else {
        if (!interp) return TCL_ERROR;  // outside a command: nowhere to evaluate it
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
        ObjRef cmd(Tcl_DuplicateObj(obj));
        SeqRef made;  // outlives the result object
        if (RewriteOpCommand(cmd.get()) == 0) {
            if (EvalStringCommand(interp, cmd.get(), TCL_EVAL_GLOBAL, true) == TCL_OK) {
                ObjRef result(Tcl_GetObjResult(interp));
                made = SeqRef(ObjAsView(result.get()));
            }
        }
        cmd.Drop();
        if (made && Tcl_ListObjGetElements(interp, obj, &n, &words) == TCL_OK) {
            SetViewForm(obj, made.get(), n, words);
            Tcl_RestoreInterpState(interp, saved);
            return TCL_OK;
        }
        Tcl_DiscardInterpState(saved);
        return TCL_ERROR;
    }
    if (!v) return TCL_ERROR;
    SetViewForm(obj, v, n, words);
    Tcl_Obj* cap = held.get();
    if (cap && IsViewObj(cap) && cap != obj) {
        // A new value of the variable must not leave this "@name" value
        // with the old view: it is invalidated with the captured value.
        Tcl_IncrRefCount(cap);
        Rep<OriginRep>(RepOrigin(obj))->captured = cap;
        AddDependent(cap, obj);
    }
    return TCL_OK;
}

View* ObjAsView(Tcl_Obj* obj) {
    if (obj->typePtr == &ViewObjType) return RepView(obj);
    if (Tcl_ConvertToType(CurrentInterp(), obj, &ViewObjType) != TCL_OK) return nullptr;
    return RepView(obj);
}

void InvalidateViewObj(Tcl_Obj* obj) {
    if (!IsViewObj(obj)) return;
    // A dependent may hold the only reference to obj (obj is one of its
    // origin words), which it drops when it is invalidated.
    Tcl_IncrRefCount(obj);
    for (;;) {
        auto* deps = static_cast<DependentList*>(Rep<OriginRep>(RepOrigin(obj))->list);
        if (!deps || deps->empty()) break;
        InvalidateViewObj(deps->back());
    }
    Tcl_GetString(obj);
    FreeViewRep(obj);
    obj->typePtr = nullptr;
    Tcl_DecrRefCount(obj);
}

// ---- modifiable views ---------------------------------------------------

Tcl_Obj* ObjAsModifiable(Tcl_Obj* obj) {
    View* v = ObjAsView(obj);
    if (!v) return nullptr;
    Sequence* first = ViewCol(v, 0).seq;
    if (first && std::strcmp(first->dispatch->name, "mutable") == 0) return obj;
    Sequence* origin = RepOrigin(obj);
    Tcl_Obj** words = OriginWords(origin);
    int n = origin->count;
    if (n == 1 && Tcl_GetString(words[0])[0] == '@') {
        Tcl_Obj* cap = TracedValue(CurrentInterp(), Tcl_GetString(words[0]) + 1);
        return cap;
    }
    if (n >= 2 && std::strcmp(Tcl_GetString(words[0]), "get") == 0) {
        // The new list holds the words first: converting word 1 may run
        // scripts that shimmer obj and drop its origin words.
        Tcl_Obj* list = Tcl_NewListObj(n, words);
        Tcl_Obj* base;
        Tcl_ListObjIndex(nullptr, list, 1, &base);
        Tcl_Obj* inner = ObjAsModifiable(base);
        if (!inner) {
            Tcl_DecrRefCount(list);
            return nullptr;
        }
        Tcl_ListObjReplace(nullptr, list, 1, 1, 1, &inner);
        return list;
    }
    return obj;
}

// ---- view strings naming ops --------------------------------------------

int RewriteOpCommand(Tcl_Obj* list) {
    Tcl_Obj* first;
    if (Tcl_ListObjIndex(nullptr, list, 0, &first) != TCL_OK || !first) return 1;
    std::string name = "::tavrel::";
    name += Tcl_GetString(first);
    Tcl_CmdInfo info;
    Tcl_Interp* interp = CurrentInterp();
    if (interp && Tcl_GetCommandInfo(interp, name.c_str(), &info)) {
        Tcl_Obj* word = Tcl_NewStringObj(name.data(), int(name.size()));
        Tcl_ListObjReplace(nullptr, list, 0, 1, 1, &word);
    } else {
        Tcl_Obj* words[2] = {Tcl_NewStringObj("tavrel", 6), first};
        Tcl_IncrRefCount(first);
        Tcl_ListObjReplace(nullptr, list, 0, 1, 2, words);
        Tcl_DecrRefCount(first);
    }
    return 0;
}

// ---- kind "listobj" and the column type -------------------------------

extern const Dispatch ListObjKind;

// "listobj": the elements of a Tcl list, one Object item each.
struct ZB_SLOTS ListObjRep {
    Tcl_Obj* list;       // the list (one Tcl reference)
    Tcl_Obj** elements;  // its element array, valid while list is unchanged
    static bool Holds(const Dispatch* d) { return d == &ListObjKind; }
};

static ItemType ListObjGetter(int row, Item* item) {
    item->o = Rep<ListObjRep>(item->col.seq)->elements[row];
    return ItemType::Object;
}

static void ListObjCleaner(Sequence* s) { Tcl_DecrRefCount(Rep<ListObjRep>(s)->list); }

const Dispatch ListObjKind = {"listobj", ListObjGetter, 0, ListObjCleaner};

static inline Sequence*& RepColumnSeq(Tcl_Obj* obj) {
    return reinterpret_cast<Sequence*&>(obj->internalRep.twoPtrValue.ptr1);
}
static inline int RepColumnPos(Tcl_Obj* obj) {
    return int(reinterpret_cast<intptr_t>(obj->internalRep.twoPtrValue.ptr2));
}
static void SetColumnRep(Tcl_Obj* obj, Sequence* seq, int pos) {
    RepColumnSeq(obj) = Retain(seq);
    obj->internalRep.twoPtrValue.ptr2 = reinterpret_cast<void*>(intptr_t(pos));
    obj->typePtr = &ColumnObjType;
}

Tcl_Obj* NewColumnObj(Sequence* seq, int pos) {
    Tcl_Obj* obj = Tcl_NewObj();
    Tcl_InvalidateStringRep(obj);
    SetColumnRep(obj, seq, pos);
    return obj;
}

static void FreeColumnRep(Tcl_Obj* obj) {
    PoolScope scope;
    Release(RepColumnSeq(obj));
    obj->typePtr = nullptr;
}

static void DupColumnRep(Tcl_Obj* src, Tcl_Obj* dup) {
    SetColumnRep(dup, RepColumnSeq(src), RepColumnPos(src));
}

// Appends rows first, first + dir, ... of col to the list ctx.
static void AppendRowRun(void* ctx, Column col, int first, int count, int dir) {
    auto* list = static_cast<Tcl_Obj*>(ctx);
    for (int k = 0, r = first; k < count; ++k, r += dir) {
        Item item;
        ItemType t = GetItem(r, col, &item);
        // A string form cannot fail: an item that has no value (a damaged
        // or out-of-range row) shows as an empty element.
        ObjRef elem = (t == ItemType::Error || t == ItemType::Nil) ? ObjRef() : ItemObj(t, &item);
        if (!elem) elem = ObjRef(Tcl_NewObj());
        Tcl_ListObjAppendElement(nullptr, list, elem.get());
    }
}

static void UpdateColumnString(Tcl_Obj* obj) {
    PoolScope scope;
    Column col{RepColumnSeq(obj), RepColumnPos(obj)};
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    int rows = col.seq ? col.seq->count : 0;
    // Rows of a deep chain of derived views are read in runs from the
    // columns at its bottom: one getter call per row and level made the
    // string form quadratic in the depth.
    VisitRowRuns(col, 0, rows, 1, AppendRowRun, list);
    TakeStringOf(list, obj);
}

static int SetColumnFromAny(Tcl_Interp* interp, Tcl_Obj* obj) {
    Tcl_Obj* dup = Tcl_DuplicateObj(obj);
    Tcl_IncrRefCount(dup);
    int n;
    Tcl_Obj** elems;
    if (Tcl_ListObjGetElements(interp, dup, &n, &elems) != TCL_OK) {
        Tcl_DecrRefCount(dup);
        return TCL_ERROR;
    }
    PoolScope scope;
    Sequence* s = NewSequence(n, &ListObjKind, 0);
    *Rep<ListObjRep>(s) = ListObjRep{dup, elems};  // the reference taken above
    if (obj->typePtr && obj->typePtr->freeIntRepProc) obj->typePtr->freeIntRepProc(obj);
    SetColumnRep(obj, s, -1);
    return TCL_OK;
}

Column ObjAsColumn(Tcl_Obj* obj) {
    if (obj->typePtr != &ColumnObjType &&
        Tcl_ConvertToType(CurrentInterp(), obj, &ColumnObjType) != TCL_OK)
        return Column{nullptr, -1};
    return Column{RepColumnSeq(obj), RepColumnPos(obj)};
}

}  // namespace tavrel
