// Filters evaluated a batch of rows at a time: each operand's cells are
// widened into a typed array once per batch (straight from the vector when
// the column is a plain fixed-width one), each node of the plan turns its
// operands into a byte mask, and the root mask becomes row numbers.
#include "engine/ops/filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/core/getters.h"
#include "engine/storage/mapped.h"

namespace tavrel {

namespace {

constexpr int BatchRows = 1024;

// The cells of one operand for the current batch.
struct Cells {
    enum class As : uint8_t { None, Ints, Reals, Texts } as = As::None;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<const char*> texts;
    // Integers not yet widened into `ints`: the batch's rows of a plain
    // 32-bit vector, or a constant; comparisons with a constant read them
    // as they are.
    const uint8_t* raw32 = nullptr;
    bool constant = false;
    int64_t value = 0;
};

// Makes `ints` hold the batch's integers.
void Widen(Cells& c, int n) {
    if (c.raw32) {
        for (int i = 0; i < n; ++i) {
            int32_t x;
            std::memcpy(&x, c.raw32 + size_t(i) * 4, 4);
            c.ints[i] = x;
        }
        c.raw32 = nullptr;
    } else if (c.constant) {
        std::fill(c.ints.begin(), c.ints.begin() + n, c.value);
        c.constant = false;
    }
}

template <class T>
bool CopyFixed(const void* base, int first, int n, T* out, int width) {
    const auto* p = static_cast<const uint8_t*>(base) + size_t(first) * width;
    if (width == 4) {
        for (int i = 0; i < n; ++i) {
            if constexpr (std::is_floating_point_v<T>) {
                float f;
                std::memcpy(&f, p + size_t(i) * 4, 4);
                out[i] = T(f);
            } else {
                int32_t x;
                std::memcpy(&x, p + size_t(i) * 4, 4);
                out[i] = T(x);
            }
        }
    } else {
        std::memcpy(out, p, size_t(n) * 8);
    }
    return true;
}

// The cells no fixed-width vector holds, one getter call each: false at the
// first that does not read as type t.
template <class T, class Value>
bool CopyByGetter(Column col, ItemType t, int first, int n, T* out, Value value) {
    for (int i = 0; i < n; ++i) {
        Item item;
        item.col = col;
        if (col.seq->getter(first + i, &item) != t) return false;
        out[i] = value(item);
    }
    return true;
}

// Reads rows first .. first + n - 1 of col, of view type t, into cells.
bool ReadCells(Column col, ItemType t, int first, int n, Cells& cells) {
    Sequence* seq = col.seq;
    if (!seq || first < 0 || n > seq->count - first) return false;
    Getter fixed = FixedGetterOf(seq);
    switch (t) {
    case ItemType::Int:
    case ItemType::Wide: {
        cells.as = Cells::As::Ints;
        int64_t* out = cells.ints.data();
        if (t == ItemType::Int && fixed == FixedKinds[Get_i32].getter) {
            cells.raw32 = Rep<FixedData>(seq)->bytes + size_t(first) * 4;
            return true;
        }
        if (t == ItemType::Wide && fixed == FixedKinds[Get_i64].getter)
            return CopyFixed(Rep<FixedData>(seq)->bytes, first, n, out, 8);
        return CopyByGetter(col, t, first, n, out,
                            [t](const Item& item) { return t == ItemType::Int ? item.i : item.w; });
    }
    case ItemType::Float:
    case ItemType::Double: {
        cells.as = Cells::As::Reals;
        double* out = cells.reals.data();
        if (t == ItemType::Float && fixed == FixedKinds[Get_f32].getter)
            return CopyFixed(Rep<FixedData>(seq)->bytes, first, n, out, 4);
        if (t == ItemType::Double && fixed == FixedKinds[Get_f64].getter)
            return CopyFixed(Rep<FixedData>(seq)->bytes, first, n, out, 8);
        return CopyByGetter(col, t, first, n, out,
                            [t](const Item& item) { return t == ItemType::Float ? double(item.f) : item.d; });
    }
    case ItemType::String: {
        cells.as = Cells::As::Texts;
        return CopyByGetter(col, t, first, n, cells.texts.data(),
                            [](const Item& item) { return item.s; });
    }
    default: return false;
    }
}

template <FilterCmp Op>
inline bool Holds(int c) {
    switch (Op) {
    case FilterCmp::Eq: return c == 0;
    case FilterCmp::Ne: return c != 0;
    case FilterCmp::Lt: return c == -1;
    case FilterCmp::Le: return c == -1 || c == 0;
    case FilterCmp::Gt: return c == 1;
    case FilterCmp::Ge: return c == 1 || c == 0;
    }
    return false;
}

template <FilterCmp Op>
inline bool HoldsInts(int64_t a, int64_t b) {
    switch (Op) {
    case FilterCmp::Eq: return a == b;
    case FilterCmp::Ne: return a != b;
    case FilterCmp::Lt: return a < b;
    case FilterCmp::Le: return a <= b;
    case FilterCmp::Gt: return a > b;
    case FilterCmp::Ge: return a >= b;
    }
    return false;
}

template <FilterCmp Op>
void CompareCells(const Cells& a, const Cells& b, int n, uint8_t* out) {
    using As = Cells::As;
    if (a.as == As::Ints && b.as == As::Ints) {
        const int64_t *x = a.ints.data(), *y = b.ints.data();
        for (int i = 0; i < n; ++i) out[i] = HoldsInts<Op>(x[i], y[i]);
    } else if (a.as == As::Reals && b.as == As::Reals) {
        for (int i = 0; i < n; ++i) out[i] = Holds<Op>(CompareRealReal(a.reals[i], b.reals[i]));
    } else if (a.as == As::Ints && b.as == As::Reals) {
        for (int i = 0; i < n; ++i) out[i] = Holds<Op>(CompareIntReal(a.ints[i], b.reals[i]));
    } else if (a.as == As::Reals && b.as == As::Ints) {
        for (int i = 0; i < n; ++i) {
            int c = CompareIntReal(b.ints[i], a.reals[i]);
            out[i] = Holds<Op>(c == 2 ? 2 : -c);
        }
    } else {
        for (int i = 0; i < n; ++i) out[i] = Holds<Op>(CompareTexts(a.texts[i], b.texts[i]));
    }
}

// A plain 32-bit column against an integer constant, the commonest filter.
template <FilterCmp Op>
void CompareRawWith(const uint8_t* raw, int64_t k, int n, uint8_t* out) {
    for (int i = 0; i < n; ++i) {
        int32_t x;
        std::memcpy(&x, raw + size_t(i) * 4, 4);
        out[i] = HoldsInts<Op>(x, k);
    }
}

void CompareRaw(FilterCmp op, const uint8_t* raw, int64_t k, int n, uint8_t* out) {
    using Fn = void (*)(const uint8_t*, int64_t, int, uint8_t*);
    static constexpr Fn fns[] = {CompareRawWith<FilterCmp::Eq>, CompareRawWith<FilterCmp::Ne>,
                                 CompareRawWith<FilterCmp::Lt>, CompareRawWith<FilterCmp::Le>,
                                 CompareRawWith<FilterCmp::Gt>, CompareRawWith<FilterCmp::Ge>};
    fns[int(op)](raw, k, n, out);
}

using CompareFn = void (*)(const Cells&, const Cells&, int, uint8_t*);
constexpr CompareFn Comparers[] = {CompareCells<FilterCmp::Eq>, CompareCells<FilterCmp::Ne>,
                                   CompareCells<FilterCmp::Lt>, CompareCells<FilterCmp::Le>,
                                   CompareCells<FilterCmp::Gt>, CompareCells<FilterCmp::Ge>};

bool Numeric(Cells::As as) { return as == Cells::As::Ints || as == Cells::As::Reals; }

struct TextLess {
    bool operator()(const std::string& x, const std::string& y) const {
        return std::strcmp(x.c_str(), y.c_str()) < 0;
    }
    bool operator()(const std::string& x, const char* y) const { return std::strcmp(x.c_str(), y) < 0; }
};

// The state of one run: the cells of every operand for the current batch
// and a mask per node.
class FilterRun {
public:
    FilterRun(View* v, const FilterPlan& plan, std::vector<int>& lastRead)
        : v_(v), plan_(plan), lastRead_(lastRead), cells_(plan.values.size()),
          loaded_(plan.values.size()), masks_(plan.nodes.size() * 2, std::vector<uint8_t>(BatchRows)),
          ints_(plan.nodes.size()), texts_(plan.nodes.size()) {
        for (Cells& c : cells_) {
            c.ints.resize(BatchRows);
            c.reals.resize(BatchRows);
            c.texts.resize(BatchRows);
        }
        for (size_t k = 0; k < plan.nodes.size(); ++k) {  // sorted sets for the members
            ints_[k] = plan.nodes[k].ints;
            std::sort(ints_[k].begin(), ints_[k].end());
            texts_[k] = plan.nodes[k].texts;
            std::sort(texts_[k].begin(), texts_[k].end(), TextLess());
        }
    }

