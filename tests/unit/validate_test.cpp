// The structural view check: views that every kind of operation leaves
// behind pass it, views broken in each way it looks for fail it with a
// message naming the place, and the checked layouts stop a read with the
// wrong kind's meaning in checked builds.
#include <string>
#include <vector>

#include "engine/binding/validate.h"
#include "engine/ops/derived.h"
#include "engine/ops/mutable.h"
#include "tests/unit/engine_fixture.h"

using namespace tavrel;

namespace {

// Views are built by running Tcl scripts or calling the engine directly, then some are damaged in
// place through their type bytes, column slots or reference counts, and ValidateView must answer
// with the right message. Eval links the two halves: it turns a script's result into a View and
// keeps the result object referenced so the view can be inspected and altered afterwards. The
// death tests exist only when ZORBIX_CHECKED is set. The holder tests at the end use no validator;
// they read reference counts directly around SeqRef and ObjRef.
struct ValidateTest : EngineTest {
    std::vector<Tcl_Obj*> kept;
    ~ValidateTest() override {
        for (Tcl_Obj* obj : kept) Tcl_DecrRefCount(obj);
    }
    // The view a script leaves as its result, held until the test ends.
    // Its string form is converted as a tavrel call would convert it.
    View* Eval(const char* script) {
        // A script error is recorded without stopping the test, so callers must check for nullptr
        // before using the view.
        if (Tcl_Eval(interp, script) != TCL_OK) {
            ADD_FAILURE() << script << ": " << Tcl_GetStringResult(interp);
            return nullptr;
        }
        Tcl_Obj* result = Tcl_GetObjResult(interp);
        // The interpreter lets go of its result at the next Tcl_Eval; this reference keeps the
        // object, and the view reached through it, beyond that.
        Tcl_IncrRefCount(result);
        kept.push_back(result);
        CommandContext call{interp, nullptr, false, "test"};
        CommandContext* saved = ThreadState()->context;
        // The context lives on this stack frame, so the saved pointer must be put back before
        // returning or the thread state would point at a dead object.
        ThreadState()->context = &call;
        View* v = ObjAsView(result);
        ThreadState()->context = saved;
        return v;
    }
};

TEST_F(ValidateTest, ViewsOfEveryKindOfOperationPass) {
    // The first script must stay first: it sets ::kv, which most of the others read. Since set
    // returns its value, that view is checked too.
    const char* scripts[] = {
        "set ::kv [tavrel def {k:I v} {1 p 2 q 1 s}]",
        "tavrel group $::kv k sub",
        "tavrel ungroup [tavrel group $::kv k sub] sub",
        "tavrel concat $::kv [tavrel reverse $::kv]",
        "tavrel slice $::kv 0 2 1",
        "tavrel sort $::kv",
        "tavrel countview 7",
        "tavrel blocked [tavrel def {{x {k:I v}}} [list $::kv $::kv $::kv]]",
        "tavrel delete [tavrel insert $::kv 1 $::kv] 0 2",
        "tavrel set [tavrel append $::kv $::kv] 4 v changed",
        "tavrel load [tavrel emit [tavrel def {{f {a:I}} s:S} [list [tavrel def a:I {1 2}] x]]]",
        "tavrel load [tavrel emit [tavrel group $::kv k sub]]",
        "tavrel data [tavrel mdesc a:I,b] {1 2} {x y}",
    };
    for (const char* script : scripts) {
        View* v = Eval(script);
        ASSERT_NE(v, nullptr) << script;
        std::string why;
        EXPECT_TRUE(ValidateView(v, &why)) << script << ": " << why;
    }
}

TEST_F(ValidateTest, ManyEditsLeaveAWellFormedView) {
    View* v = IntView({1, 2, 3});
    // Every three steps insert two rows and delete one, so the size goes 3, 3, 5, 4, 4, 6, 5 and
    // so on. It never reaches zero, which keeps the modulo valid and each position inside the
    // view.
    for (int i = 0; i < 2000; ++i) {
        Item value;
        value.i = i;
        switch (i % 3) {
        case 0: v = SetCell(v, i % ViewSize(v), 0, &value); break;
        case 1: v = ReplaceRows(v, i % ViewSize(v), 0, IntView({i, -i})); break;
        default: v = ReplaceRows(v, (i * 7) % ViewSize(v), 1, nullptr); break;
        }
        ASSERT_NE(v, nullptr) << i;
    }
    std::string why;
    EXPECT_TRUE(ValidateView(v, &why)) << why;
    EXPECT_TRUE(ValidateView(StepView(v, 5, 3, 2, -1), &why)) << why;
}

TEST_F(ValidateTest, BrokenViewsFailWithThePlace) {
    struct Case {
        const char* what;
        void (*breakIt)(View* v);
        const char* expected;
    };
    // Static because the breakIt lambdas must convert to plain function pointers and so cannot
    // capture locals.
    static Sequence* strayKindSeq = nullptr;
    // The getter works and returns an Int, matching the column's type, so only the unfamiliar
    // dispatch table can make the check fail.
    static const Dispatch StrayKind = {"stray", [](int, Item* item) { item->i = 0; return ItemType::Int; }, 0,
                                       nullptr};
    const Case cases[] = {
        {"type byte", [](View* v) { ViewTypes(v)[1] = uint8_t(ItemType::Double); }, "view column 1: type differs"},
        {"row count", [](View* v) { SetViewColumns(v, 1, 1, NewIntVector(5), -1); }, "view column 1: 5 rows in a view of 2"},
        {"unknown kind", [](View* v) {
             // Sized to the view's own row count, so that the row count complaint does not come up
             // instead.
             strayKindSeq = NewSequence(ViewSize(v), &StrayKind, 0);
             SetViewColumns(v, 1, 1, strayKindSeq, -1);
         }, "view column 1: unknown kind"},
        {"references", [](View* v) { v->refs = 0; }, "view: view without references"},
        {"spare slot", [](View* v) { SetViewColumns(v, 2, 1, NewIntVector(2), -1); }, "view column 2: spare slot"},
        {"type end", [](View* v) { ViewTypes(v)[2] = 1; }, "view: type list not ended"},
    };
    for (const Case& c : cases) {
        View* v = Eval("tavrel def {a:I b:I} {1 2 3 4}");
        ASSERT_NE(v, nullptr);
        v = NewView(ViewMeta(v));  // a private copy to break
        View* src = Eval("tavrel def {a:I b:I} {1 2 3 4}");
        SetViewColumn(v, 0, ViewCol(src, 0));
        SetViewColumn(v, 1, ViewCol(src, 1));
        std::string why;
        // Proves the copy is sound first, so a later failure can only come from breakIt.
        ASSERT_TRUE(ValidateView(v, &why)) << why;
        int refs = v->refs;
        c.breakIt(v);
        EXPECT_FALSE(ValidateView(v, &why)) << c.what;
        // rfind with position 0 matches only at the start, so the message may go on after the
        // expected text.
        EXPECT_EQ(why.rfind(c.expected, 0), 0u) << c.what << ": " << why;
        // The references case zeroes the count; the real one must be back before anything releases
        // the view. The checks above are EXPECTs, so a failure still reaches this line.
        v->refs = refs;
    }
}

TEST_F(ValidateTest, BrokenMetaAndSubviewsAreFound) {
    View* v = Eval("tavrel def {{f {a:I}}} [list [tavrel def a:I {1 2}] [tavrel def a:I {3}]]");
    ASSERT_NE(v, nullptr);
    Item sub;
    ASSERT_EQ(GetViewItem(v, 1, 0, &sub), ItemType::View);
    // This alters the subview held by v itself, not a copy, which is why validating v finds it.
    // The expected message gives the path: outer column 0, row 1, then the subview's column 0.
    ViewTypes(sub.v)[0] = uint8_t(ItemType::String);
    std::string why;
    EXPECT_FALSE(ValidateView(v, &why));
    EXPECT_EQ(why, "view column 0 row 1 column 0: type differs from its structure");
    ViewTypes(sub.v)[0] = uint8_t(ItemType::Int);
    EXPECT_TRUE(ValidateView(v, &why)) << why;
    // With no subview budget the subviews are not read.
    ViewTypes(sub.v)[0] = uint8_t(ItemType::String);
    EXPECT_TRUE(ValidateView(v, &why, 0)) << why;
    ViewTypes(sub.v)[0] = uint8_t(ItemType::Int);
}

#if ZORBIX_CHECKED
using ValidateDeathTest = ValidateTest;

TEST_F(ValidateDeathTest, ReadingSlotsWithAnotherKindsLayoutStops) {
    View* v = IntView({1});
    // EXPECT_DEATH runs its statement in a child process, so this one survives and can try the
    // next misuse.
    EXPECT_DEATH(PtrItems(v), "engine invariant broken");
    EXPECT_DEATH(SegmentTable(ViewCol(v, 0).seq), "engine invariant broken");
    EXPECT_DEATH(ViewMeta(ViewCol(v, 0).seq), "engine invariant broken");
}

TEST_F(ValidateDeathTest, ReleasingMoreThanRetainedStops) {
    Sequence* s = NewIntVector(1);  // one reference, the pool's
    EXPECT_DEATH(AdjustRefs(s, -2), "engine invariant broken: seq->refs");
}
#endif

}  // namespace

