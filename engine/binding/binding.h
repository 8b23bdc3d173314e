// Conversions between Tcl values and engine objects: the "view" and
// "column" object types, Item <-> Tcl_Obj, and the command context.
#pragma once

#include "engine/binding/objref.h"
#include "engine/binding/optable.h"
#include "engine/core/sequence.h"

namespace tavrel {

// The interpreter of the running tavrel command (see CommandContext).
Tcl_Interp* CurrentInterp();

// Set for the duration of a tavrel command only (null between commands).
struct CommandContext {
    Tcl_Interp* interp;     // interpreter of the running tavrel call
    const OpEntry* opTable; // op table that call was registered with
    bool fromString;        // the call is the command of a view string
    const char* opName;     // the op being called, for argument messages
};

// A view string is data, not code: the tavrel command it names is marked,
// and ops that run script bodies refuse a marked call.  ConsumeStringCall
// takes the mark for the command starting; InStringCall tells whether the
// running command is marked.  Refused are ops that run scripts or act
// outside the engine (files, channels, variables, settings).
bool ConsumeStringCall();
bool InStringCall();
// Why an op is refused in a view string, or null when it is not.
const char* StringCallRefusal(const char* name);
// Sets the error of a refused op NAME and returns TCL_ERROR.
int RefuseInViewString(Tcl_Interp* interp, const char* name, const char* why);
// Evaluates the rewritten words of a view string (see RewriteOpCommand); a
// tavrel op among them is marked when fromString is set.
int EvalStringCommand(Tcl_Interp* interp, Tcl_Obj* cmd, int flags, bool fromString);

extern const Tcl_ObjType ViewObjType;
extern const Tcl_ObjType ColumnObjType;

// Converts the object to a "view" value in place; null with the error in
// the interpreter result on failure.
View* ObjAsView(Tcl_Obj* obj);
// Converts the object to a "column" value in place; {null, -1} on failure.
Column ObjAsColumn(Tcl_Obj* obj);
// The object as a Column of the given item type ({null, ..} on failure);
// `column` names the column the values are for in messages (null: none).
Column ListAsColumn(ItemType type, Tcl_Obj* obj, const char* column = nullptr);
// A value for an I cell: a 32-bit signed integer.  Tcl's own int
// conversion also takes 2^31 .. 2^32-1 and wraps them to negative numbers;
// a value outside the range fails with a message naming `column` (or "an I
// column" when null).
bool ObjAsInt32(Tcl_Interp* interp, Tcl_Obj* obj, const char* column, int32_t* out);
// Column index of a name or number against a meta view: >= 0, or -1 (no
// such name), -2 ("#"), -3 ("*"), -4 (not an integer), -5 (out of range).
int ColumnIndex(View* meta, Tcl_Obj* obj);
// Leaves "<op>: invalid column name "<word>"" and returns Nil.
ItemType UnknownColumn(const char* op, Tcl_Obj* word);
// The value whose view can be modified in place: obj itself, the value a
// traced variable holds, or a new "get" list over such a value; null when
// obj is no view.  No reference comes with it either way, so the caller
// takes one before anything runs that may drop obj.
Tcl_Obj* ObjAsModifiable(Tcl_Obj* obj);

// Converts an argument in place by its signature letter; `item` points at
// the argument's Item, item[-1] is visible to "N" and "n".
bool ObjAsItem(char letter, Item* item);
// A reference to the Tcl value of an item: a new value, or an Object
// item's own.  None (with a message for Error and a null View, nothing for
// Nil) when the item has no value.
ObjRef ItemObj(ItemType type, Item* item);

Tcl_Obj* NewViewObj(View* v);
Tcl_Obj* NewColumnObj(Sequence* seq, int pos);
Tcl_Obj* NewMetaList(View* meta);
// A meta view from a description list ({name name:T {name {...}}}); null
// when the list is malformed (with Tcl's message for a list that is not one).
View* MetaFromList(Tcl_Obj* list);

int RewriteOpCommand(Tcl_Obj* list);
void InvalidateViewObj(Tcl_Obj* obj);

// Origin record of a view value: the words whose list is its string form.
Sequence* ViewObjOrigin(Tcl_Obj* obj);
inline Tcl_Obj** OriginWords(Sequence* origin) {
    return reinterpret_cast<Tcl_Obj**>(origin->extra());
}
bool IsViewObj(Tcl_Obj* obj);

// Leaves a message in the current interpreter's result; returns Nil.
ItemType FailWith(const char* message);
// After a failed ObjAsView: keeps the conversion's message, or leaves
// "<op>: invalid view" when it left none; returns Nil.
ItemType InvalidView(const char* op);

// The op table of the running command (for the view pipeline).
const OpEntry* CurrentOpTable();
const char* CurrentOpName();

// Wraps the bytes of a byte-array value as a mapped file; the bytes are
// copied into a value no script can reach, kept for as long as it lives.
Sequence* WrapBytes(Tcl_Obj* bytes);
// The column file of a view as a new byte-array value (emitToc and the flag
// as for SerializeWith); null with the error in the interpreter result.
struct Writer;
Tcl_Obj* NewSerializedBytes(View* view, void (*emitToc)(Writer& w, View* view), bool modification);

// Fills the hooks through which the engine treats Object cells.
void InstallObjectHooks();

}  // namespace tavrel

extern "C" {
int Tavrel_Init(Tcl_Interp* interp);
int Tavrel_SafeInit(Tcl_Interp* interp);
}