    FilterOutcome Batch(int first, int n, std::vector<int32_t>& rows) {
        first_ = first;
        n_ = n;
        std::fill(loaded_.begin(), loaded_.end(), false);
        const uint8_t* result = Eval(plan_.root, all_.data());
        if (outcome_ != FilterOutcome::Done) return outcome_;
        unsigned any = 0;  // a sparse filter skips most batches here
        for (int i = 0; i < n; ++i) any |= result[i];
        if (!any) return FilterOutcome::Done;
        size_t base = rows.size();
        rows.resize(base + size_t(n));
        int32_t* out = rows.data() + base;
        size_t k = 0;
        for (int i = 0; i < n; ++i) {  // without a branch: matches may be dense
            out[k] = first + i;
            k += result[i];
        }
        rows.resize(base + k);
        return FilterOutcome::Done;
    }

private:
    Cells& Load(int k, const uint8_t* reach) {
        Cells& c = cells_[k];
        for (int i = n_ - 1; i >= 0; --i)
            if (reach[i]) {
                lastRead_[k] = std::max(lastRead_[k], first_ + i);
                break;
            }
        if (loaded_[k]) return c;
        loaded_[k] = true;
        c.raw32 = nullptr;
        c.constant = false;
        const FilterValue& val = plan_.values[k];
        switch (val.kind) {
        case FilterValue::Kind::Column:
            if (val.column < 0 || val.column >= ViewWidth(v_) ||
                !ReadCells(ViewCol(v_, val.column), ViewType(v_, val.column), first_, n_, c))
                outcome_ = FilterOutcome::ReadFailed;
            break;
        case FilterValue::Kind::RowNumber:
            c.as = Cells::As::Ints;
            for (int i = 0; i < n_; ++i) c.ints[i] = first_ + i;
            break;
        case FilterValue::Kind::Int:
            c.as = Cells::As::Ints;
            c.constant = true;
            c.value = val.i;
            break;
        case FilterValue::Kind::Real:
            c.as = Cells::As::Reals;
            std::fill(c.reals.begin(), c.reals.begin() + n_, val.d);
            break;
        case FilterValue::Kind::Text:
            c.as = Cells::As::Texts;
            std::fill(c.texts.begin(), c.texts.begin() + n_, val.s.c_str());
            break;
        }
        return c;
    }