namespace {

struct HolderTest : EngineTest {};

TEST_F(HolderTest, SeqRefHoldsMovesAndHandsOn) {
    Sequence* s = NewIntVector(2);  // one reference, the pool's
    {
        SeqRef a(s);
        EXPECT_EQ(s->refs, 2);
        SeqRef b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), s);
        EXPECT_EQ(s->refs, 2);
        // The temporary raises the count to 3, and dropping b's old reference brings it back to 2.
        b = SeqRef(s);  // the old reference goes, the new one stays
        EXPECT_EQ(s->refs, 2);
        // Hand empties the holder without lowering the count, so the caller now owes the Release
        // below.
        Sequence* handed = b.Hand();
        EXPECT_FALSE(b);
        EXPECT_EQ(s->refs, 2);
        Release(handed);
    }
    EXPECT_EQ(s->refs, 1);
    SeqRef none(nullptr);
    EXPECT_FALSE(none);
}

TEST_F(HolderTest, ItemValuesBalanceTheirReferences) {
    // An Object item's value is the column's own: holding it many times
    // leaves its count as it was; fresh values are freed with the holder.
    Tcl_Obj* shared = Tcl_NewStringObj("kept", -1);
    // A new Tcl object starts at count zero; this makes the test an owner, so the count is 1 here
    // and 2 while held exists.
    Tcl_IncrRefCount(shared);
    for (int i = 0; i < 100000; ++i) {
        Item item;
        item.o = shared;
        ObjRef held = ItemObj(ItemType::Object, &item);
        ASSERT_EQ(held.get(), shared);
        ASSERT_EQ(shared->refCount, 2);
        item.i = i;
        ObjRef fresh = ItemObj(ItemType::Int, &item);
        // A count of 1 means the holder is the only owner, so its destruction frees the value.
        ASSERT_EQ(fresh.get()->refCount, 1);
        ObjRef moved(std::move(fresh));
        ASSERT_FALSE(fresh);
        ASSERT_EQ(moved.get()->refCount, 1);
    }
    EXPECT_EQ(shared->refCount, 1);
    Tcl_DecrRefCount(shared);
    Item nil;
    EXPECT_FALSE(ItemObj(ItemType::Nil, &nil));
}

}  // namespace
