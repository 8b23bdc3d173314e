// Running a stored loop body without evaluating it, and storing the
// values of traced loop elements.
//
// A body such as "incr sum $(a)" costs little itself; evaluating it once
// per row costs several times more: the evaluation's own set-up, storing
// the row's elements by name and the body reading them back by name.  When
// nothing but the command's own variable can see what happens during the
// rows, the loop does what the command does directly on that variable,
// through the interpreter's own variable routines (so values, shimmering
// and messages are the command's own), and leaves the elements as the last
// row stored them.  A read trace, for its part, stores the cell into the
// very element it was placed on.  Both need the interpreter's variable
// records, which only its internal interface exposes; the rest of the
// engine stays on the public one.
#include "engine/binding/loopbody.h"

#include <tclInt.h>

#include <array>

#include "engine/binding/binding.h"
#include "engine/core/meta.h"

namespace tavrel {

namespace {

constexpr int kCommands = 4;
const char* const kCommandNames[kCommands] = {"incr", "set", "append", "lappend"};

// The object procedures of Tcl's own incr, set, append and lappend, taken
// from an interpreter no script has run in (so none can have replaced them).
const std::array<Tcl_ObjCmdProc*, kCommands>& OwnCommands() {
    static const std::array<Tcl_ObjCmdProc*, kCommands> procs = [] {
        std::array<Tcl_ObjCmdProc*, kCommands> found{};
        Tcl_Interp* fresh = Tcl_CreateInterp();
        for (int i = 0; i < kCommands; ++i) {
            Tcl_CmdInfo info;
            if (Tcl_GetCommandInfo(fresh, kCommandNames[i], &info) && info.isNativeObjectProc)
                found[i] = info.objProc;
        }
        Tcl_DeleteInterp(fresh);
        return found;
    }();
    return procs;
}

bool Traced(Var* var) { return var && TclIsVarTraced(var); }

// No async event is pending and no cancellation requested: evaluation
// would act on those between the rows.
bool Quiet(Interp* iPtr) {
    return !TclAsyncReady(iPtr) && !TclCanceled(iPtr);
}

// Whether the body's command and variables are such that running the
// command directly is what evaluating the body does.
bool DirectRunAllowed(Tcl_Interp* interp, const StoredBody& body, Tcl_Obj* arrayName, Tcl_Obj* targetName,
                      View* view, Var** target) {
    auto* iPtr = reinterpret_cast<Interp*>(interp);
    if (iPtr->tracePtr || iPtr->resolverPtr || !Quiet(iPtr)) return false;
    if (Tcl_LimitTypeEnabled(interp, TCL_LIMIT_COMMANDS) || Tcl_LimitTypeEnabled(interp, TCL_LIMIT_TIME))
        return false;
    Tcl_ResolverInfo resolvers;
    if (Tcl_GetNamespaceResolvers(Tcl_GetCurrentNamespace(interp), &resolvers) &&
        (resolvers.cmdResProc || resolvers.varResProc || resolvers.compiledVarResProc))
        return false;

    auto* command = reinterpret_cast<Command*>(Tcl_FindCommand(interp, body.name.c_str(), nullptr, 0));
    if (!command || command->tracePtr || (command->flags & CMD_HAS_EXEC_TRACES)) return false;
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfoFromToken(reinterpret_cast<Tcl_Command>(command), &info)) return false;
    Tcl_ObjCmdProc* own = OwnCommands()[int(body.command)];
    if (!own || info.objProc != own) return false;

    // The loop's array and its elements: nothing may watch them, since
    // they are not written during the rows.
    Var* owner;
    Var* array = TclObjLookupVar(interp, arrayName, nullptr, 0, nullptr, 0, 0, &owner);
    if (!array || !TclIsVarArray(array) || Traced(array)) return false;
    View* meta = ViewMeta(view);
    for (int c : body.columns) {
        Var* element = TclObjLookupVar(interp, arrayName, c < 0 ? "#" : MetaName(meta, c), 0, nullptr, 0, 0, &owner);
        if (Traced(element)) return false;
    }

