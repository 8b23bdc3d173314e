// The structural view check.
#include "engine/binding/validate.h"

#include <string>
#include <unordered_set>

#include "engine/core/getters.h"
#include "engine/core/meta.h"
#include "engine/ops/derived.h"
#include "engine/ops/group.h"
#include "engine/ops/mutable.h"
#include "engine/storage/mapped.h"

namespace tavrel {

// Walks a view, its chain of meta views and the subviews in its V columns, and stops at the first
// broken structural rule. One Validator serves the whole walk, so the set of views already met and
// the remaining subview reads are shared by all recursion levels. Within a view the header comes
// first, then the meta view, then the columns, and cell reads come last because they rely on the
// rest.
extern const Dispatch ListObjKind;

namespace {

// The kinds a view column may be of.
bool KnownColumnKind(const Dispatch* d) {
    static const Dispatch* const kinds[] = {
        &ViewKind, &PtrSequenceKind, &IotaKind, &StringKind, &BytesKind,
        &MappedFixKind, &MappedStringKind, &MappedBytesKind, &MappedViewKind, &MappedEmptyKind,
        &StepKind, &ConcatKind, &RemapKind, &BlockedKind, &GroupedKind, &UngroupKind,
        &MutableKind, &SettableKind, &ListObjKind,
    };
    if (!d) return false;
    // This flag covers every fixed-width kind at once, so the list below names only the others.
    if (d->cleanups & KindFixedBytes) return true;  // fixed-width vectors and bit vectors
    for (const Dispatch* k : kinds)
        if (d == k) return true;
    return false;
}

struct Validator {
    std::string* why;
    long subviews;
    std::unordered_set<View*> seen;

    // The message is dropped when why is null; returning false lets a check fail in one statement.
    bool Fail(const std::string& where, const std::string& what) {
        if (why) *why = where + ": " + what;
        return false;
    }

    bool Check(View* v, const std::string& where) {
        if (!v) return Fail(where, "no view");
        // Every view needs a meta view, so the chain can end only by coming back to a view already
        // met. A fault in a view still being checked is reported by its own, outer call.
        if (!seen.insert(v).second) return true;  // checked (or being checked)
        if (v->dispatch != &ViewKind) return Fail(where, "not a view");
        if (v->refs <= 0) return Fail(where, "view without references");
        if (v->count < 0) return Fail(where, "negative width");
        View* meta = ViewMeta(v);
        if (!Check(meta, where + " meta")) return false;
        int width = ViewWidth(v);
        if (ViewSize(meta) != width)
            return Fail(where, std::to_string(width) + " columns but " + std::to_string(ViewSize(meta)) +
                                   " rows of structure");
        if (ViewTypes(v)[width] != 0) return Fail(where, "type list not ended");
        // This is the count of column 0, which at width 0 is the spare slot itself; the loop then
        // runs once, with c = 0.
        int rows = ViewSize(v);
        // A zero-width view keeps its row count in the spare slot.
        for (int c = 0; c <= width; ++c) {
            Column col = ViewCol(v, c);
            std::string at = where + " column " + std::to_string(c);
            if (c < width) {
                ItemType declared = TypeFromLetter(static_cast<unsigned char>(MetaTypeLetter(meta, c)));
                if (ViewType(v, c) != declared) return Fail(at, "type differs from its structure");
            }
            if (!col.seq) continue;
            if (c == width && width > 0) return Fail(at, "spare slot in use");
            if (col.seq->refs <= 0) return Fail(at, "column without references");
            if (!KnownColumnKind(col.seq->dispatch)) return Fail(at, "unknown kind");
            // Reads go through the Sequence's own getter, which may differ from its kind's, so a
            // known kind is not enough.
            if (!col.seq->getter) return Fail(at, "no getter");
            if (col.seq->count != rows)
                return Fail(at, std::to_string(col.seq->count) + " rows in a view of " + std::to_string(rows));
        }
        // A separate pass, so that no cell is read before all columns have passed.
        for (int c = 0; c < width; ++c) {
            if (ViewType(v, c) != ItemType::View || !ViewCol(v, c).seq) continue;
            for (int r = 0; r < rows; ++r) {
                // The budget counts reads, failed ones included. With 2 left, two cells are read
                // and the third ends this view's check as well formed.
                if (--subviews < 0) return true;
                Item item;
                ItemType t = GetViewItem(v, r, c, &item);
                // A failed read (a damaged or cut file) is reported by reads.
                if (t == ItemType::Error || t == ItemType::Nil) continue;
                if (t != ItemType::View) return Fail(where + " column " + std::to_string(c), "non-view item");
                if (!Check(item.v, where + " column " + std::to_string(c) + " row " + std::to_string(r)))
                    return false;
            }
        }
        return true;
    }
};

}  // namespace

bool ValidateView(View* v, std::string* why, long subviews) {
    Validator check{why, subviews, {}};
    return check.Check(v, "view");
}

}  // namespace tavrel
