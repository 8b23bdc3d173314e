// Derived views and row maps.
#include "engine/binding/binding.h"
#include "engine/binding/ops.h"

ItemType OpBlocked(Item*) { return FailWith("blocked: not implemented yet"); }
ItemType OpCoerce(Item*) { return FailWith("coerce: not implemented yet"); }
ItemType OpColmap(Item*) { return FailWith("colmap: not implemented yet"); }
ItemType OpColomit(Item*) { return FailWith("colomit: not implemented yet"); }
ItemType OpConcat(Item*) { return FailWith("concat: not implemented yet"); }
ItemType OpFirst(Item*) { return FailWith("first: not implemented yet"); }
ItemType OpLast(Item*) { return FailWith("last: not implemented yet"); }
ItemType OpNamecol(Item*) { return FailWith("namecol: not implemented yet"); }
ItemType OpOnecol(Item*) { return FailWith("onecol: not implemented yet"); }
ItemType OpPair(Item*) { return FailWith("pair: not implemented yet"); }
ItemType OpProduct(Item*) { return FailWith("product: not implemented yet"); }
ItemType OpRemap(Item*) { return FailWith("remap: not implemented yet"); }
ItemType OpRemapsub(Item*) { return FailWith("remapsub: not implemented yet"); }
ItemType OpRepeat(Item*) { return FailWith("repeat: not implemented yet"); }
ItemType OpReverse(Item*) { return FailWith("reverse: not implemented yet"); }
ItemType OpSlice(Item*) { return FailWith("slice: not implemented yet"); }
ItemType OpSpread(Item*) { return FailWith("spread: not implemented yet"); }
ItemType OpStep(Item*) { return FailWith("step: not implemented yet"); }
ItemType OpTag(Item*) { return FailWith("tag: not implemented yet"); }
ItemType OpTake(Item*) { return FailWith("take: not implemented yet"); }

ItemType OpClone(Item* a) {
    a[0].v = NewView(ViewMeta(a[0].v));
    return ItemType::View;
}

ItemType OpCountview(Item* a) {
    a[0].v = NewCountView(a[0].i);
    return ItemType::View;
}

ItemType OpIota(Item* a) {
    a[0].col = NewIota(a[0].i);
    return ItemType::Column;
}

ItemType OpData(Item* a) {
    View* meta = a[0].v;
    ArgList lists = a[1].x;
    int width = ViewSize(meta);
    if (lists.objc != width) return ItemError(a, ErrArgCount);
    View* v = NewView(meta);
    for (int c = 0; c < width; ++c) {
        Column col = ListAsColumn(ViewType(v, c), lists.objv[c]);
        if (!col.seq) return ItemType::Nil;
        if (c > 0 && col.seq->count != ViewSize(v))
            return FailWith("data: columns differ in length");
        SetViewColumn(v, c, col);
    }
    a[0].v = v;
    return ItemType::View;
}
