// Structure descriptions and meta views: parsing and formatting of the
// description string ("a,b:I,c[d,e:D]") and description list forms.
#pragma once

#include <string>
#include <vector>

#include "engine/core/sequence.h"

namespace tavrel {

// Structures nest one recursion per level; deeper nesting than any real
// structure has is rejected rather than allowed to exhaust the stack.
constexpr int MaxStructureDepth = 1000;

// Parses a description string from *pos up to end; advances *pos by the
// characters used.  Never reads past end.
View* ParseDescription(const char** pos, const char* end);
// Parses a whole description; null when text is left over or malformed.
View* ParseWholeDescription(const char* text, size_t len);
void FormatDescription(View* meta, std::string& out);
void FormatStructure(View* meta, std::string& out);
View* ColumnMeta(const char* name);
// A meta view from collected names, one type letter per column and subview
// meta views, held in plain in-memory columns.
View* BuildMeta(const std::vector<std::string>& names, const std::string& types,
                const std::vector<View*>& subs);

// Convenience readers over a meta view's rows.
const char* MetaName(View* meta, int row);
char MetaTypeLetter(View* meta, int row);
View* MetaSubview(View* meta, int row);
// Structural equality of two meta views: same column count, same type
// letters, compatible subview structures; names are not compared.
bool MetasCompatible(View* m1, View* m2);

}  // namespace tavrel