    // The command's variable, found as the body finds it (through links);
    // not the array, nor an element of any array (an upvar alias of one of
    // the loop's elements would see them change).  Not created here: the
    // first row does that, as the command does.
    *target = TclObjLookupVar(interp, targetName, nullptr, 0, nullptr, 0, 0, &owner);
    Var* t = *target;
    return !t || (t != array && !owner && TclIsVarScalar(t) && !TclIsVarArrayElement(t) && !Traced(t));
}

// Gives an unshared value the item's value in place when the item is a
// number: freeing a value and making another costs more than the command.
bool SetNumber(Tcl_Obj* obj, ItemType type, const Item& item) {
    switch (type) {
    case ItemType::Int: Tcl_SetIntObj(obj, item.i); return true;
    case ItemType::Wide: Tcl_SetWideIntObj(obj, item.w); return true;
    case ItemType::Float: Tcl_SetDoubleObj(obj, double(item.f)); return true;
    case ItemType::Double: Tcl_SetDoubleObj(obj, item.d); return true;
    default: return false;
    }
}

// The same for a value only the caller holds.
bool Reuse(ObjRef& value, ItemType type, const Item& item) {
    return value && value.get()->refCount == 1 && SetNumber(value.get(), type, item);
}

// Sets `value` to the value of one word of the row (reusing the previous
// row's value where it can); false when a cell does not read cleanly (the
// body's evaluation then reports it).
bool WordValue(View* view, int row, const std::vector<StoredBody::Part>& parts, ObjRef& value) {
    auto cell = [&](int column, ObjRef& out) {
        Item item;
        ItemType type = column < 0 ? ItemType::Int : GetViewItem(view, row, column, &item);
        if (column < 0) item.i = row;
        if (type == ItemType::Error || type == ItemType::Nil || (type == ItemType::View && !item.v))
            return false;
        if (!Reuse(out, type, item)) out = ItemObj(type, &item);
        return bool(out);
    };
    if (parts.size() == 1 && parts[0].column != StoredBody::Part::kLiteral) return cell(parts[0].column, value);
    // A word the command did not keep is emptied and filled again.
    if (value && value.get()->refCount == 1)
        Tcl_SetObjLength(value.get(), 0);
    else
        value = ObjRef(Tcl_NewObj());
    ObjRef piece;
    for (const StoredBody::Part& part : parts) {
        if (part.column == StoredBody::Part::kLiteral) {
            Tcl_AppendToObj(value.get(), part.text.data(), int(part.text.size()));
            continue;
        }
        if (!cell(part.column, piece)) return false;
        int len;
        const char* text = Tcl_GetStringFromObj(piece.get(), &len);
        Tcl_AppendToObj(value.get(), text, len);
    }
    return true;
}

// A value the command takes without an error: an integer for incr, a list
// for lappend (what the variable holds and the increment).
bool Acceptable(StoredBody::Command command, Var* target, Tcl_Obj* first) {
    Tcl_Obj* held = target && !TclIsVarUndefined(target) ? target->value.objPtr : nullptr;
    Tcl_WideInt w;
    int n;
    switch (command) {
    case StoredBody::Command::Incr:
        return (!held || Tcl_GetWideIntFromObj(nullptr, held, &w) == TCL_OK) &&
               Tcl_GetWideIntFromObj(nullptr, first, &w) == TCL_OK;
    case StoredBody::Command::Lappend: return !held || Tcl_ListObjLength(nullptr, held, &n) == TCL_OK;
    case StoredBody::Command::Set:
    case StoredBody::Command::Append: return true;
    }
    return false;
}

}  // namespace

TracedElement FindTracedElement(Tcl_Interp* interp, Tcl_Obj* arrayName, Tcl_Obj* element) {
    Var* array;
    Var* var = TclObjLookupVar(interp, arrayName, Tcl_GetString(element), 0, nullptr, 0, 0, &array);
    if (!var || !array || !TclIsVarTraced(var)) return {};
    return {var, array};
}

