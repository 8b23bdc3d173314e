// Every op of the tavrel command: a function over an Item array that leaves
// its result in item 0 and returns the result's ItemType.  The table that
// names them is optable.cpp; how an op fails is written in optable.h.
#pragma once

#include "engine/core/sequence.h"

namespace tavrel {

// engine/binding/ops_storage.cpp
ItemType OpOpen(Item* a);  // open "V:S"
ItemType OpLoad(Item* a);  // load "V:O"
ItemType OpSave(Item* a);  // save "I:VS"
ItemType OpEmit(Item* a);  // emit "O:V"
ItemType OpWrite(Item* a);  // write "I:VO"
ItemType OpEmitmods(Item* a);  // emitmods "O:V"
ItemType OpLoadmods(Item* a);  // loadmods "V:OV"

// engine/binding/ops_mutable.cpp
ItemType OpAppend(Item* a);  // append "V:VV"
ItemType OpDelete(Item* a);  // delete "V:VII"
ItemType OpInsert(Item* a);  // insert "V:VIV"
ItemType OpMutinfo(Item* a);  // mutinfo "O:V"
ItemType OpRename(Item* a);  // rename "V:VO"
ItemType OpReplace(Item* a);  // replace "V:VIIV"
ItemType OpResizecol(Item* a);  // resizecol "C:iII"
ItemType OpSet(Item* a);  // set "V:MIX"

// engine/binding/ops_hash.cpp
ItemType OpBitruns(Item* a);  // bitruns "C:i"
ItemType OpExcept(Item* a);  // except "V:VV"
ItemType OpExceptmap(Item* a);  // exceptmap "C:VV"
ItemType OpGetinfo(Item* a);  // getinfo "C:VVI"
ItemType OpHashcol(Item* a);  // hashcol "C:SO"
ItemType OpHashfind(Item* a);  // hashfind "I:VIViii"
ItemType OpHashview(Item* a);  // hashview "C:V"
ItemType OpIntersect(Item* a);  // intersect "V:VV"
ItemType OpIsectmap(Item* a);  // isectmap "C:VV"
ItemType OpOmitmap(Item* a);  // omitmap "C:iI"
ItemType OpRowhash(Item* a);  // rowhash "I:VI"
ItemType OpStrlookup(Item* a);  // strlookup "I:Ss"
ItemType OpUnion(Item* a);  // union "V:VV"
ItemType OpUnionmap(Item* a);  // unionmap "C:VV"
ItemType OpUnique(Item* a);  // unique "V:V"
ItemType OpUniquemap(Item* a);  // uniquemap "C:V"

// engine/binding/ops_derived.cpp
ItemType OpBlocked(Item* a);  // blocked "V:V"
ItemType OpClone(Item* a);  // clone "V:V"
ItemType OpCoerce(Item* a);  // coerce "C:OS"
ItemType OpColmap(Item* a);  // colmap "V:Vn"
ItemType OpColomit(Item* a);  // colomit "V:Vn"
ItemType OpConcat(Item* a);  // concat "V:VV"
ItemType OpCountview(Item* a);  // countview "V:I"
ItemType OpData(Item* a);  // data "V:VX"
ItemType OpFirst(Item* a);  // first "V:VI"
ItemType OpIota(Item* a);  // iota "C:I"
ItemType OpLast(Item* a);  // last "V:VI"
ItemType OpNamecol(Item* a);  // namecol "V:V"
ItemType OpOnecol(Item* a);  // onecol "V:VN"
ItemType OpPair(Item* a);  // pair "V:VV"
ItemType OpProduct(Item* a);  // product "V:VV"
ItemType OpRemap(Item* a);  // remap "V:Vi"
ItemType OpRemapsub(Item* a);  // remapsub "V:ViII"
ItemType OpRepeat(Item* a);  // repeat "V:VI"
ItemType OpReverse(Item* a);  // reverse "V:V"
ItemType OpSlice(Item* a);  // slice "V:VIII"
ItemType OpSpread(Item* a);  // spread "V:VI"
ItemType OpStep(Item* a);  // step "V:VIIII"
ItemType OpTag(Item* a);  // tag "V:VS"
ItemType OpTake(Item* a);  // take "V:VI"

// engine/binding/inspect.cpp
ItemType OpColconv(Item* a);  // colconv "C:C"
ItemType OpDebug(Item* a);  // debug "I:I"
ItemType OpDeps(Item* a);  // deps "O:O"
ItemType OpGetcol(Item* a);  // getcol "C:VN"
ItemType OpRef(Item* a);  // ref "O:OX"
ItemType OpRefs(Item* a);  // refs "I:O"
ItemType OpTo(Item* a);  // to "O:OO"
ItemType OpType(Item* a);  // type "O:O"
ItemType OpViewascol(Item* a);  // viewascol "C:V"
ItemType OpViewconv(Item* a);  // viewconv "V:V"

// engine/binding/ops_sort.cpp
ItemType OpCompare(Item* a);  // compare "I:VV"
ItemType OpCompat(Item* a);  // compat "I:VV"
ItemType OpMax(Item* a);  // max "O:VN"
ItemType OpMin(Item* a);  // min "O:VN"
ItemType OpRowcmp(Item* a);  // rowcmp "I:VIVI"
ItemType OpRoweq(Item* a);  // roweq "I:VIVI"
ItemType OpSort(Item* a);  // sort "V:V"
ItemType OpSortmap(Item* a);  // sortmap "C:V"
ItemType OpSum(Item* a);  // sum "O:VN"

// engine/binding/ops_group.cpp
ItemType OpCounts(Item* a);  // counts "C:VN"
ItemType OpCountscol(Item* a);  // countscol "C:C"
ItemType OpGroup(Item* a);  // group "V:VnS"
ItemType OpGrouped(Item* a);  // grouped "V:ViiS"
ItemType OpIjoin(Item* a);  // ijoin "V:VV"
ItemType OpJoin(Item* a);  // join "V:VVS"
ItemType OpUngroup(Item* a);  // ungroup "V:VN"

// engine/binding/rowaccess.cpp
ItemType OpDef(Item* a);  // def "V:OO"
ItemType OpGet(Item* a);  // get "U:VX"

// engine/binding/pipeline.cpp
ItemType OpLoop(Item* a);  // loop "O:X"
ItemType OpView(Item* a);  // view "O:X"

// engine/binding/ops_meta.cpp
ItemType OpMdef(Item* a);  // mdef "V:O"
ItemType OpMdesc(Item* a);  // mdesc "V:S"
ItemType OpMeta(Item* a);  // meta "V:V"
ItemType OpNames(Item* a);  // names "C:V"
ItemType OpSize(Item* a);  // size "I:V"
ItemType OpStructdesc(Item* a);  // structdesc "S:V"
ItemType OpStructure(Item* a);  // structure "S:V"
ItemType OpTypes(Item* a);  // types "C:V"
ItemType OpWidth(Item* a);  // width "I:V"

}  // namespace tavrel
