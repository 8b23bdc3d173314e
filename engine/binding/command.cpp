// The tavrel command procedure: op lookup, argument conversion by
// signature letter, the call, and the result conversion.
#include <string>

#include "engine/binding/binding.h"
#include "engine/binding/optable.h"
#include "engine/core/workers.h"
#include "engine/ops/sort.h"

namespace tavrel {

namespace {

// Words for usage and invalid-argument messages, by upper-case letter.
const char* UsageWord(char letter) {
    switch (letter) {
    case 'C': return "list";
    case 'I': return "int";
    case 'N': return "col";
    case 'O': return "any";
    case 'S': return "string";
    case 'V': return "view";
    case 'X': return "...";
    default: return "?";
    }
}

const char* InvalidWord(char letter) {
    switch (letter) {
    case 'C': return "list";
    case 'I': return "integer";
    case 'N': return "column name";
    case 'V': return "view";
    default: return "?";
    }
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

int UsageError(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* letters) {
    std::string text;
    for (const char* p = letters; *p; ++p) {
        if (p != letters) text.push_back(' ');
        text += UsageWord(Upper(*p));
        if (*p >= 'a' && *p <= 'z') text.push_back('*');
    }
    Tcl_WrongNumArgs(interp, 2, objv, text.c_str());
    return TCL_ERROR;
}

// The context names the interpreter and op table of the running command
// for the duration of that command only: when it ends the previous ones
// come back (those of an outer command, or none at all), so no engine
// state points at an interpreter that may be deleted once the call ends.
// A string form made outside any command has no interpreter to report to
// and keeps its documented fallback.
struct ContextScope {
    CommandContext* ctx;
    CommandContext saved;
    ContextScope(CommandContext* c, Tcl_Interp* interp) : ctx(c), saved(*c) {
        ctx->interp = interp;
        ctx->fromString = ConsumeStringCall();
    }
    ~ContextScope() { *ctx = saved; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
};

// The failed-read record belongs to one command: cleared when it starts,
// read once when its op returns, and given back to the command around it
// when a nested one (a view string, a pipeline step) ends.
struct ReadErrorScope {
    int outer = TakeReadError();
    ~ReadErrorScope() { PutReadError(outer); }
    ReadErrorScope() = default;
    ReadErrorScope(const ReadErrorScope&) = delete;
    ReadErrorScope& operator=(const ReadErrorScope&) = delete;
};

// References to the values an "M" conversion made for this call; dropped
// when the command has set its result (which may be one of them).
struct MadeValues {
    Tcl_Obj* objs[OpArgItems] = {};
    int count = 0;
    void Hold(Tcl_Obj* made, Tcl_Obj* given) {
        if (made == given || count == OpArgItems) return;
        Tcl_IncrRefCount(made);
        objs[count++] = made;
    }
    ~MadeValues() {
        while (count > 0) Tcl_DecrRefCount(objs[--count]);
    }
    MadeValues() = default;
    MadeValues(const MadeValues&) = delete;
    MadeValues& operator=(const MadeValues&) = delete;
};

}  // namespace

static int TavrelObjCmd(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    PoolScope scope;
    CommandContext* ctx = ThreadState()->context;
    ContextScope context(ctx, interp);
    MadeValues made;
    ReadErrorScope reads;
    auto* table = static_cast<const OpEntry*>(data);

    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "command ...");
        return TCL_ERROR;
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], table, sizeof(OpEntry), "command", TCL_EXACT,
                                  &index) != TCL_OK)
        return TCL_ERROR;
    const OpEntry& op = table[index];
    ctx->opName = op.name;
    const char* refusal = ctx->fromString ? StringCallRefusal(op.name) : nullptr;
    if (refusal) return RefuseInViewString(interp, op.name, refusal);
    const char* letters = std::strchr(op.signature, ':') + 1;
    int argc = objc - 2;

    Item items[OpArgItems];
    std::memset(items, 0, sizeof items);
    if (letters[0] == 'X') {
        items[0].x = ArgList{objv + 2, argc};
    } else if (argc == 0) {
        return UsageError(interp, objv, letters);
    } else {
        for (int i = 0;; ++i) {
            items[i].o = objv[2 + i];
            bool converted = ObjAsItem(letters[i], &items[i]);
            if (converted && letters[i] == 'M') made.Hold(items[i].o, objv[2 + i]);
            if (!converted) {
                if (Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0) {
                    std::string msg = op.name;
                    msg += ": invalid ";
                    msg += InvalidWord(Upper(letters[i]));
                    Tcl_SetObjResult(interp, Tcl_NewStringObj(msg.data(), int(msg.size())));
                }
                return TCL_ERROR;
            }
            char next = letters[i + 1];
            if (next == 0) break;  // further arguments are ignored
            if (next == 'X') {
                items[i + 1].x = ArgList{objv + 3 + i, argc - i - 1};
                break;
            }
            if (i + 1 >= argc) return UsageError(interp, objv, letters);
        }
    }

    ctx->opTable = table;
    ItemType type = op.proc(items);
    int readError = TakeReadError();
    if (type == ItemType::Nil) return TCL_ERROR;
    if (readError >= 0 && (op.flags & OpReadsCells)) type = ItemError(&items[0], readError);
    ObjRef result = ItemObj(type, &items[0]);
    if (!result) return TCL_ERROR;
    Tcl_SetObjResult(interp, result.get());
    return TCL_OK;
}

