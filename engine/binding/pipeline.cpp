// loop and the view pipeline.
//
// loop exposes the current row as array elements through read traces: a
// cell is fetched only when the body reads its element, at most once per
// row and element.  The view pipeline chains ops; steps whose op yields a
// view stay unevaluated view strings until their result is used.
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/binding/binding.h"
#include "engine/binding/filter.h"
#include "engine/binding/loopbody.h"
#include "engine/binding/ops.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"

namespace tavrel {

namespace {

const char LoopUsage[] = "wrong # args: should be \"loop view ?arrayName? ?-type? body\"";
const char ViewUsage[] = "wrong # args: should be \"view arg ?op ...? ?| ...?\"";
char CursorFailure[] = "cursor_tracer?";

// What a script-level op works with: the interpreter its scripts run in and
// the command's words after the op's own name.
struct Call {
    Tcl_Interp* interp;
    Tcl_Obj* const* objv;
    int objc;
};

Call CallOf(const Item* a) {
    return {CurrentInterp(), a[0].x.objv, a[0].x.objc};
}

enum class LoopMode { Plain, Where, Index, Collect };

// "-where", "-index" and "-collect", each accepted by any unique prefix;
// they differ in their second character, so a prefix of two or more
// characters is always unique.
LoopMode MatchMode(Tcl_Obj* word) {
    static const char* const options[] = {"-where", "-index", "-collect"};
    static const LoopMode modes[] = {LoopMode::Where, LoopMode::Index, LoopMode::Collect};
    int len;
    const char* text = Tcl_GetStringFromObj(word, &len);
    if (len < 2) return LoopMode::Plain;
    for (int i = 0; i < 3; ++i)
        if (size_t(len) <= std::strlen(options[i]) && std::memcmp(text, options[i], len) == 0)
            return modes[i];
    return LoopMode::Plain;
}

struct LoopState {
    int row;  // the row the body is running for
    View* view;
    Tcl_Obj* arrayName;
};

// One per column, plus one for "#" (column -1).
struct Cursor {
    LoopState* state;
    int column;
    Tcl_Obj* element;
    int lastRow;         // the row whose value the element holds, -1 for none
    TracedElement var;   // the element the trace is on, while it is placed
};

char* CursorTracer(ClientData data, Tcl_Interp* interp, const char*, const char*, int flags) {
    auto* cursor = static_cast<Cursor*>(data);
    if (flags & TCL_INTERP_DESTROYED) return nullptr;
    int row = cursor->state->row;
    if (row == cursor->lastRow) return nullptr;
    Item item;
    ItemType type = ItemType::Int;
    if (cursor->column < 0) {
        item.i = row;
    } else {
        type = GetViewItem(cursor->state->view, row, cursor->column, &item);
        if (type == ItemType::Error) return const_cast<char*>(ErrorMessage(item.e));
        if (type == ItemType::Nil) return CursorFailure;
    }
    // The element read is the one the trace was placed on, also when it is
    // read through an alias from another frame, where its name may mean
    // another variable or none.
    bool stored;
    if (cursor->var.element) {
        stored = StoreTracedElement(interp, cursor->var, cursor->state->arrayName, cursor->element, type, &item);
    } else {
        ObjRef value = ItemObj(type, &item);
        stored = value && Tcl_ObjSetVar2(interp, cursor->state->arrayName, cursor->element, value.get(), 0);
    }
    if (!stored) return CursorFailure;
    cursor->lastRow = row;
    return nullptr;
}

// The traces of one loop; removed, with the names they hold, however the
// loop ends.
class CursorTraces {
public:
    CursorTraces(Tcl_Interp* interp, LoopState* state) : interp_(interp) {
        View* meta = ViewMeta(state->view);
        int width = ViewWidth(state->view);
        cursors_.reserve(width + 1);
        for (int c = 0; c < width; ++c)
            cursors_.push_back({state, c, Tcl_NewStringObj(MetaName(meta, c), -1), -1, {}});
        cursors_.push_back({state, -1, Tcl_NewStringObj("#", 1), -1, {}});
        for (Cursor& c : cursors_) Tcl_IncrRefCount(c.element);
        arrayName_ = state->arrayName;
        Tcl_IncrRefCount(arrayName_);
    }