    // The mask of node k over the batch; `reach` marks the rows at which
    // row-by-row evaluation would get to this node.
    const uint8_t* Eval(int k, const uint8_t* reach) {
        const FilterNode& node = plan_.nodes[k];
        uint8_t* out = masks_[2 * k].data();
        uint8_t* inner = masks_[2 * k + 1].data();
        int n = n_;
        switch (node.kind) {
        case FilterNode::Kind::Compare: {
            Cells& a = Load(node.a, reach);
            Cells& b = Load(node.b, reach);
            if (outcome_ != FilterOutcome::Done) return out;
            if (a.raw32 && b.constant && !a.constant) {
                CompareRaw(node.op, a.raw32, b.value, n, out);
                return out;
            }
            Widen(a, n);
            Widen(b, n);
            bool texts = a.as == Cells::As::Texts && b.as == Cells::As::Texts;
            if (!texts && !(Numeric(a.as) && Numeric(b.as))) {
                outcome_ = FilterOutcome::Unsupported;
                return out;
            }
            Comparers[int(node.op)](a, b, n, out);
            return out;
        }
        case FilterNode::Kind::Member: {
            Cells& a = Load(node.a, reach);
            if (outcome_ != FilterOutcome::Done) return out;
            Widen(a, n);
            if (a.as == Cells::As::Ints) {
                const auto& set = ints_[k];
                for (int i = 0; i < n; ++i)
                    out[i] = std::binary_search(set.begin(), set.end(), a.ints[i]) != node.negate;
            } else if (a.as == Cells::As::Texts) {
                const auto& set = texts_[k];
                for (int i = 0; i < n; ++i) {
                    auto it = std::lower_bound(set.begin(), set.end(), a.texts[i], TextLess());
                    bool found = it != set.end() && std::strcmp(it->c_str(), a.texts[i]) == 0;
                    out[i] = found != node.negate;
                }
            } else {
                outcome_ = FilterOutcome::Unsupported;
            }
            return out;
        }
        case FilterNode::Kind::Truth: {
            Cells& a = Load(node.a, reach);
            if (outcome_ != FilterOutcome::Done) return out;
            Widen(a, n);
            if (a.as != Cells::As::Ints) {
                outcome_ = FilterOutcome::Unsupported;
                return out;
            }
            for (int i = 0; i < n; ++i) out[i] = a.ints[i] != 0;
            return out;
        }
        case FilterNode::Kind::Not: {
            const uint8_t* x = Eval(node.a, reach);
            for (int i = 0; i < n; ++i) out[i] = !x[i];
            return out;
        }
        case FilterNode::Kind::And:
        case FilterNode::Kind::Or: {
            bool isAnd = node.kind == FilterNode::Kind::And;
            const uint8_t* x = Eval(node.a, reach);
            // The right side is reached where the left did not decide.
            for (int i = 0; i < n; ++i) inner[i] = reach[i] & (isAnd ? x[i] : !x[i]);
            const uint8_t* y = Eval(node.b, inner);
            if (isAnd)
                for (int i = 0; i < n; ++i) out[i] = x[i] & y[i];
            else
                for (int i = 0; i < n; ++i) out[i] = x[i] | y[i];
            return out;
        }
        }
        return out;
    }