bool StoreTracedElement(Tcl_Interp* interp, const TracedElement& where, Tcl_Obj* arrayName, Tcl_Obj* element,
                        ItemType type, Item* item) {
    auto* var = static_cast<Var*>(where.element);
    // Setting an element from its own read trace calls no traces, so when
    // nothing but the element holds its value, changing that value in place
    // is all the set would do.
    if (TclIsVarScalar(var) && !TclIsVarUndefined(var) && var->value.objPtr->refCount == 1 &&
        SetNumber(var->value.objPtr, type, *item))
        return true;
    ObjRef value = ItemObj(type, item);
    return value && TclPtrSetVar(interp, reinterpret_cast<Tcl_Var>(var), reinterpret_cast<Tcl_Var>(where.array),
                                 arrayName, element, value.get(), 0);
}

bool NoElementAlias(Tcl_Interp* interp, const std::string& name) {
    ObjRef nameObj(Tcl_NewStringObj(name.data(), int(name.size())));
    Var* owner;
    Var* var = TclObjLookupVar(interp, nameObj.get(), nullptr, 0, nullptr, 0, 0, &owner);
    return !var || (!owner && TclIsVarScalar(var) && !TclIsVarArrayElement(var));
}

int RunStoredBody(Tcl_Interp* interp, View* view, Tcl_Obj* arrayName, const StoredBody& body, int first,
                  ObjRef& result) {
    ObjRef targetName(Tcl_NewStringObj(body.target.data(), int(body.target.size())));
    Var* target = nullptr;
    if (!DirectRunAllowed(interp, body, arrayName, targetName.get(), view, &target)) return first;
    auto* iPtr = reinterpret_cast<Interp*>(interp);
    int rows = ViewSize(view);
    std::vector<ObjRef> values(body.words.size());
    // The variable's value after the last row; held by the variable alone
    // until the end, so that the next row's command may change it in place.
    Tcl_Obj* last = nullptr;
    RowPool pool;
    int r = first;
    for (; r < rows; ++r, pool.Flush()) {
        if (!Quiet(iPtr)) break;
        bool read = true;
        for (size_t k = 0; read && k < values.size(); ++k) read = WordValue(view, r, body.words[k], values[k]);
        if (!read || !Acceptable(body.command, target, values[0].get())) break;
        if (!target) {
            Var* owner;
            target = TclObjLookupVar(interp, targetName.get(), nullptr, 0, nullptr, 1, 1, &owner);
            if (!target || owner || !TclIsVarScalar(target)) {
                Tcl_ResetResult(interp);
                break;  // the evaluation says why
            }
        }
        Tcl_Obj* now = nullptr;
        Tcl_Var var = reinterpret_cast<Tcl_Var>(target);
        switch (body.command) {
        case StoredBody::Command::Incr:
            now = TclPtrIncrObjVar(interp, var, nullptr, targetName.get(), nullptr, values[0].get(), TCL_LEAVE_ERR_MSG);
            break;
        case StoredBody::Command::Set:
            now = TclPtrSetVar(interp, var, nullptr, targetName.get(), nullptr, values[0].get(), TCL_LEAVE_ERR_MSG);
            break;
        case StoredBody::Command::Append:
        case StoredBody::Command::Lappend: {
            int flags = TCL_APPEND_VALUE | TCL_LEAVE_ERR_MSG |
                        (body.command == StoredBody::Command::Lappend ? TCL_LIST_ELEMENT : 0);
            for (size_t k = 0; k < values.size(); ++k) {
                now = TclPtrSetVar(interp, var, nullptr, targetName.get(), nullptr, values[k].get(), flags);
                if (!now) break;
            }
            break;
        }
        }
        if (!now) return -1;
        last = now;
    }
    if (last) result = ObjRef(last);
    return r;
}

}  // namespace tavrel
