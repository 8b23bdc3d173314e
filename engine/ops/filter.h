// Scan-and-compare filters: a small plan of comparisons over the columns of
// a view, combined with and/or/not, evaluated in batches of typed cells
// straight into the row map of the matching rows.
//
// The comparisons follow the rules of the scripting language's expressions
// for the operand kinds they accept: numbers compare numerically (integers
// against reals exactly, as its own comparison does), texts compare by
// their bytes.  Which forms a plan may hold is decided by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/sequence.h"

namespace tavrel {

enum class FilterCmp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// An operand: a column of the view (read as its view type says: Int and
// Wide as integers, Float and Double as reals, String as texts), the row
// number, or a constant.
struct FilterValue {
    enum class Kind : uint8_t { Column, RowNumber, Int, Real, Text } kind;
    int column;  // Column: the view column
    int64_t i;   // Int
    double d;    // Real
    std::string s;  // Text
};

struct FilterNode {
    enum class Kind : uint8_t { Compare, Member, Truth, And, Or, Not } kind;
    FilterCmp op;  // Compare
    int a, b;      // Compare: value indices; Member, Truth: value a; And, Or: nodes a, b; Not: node a
    bool negate;   // Member: true for "not among"
    std::vector<int64_t> ints;       // Member of an integer operand
    std::vector<std::string> texts;  // Member of a text operand
};

struct FilterPlan {
    std::vector<FilterValue> values;
    std::vector<FilterNode> nodes;
    int root;
};

enum class FilterOutcome { Done, ReadFailed, Unsupported };

// Evaluates the plan over every row of v.  Done: `rows` holds the matching
// rows in order and lastRead[k] the last row at which value k would be read
// when the plan is evaluated row by row with and/or short-circuiting (-1
// when never).  ReadFailed: a cell failed to read or read as another type;
// Unsupported: the plan pairs operand kinds it cannot compare.
FilterOutcome RunFilter(View* v, const FilterPlan& plan, std::vector<int32_t>& rows,
                        std::vector<int>& lastRead);

// Three-way comparisons as the scripting language's expressions make them;
// 2 stands for unordered (a NaN).
int CompareIntReal(int64_t l, double d);
int CompareRealReal(double a, double b);
int CompareTexts(const char* a, const char* b);

}  // namespace tavrel