    View* v_;
    const FilterPlan& plan_;
    std::vector<int>& lastRead_;
    std::vector<Cells> cells_;
    std::vector<bool> loaded_;
    std::vector<std::vector<uint8_t>> masks_;  // two per node: its result and its right side's reach
    std::vector<std::vector<int64_t>> ints_;
    std::vector<std::vector<std::string>> texts_;
    std::vector<uint8_t> all_ = std::vector<uint8_t>(BatchRows, 1);
    FilterOutcome outcome_ = FilterOutcome::Done;
    int first_ = 0, n_ = 0;
};

}  // namespace

int CompareRealReal(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return 2;
    return a < b ? -1 : a > b ? 1 : 0;
}

// As the expression language compares an integer with a real: as reals
// when the integer converts exactly or the real has a fraction, otherwise
// as integers, the real truncated.  2^63 truncates to the most negative
// integer there, as the conversion instruction gives it; kept, so that
// results agree with the interpreter's own.
int CompareIntReal(int64_t l, double d) {
    if (std::isnan(d)) return 2;
    constexpr double Top = 9223372036854775808.0;  // 2^63
    double dl = double(l);
    bool exact = dl < Top && int64_t(dl) == l;
    double whole;
    if (exact || std::modf(d, &whole) != 0.0) return dl < d ? -1 : dl > d ? 1 : 0;
    if (d < -Top) return 1;
    if (d > Top) return -1;
    int64_t t = d == Top ? INT64_MIN : int64_t(d);
    return l < t ? -1 : l > t ? 1 : 0;
}

int CompareTexts(const char* a, const char* b) {
    int c = std::strcmp(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

FilterOutcome RunFilter(View* v, const FilterPlan& plan, std::vector<int32_t>& rows,
                        std::vector<int>& lastRead) {
    rows.clear();
    lastRead.assign(plan.values.size(), -1);
    if (plan.nodes.empty()) return FilterOutcome::Unsupported;
    FilterRun run(v, plan, lastRead);
    int total = ViewSize(v);
    for (int first = 0; first < total; first += BatchRows) {
        // Strings a getter makes for this batch live until the next one.
        ReleasePool* saved = PoolEnter();
        FilterOutcome o = run.Batch(first, std::min(BatchRows, total - first), rows);
        PoolLeave(saved);
        if (o != FilterOutcome::Done) return o;
    }
    return FilterOutcome::Done;
}

}  // namespace tavrel