    // Places every trace; on failure the interpreter result holds Tcl's
    // message and the traces placed so far are removed.
    bool Place() {
        const char* array = Tcl_GetString(arrayName_);
        for (Cursor& c : cursors_) {
            if (Tcl_TraceVar2(interp_, array, Tcl_GetString(c.element), TCL_TRACE_READS,
                              CursorTracer, &c) != TCL_OK) {
                Remove();
                return false;
            }
            c.var = FindTracedElement(interp_, arrayName_, c.element);
            ++placed_;
        }
        return true;
    }

    // Takes the traces off while the loop stores the elements itself; the
    // array is left as placing them left it.  Place puts them back.
    void Suspend() { Remove(); }

    ~CursorTraces() {
        Remove();
        for (Cursor& c : cursors_) Tcl_DecrRefCount(c.element);
        Tcl_DecrRefCount(arrayName_);
    }

private:
    void Remove() {
        const char* array = Tcl_GetString(arrayName_);
        for (int i = 0; i < placed_; ++i) {
            Tcl_UntraceVar2(interp_, array, Tcl_GetString(cursors_[i].element), TCL_TRACE_READS,
                            CursorTracer, &cursors_[i]);
            cursors_[i].var = {};
        }
        placed_ = 0;
    }

    Tcl_Interp* interp_;
    Tcl_Obj* arrayName_;
    std::vector<Cursor> cursors_;  // never resized once traces point into it
    int placed_ = 0;
};

// Makes obj the result item; `held` carries a reference of ours, which is
// handed over to the interpreter result.
ItemType ObjectResult(Item* a, Tcl_Obj* held) {
    Tcl_Interp* interp = CurrentInterp();
    Tcl_SetObjResult(interp, held);
    Tcl_DecrRefCount(held);
    a[0].o = Tcl_GetObjResult(interp);
    return ItemType::Object;
}

// Runs the body for each row in turn: evaluated in plain mode, as an
// expression otherwise, collecting selected rows or values.  False, with
// the error in the interpreter result, when the loop fails.
// Leaves an element of the loop's array as reading it at `row` would.
bool DeliverCell(void* ctx, int column, int row) {
    auto* state = static_cast<LoopState*>(ctx);
    Tcl_Obj* element = column < 0 ? Tcl_NewStringObj("#", 1)
                                  : Tcl_NewStringObj(MetaName(ViewMeta(state->view), column), -1);
    Tcl_IncrRefCount(element);
    state->row = row;
    Tcl_Obj* got = Tcl_ObjGetVar2(CurrentInterp(), state->arrayName, element, TCL_LEAVE_ERR_MSG);
    Tcl_DecrRefCount(element);
    return got != nullptr;
}

// Stores the row's values of the columns into the loop's array; false
// (storing nothing) when a cell does not read cleanly, so that the body's
// own read reports it.
bool StoreRow(Tcl_Interp* interp, LoopState& state, const std::vector<int>& columns,
              const std::vector<Tcl_Obj*>& elements, std::vector<ObjRef>& values) {
    values.clear();
    bool ok = true;
    for (int c : columns) {
        Item item;
        ItemType type = c < 0 ? ItemType::Int : GetViewItem(state.view, state.row, c, &item);
        if (c < 0) item.i = state.row;
        ObjRef value = type == ItemType::Error || type == ItemType::Nil ? ObjRef() : ItemObj(type, &item);
        if (!value) {
            ok = false;
            break;
        }
        values.push_back(std::move(value));
    }
    for (size_t k = 0; ok && k < values.size(); ++k)
        ok = Tcl_ObjSetVar2(interp, state.arrayName, elements[k], values[k].get(), 0) != nullptr;
    values.clear();
    if (!ok) Tcl_ResetResult(interp);
    return ok;
}

bool RunRows(Tcl_Interp* interp, LoopState& state, LoopMode mode, Tcl_Obj* body,
             std::vector<int32_t>& picked, Tcl_Obj* collected, CursorTraces& traces) {
    int rows = ViewSize(state.view);
    // A body that reads fixed elements once per row gets them stored before
    // each row: a read trace costs several times the body itself.  At a
    // cell that does not read cleanly the traces come back for the rest.
    StoredBody plan;
    std::vector<ObjRef> values;
    bool storing = mode == LoopMode::Plain && rows > 0 &&
                   StoredReads(interp, state.view, state.arrayName, body, plan);
    const std::vector<int>& stored = plan.columns;
    std::vector<Tcl_Obj*> elements;  // the names of the stored elements
    for (int c : stored) {
        elements.push_back(c < 0 ? Tcl_NewStringObj("#", 1) : Tcl_NewStringObj(MetaName(ViewMeta(state.view), c), -1));
        Tcl_IncrRefCount(elements.back());
    }
    struct Drop {
        std::vector<Tcl_Obj*>& objs;
        ~Drop() { for (Tcl_Obj* o : objs) Tcl_DecrRefCount(o); }
    } drop{elements};
    if (storing) traces.Suspend();
    if (mode == LoopMode::Where || mode == LoopMode::Index) {
        switch (FilterNatively(state.view, state.arrayName, body, picked, DeliverCell, &state)) {
        case NativeFilter::Done: return true;
        case NativeFilter::Failed: return false;
        case NativeFilter::NotHandled: break;
        }
    }
    int r = 0;
    if (storing) {
        // Rows the command can be run for directly leave the elements as
        // storing the last of them would have.
        ObjRef last;
        r = RunStoredBody(interp, state.view, state.arrayName, plan, 0, last);
        if (r < 0) return false;
        if (r > 0) {
            state.row = r - 1;
            if (!StoreRow(interp, state, stored, elements, values)) return false;
            Tcl_SetObjResult(interp, last.get());
        }
    }
    RowPool pool;
    for (; r < rows; ++r, pool.Flush()) {
        state.row = r;
        if (storing && !StoreRow(interp, state, stored, elements, values)) {
            storing = false;
            if (!traces.Place()) return false;
        }
        if (mode == LoopMode::Plain) {
            int code = Tcl_EvalObjEx(interp, body, 0);
            if (code == TCL_OK || code == TCL_CONTINUE) continue;
            if (code == TCL_BREAK) return true;
            if (code == TCL_ERROR) {
                char note[64];
                std::snprintf(note, sizeof note, "\n    (\"loop\" body line %d)",
                              Tcl_GetErrorLine(interp));
                Tcl_AddObjErrorInfo(interp, note, -1);
            }
            return false;  // other codes fail with the body's result as message
        }
        if (mode == LoopMode::Collect) {
            Tcl_Obj* value;
            if (Tcl_ExprObj(interp, body, &value) != TCL_OK) return false;
            Tcl_ListObjAppendElement(nullptr, collected, value);
            Tcl_DecrRefCount(value);
            continue;
        }
        int selected;
        if (Tcl_ExprBooleanObj(interp, body, &selected) != TCL_OK) return false;
        if (selected) picked.push_back(r);
    }
    return true;
}

}  // namespace

// loop view ?arrayName? ?-where|-index|-collect? body
ItemType OpLoop(Item* a) {
    auto [interp, objv, objc] = CallOf(a);
    if (objc < 2 || objc > 4) return FailWith(LoopUsage);
    View* view = ObjAsView(objv[0]);
    if (!view) return InvalidView("loop");
    int k = 1;
    Tcl_Obj* arrayName =
        objc >= 3 && Tcl_GetString(objv[1])[0] != '-' ? objv[k++] : Tcl_NewObj();
    Tcl_IncrRefCount(arrayName);
    LoopMode mode = MatchMode(objv[k]);
    if (mode != LoopMode::Plain) ++k;
    if (k != objc - 1) {  // a mode without body, or words left after the body
        Tcl_DecrRefCount(arrayName);
        return FailWith(LoopUsage);
    }
    Tcl_Obj* body = objv[k];

    // The body may drop the last script value holding the view.
    SeqRef keep(view);  // alive while a script may drop its value
    LoopState state{-1, view, arrayName};
    CursorTraces traces(interp, &state);
    Tcl_DecrRefCount(arrayName);  // the traces hold it from here on
    if (!traces.Place()) return ItemType::Nil;

    std::vector<int32_t> picked;
    Tcl_Obj* collected = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(collected);
    Tcl_ResetResult(interp);
    bool ok = RunRows(interp, state, mode, body, picked, collected, traces);
    if (!ok) {
        Tcl_DecrRefCount(collected);
        return ItemType::Nil;
    }
    if (mode == LoopMode::Collect) return ObjectResult(a, collected);
    Tcl_DecrRefCount(collected);
    if (mode == LoopMode::Plain) {
        a[0].o = Tcl_GetObjResult(interp);
        return ItemType::Object;
    }
    int32_t* rowsOut;
    Sequence* map = NewIntVector(int(picked.size()), &rowsOut);
    if (!picked.empty()) std::memcpy(rowsOut, picked.data(), picked.size() * sizeof rowsOut[0]);
    if (mode == LoopMode::Index) {
        a[0].col = {map, -1};
        return ItemType::Column;
    }
    a[0].v = RemapView(view, {map, -1}, 0, -1);
    return ItemType::View;
}

namespace {

// A word that splits the pipeline: exactly "|" in its existing string form
// (a value without a string form is never a separator).
bool IsPipeWord(Tcl_Obj* word) {
    return word->bytes && word->length == 1 && word->bytes[0] == '|';
}

const OpEntry* FindOp(const char* name) {
    for (const OpEntry* op = CurrentOpTable(); op && op->name; ++op)
        if (std::strcmp(op->name, name) == 0) return op;
    return nullptr;
}

}  // namespace

// view arg ?op ...? ?| op ...? ...: each segment's op is applied to the
// current value, which is inserted as its first argument.
ItemType OpView(Item* a) {
    auto [interp, objv, objc] = CallOf(a);
    if (objc < 1) return FailWith(ViewUsage);
    Tcl_Obj* current = objv[0];
    Tcl_IncrRefCount(current);
    for (int i = 1; i < objc;) {
        if (IsPipeWord(objv[i])) {
            ++i;
            continue;
        }
        int end = i + 1;
        while (end < objc && !IsPipeWord(objv[end])) ++end;
        Tcl_Obj* words = Tcl_NewListObj(0, nullptr);
        Tcl_IncrRefCount(words);
        Tcl_ListObjAppendElement(nullptr, words, objv[i]);
        Tcl_ListObjAppendElement(nullptr, words, current);
        for (int j = i + 1; j < end; ++j) Tcl_ListObjAppendElement(nullptr, words, objv[j]);
        Tcl_DecrRefCount(current);
        const OpEntry* op = FindOp(Tcl_GetString(objv[i]));
        if (op && op->signature[0] == 'V') {
            current = words;  // a view string, evaluated when used as a view
        } else {
            RewriteOpCommand(words);
            // A pipeline that is itself a view string stays data throughout.
            int code = EvalStringCommand(interp, words, 0, InStringCall());
            Tcl_DecrRefCount(words);
            if (code != TCL_OK) return ItemType::Nil;
            current = Tcl_GetObjResult(interp);
            Tcl_IncrRefCount(current);
        }
        i = end;
    }
    return ObjectResult(a, current);
}

}  // namespace tavrel