// ---- package initialisation -------------------------------------------

static void ThreadExit(ClientData) {
    EngineThreadState* ts = ThreadState();
    delete ts->context;
    ts->context = nullptr;
    EndThreadMeta();
}

// ::tavrel::threads ?count? ?minrows?: the threads sort and the aggregates
// may use on big views (0 restores the default: ZORBIX_THREADS or the
// machine's cores), and from how many rows on they use them; returns the
// count then in force.  A command rather than an op: it sets the process,
// not a view.
static int ThreadsObjCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "?count? ?minrows?");
        return TCL_ERROR;
    }
    int values[2] = {0, 0};
    for (int i = 1; i < objc; ++i) {
        if (Tcl_GetIntFromObj(interp, objv[i], &values[i - 1]) != TCL_OK) return TCL_ERROR;
        if (values[i - 1] < 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("threads: expected a count >= 0 but got \"%s\"",
                                                   Tcl_GetString(objv[i])));
            return TCL_ERROR;
        }
    }
    if (objc > 1) SetWorkerThreads(values[0]);
    if (objc > 2) SetParallelMinRows(values[1]);
    Tcl_SetObjResult(interp, Tcl_NewIntObj(WorkerThreads()));
    return TCL_OK;
}

static int InitWithTable(Tcl_Interp* interp, const OpEntry* table) {
#ifdef USE_TCL_STUBS
    if (!Tcl_InitStubs(interp, "8.6", 0)) return TCL_ERROR;
#endif
    if (!Tcl_PkgRequire(interp, "Tcl", "8.4", 0)) return TCL_ERROR;
    InstallObjectHooks();
    Tcl_RegisterObjType(&ViewObjType);
    Tcl_RegisterObjType(&ColumnObjType);
    // procedures in ::tavrel:: act as further ops
    if (Tcl_Eval(interp, "namespace eval ::tavrel {}") != TCL_OK) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "tavrel", TavrelObjCmd, const_cast<OpEntry*>(table), nullptr);
    // A safe interpreter does not set what the whole process uses.
    if (table != SafeOpTable) Tcl_CreateObjCommand(interp, "::tavrel::threads", ThreadsObjCmd, nullptr, nullptr);
    // Once per thread: a handler registered for every interpreter would
    // keep a record per load for the life of the thread.
    EngineThreadState* ts = ThreadState();
    if (!ts->context) {
        ts->context = new CommandContext{nullptr, nullptr, false, nullptr};
        Tcl_CreateThreadExitHandler(ThreadExit, nullptr);
    }
    return Tcl_PkgProvide(interp, "tavrel", "4.1");
}

}  // namespace tavrel

extern "C" int Tavrel_Init(Tcl_Interp* interp) { return tavrel::InitWithTable(interp, tavrel::OpTable); }
extern "C" int Tavrel_SafeInit(Tcl_Interp* interp) { return tavrel::InitWithTable(interp, tavrel::SafeOpTable); }
