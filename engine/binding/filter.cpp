// Recognising loop conditions the engine can evaluate by itself.
//
// A condition is taken natively only when every part of it is of a form
// whose value, row by row, the expression engine would compute the same way
// without raising an error: comparisons of a column (or "#") with a number,
// a text or another column, string equality and list membership, joined by
// &&, || and ! and grouped by parentheses.  Anything else - other operators,
// substitutions, numbers the engine cannot hold, texts that might look like
// numbers to a numeric comparison, a name that is not a single column -
// leaves the condition to the expression engine.  Constants are classified
// by the interpreter's own number parser, so "010", "0x1f", " 7 " and big
// integers are taken exactly as an expression takes them.
#include "engine/binding/filter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "engine/core/meta.h"
#include "engine/ops/filter.h"

namespace tavrel {

namespace {

// How an operand takes part in a comparison.
enum class Form {
    IntCells,   // Int or Wide column, or "#"
    RealCells,  // Float or Double column
    TextCells,  // String column
    IntConst,
    RealConst,
    TextConst,  // a text that is no number
    Other,      // a constant whose comparisons are left to the expression engine
};

struct Operand {
    Form form;
    int value;         // index into the plan's values
    bool literal;      // written as a bare number (its text is as written)
    std::string text;  // the constant's text
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The type name of an object's internal form, or "".
const char* TypeName(Tcl_Obj* obj) { return obj->typePtr ? obj->typePtr->name : ""; }

// The text of an integer exactly as the interpreter would print it, so that
// string equality with an integer cell is integer equality.
bool CanonicalInteger(const std::string& text, int64_t* out) {
    if (text.empty() || text.size() > 20) return false;
    char* end;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", v);
    if (text != buf) return false;
    *out = v;
    return true;
}

class Parser {
public:
    Parser(View* view, const std::string& array, const char* text, int len)
        : view_(view), meta_(ViewMeta(view)), array_(array), p_(text), end_(text + len) {}

    bool Parse(FilterPlan& plan) {
        plan_ = &plan;
        int root = Or();
        Skip();
        if (root < 0 || p_ != end_) return false;
        plan.root = root;
        return true;
    }

private:
    void Skip() {
        while (p_ < end_ && IsSpace(*p_)) ++p_;
    }
    bool At(const char* token) {
        Skip();
        size_t n = std::strlen(token);
        return size_t(end_ - p_) >= n && std::memcmp(p_, token, n) == 0;
    }
    bool Accept(const char* token) {
        if (!At(token)) return false;
        p_ += std::strlen(token);
        return true;
    }
    // A word operator: not followed by a character that would extend it.
    bool AcceptWord(const char* word) {
        if (!At(word)) return false;
        size_t n = std::strlen(word);
        if (p_ + n < end_ && IsWordChar(p_[n])) return false;
        p_ += n;
        return true;
    }

    int Node(FilterNode node) {
        plan_->nodes.push_back(std::move(node));
        return int(plan_->nodes.size()) - 1;
    }
    static FilterNode Make(FilterNode::Kind kind, int a, int b = -1) {
        FilterNode n{};
        n.kind = kind;
        n.a = a;
        n.b = b;
        return n;
    }
    int Value(FilterValue v) {
        plan_->values.push_back(std::move(v));
        return int(plan_->values.size()) - 1;
    }

    // Operands read by next joined left to right by op into kind nodes.
    int Chain(int (Parser::*next)(), const char* op, FilterNode::Kind kind) {
        int left = (this->*next)();
        while (left >= 0 && Accept(op)) {
            int right = (this->*next)();
            if (right < 0) return -1;
            left = Node(Make(kind, left, right));
        }
        return left;
    }
    int Or() { return Chain(&Parser::And, "||", FilterNode::Kind::Or); }
    int And() { return Chain(&Parser::Term, "&&", FilterNode::Kind::And); }

    // "!" and a primary, or a parenthesised condition, as both Term and
    // Primary begin: true when the text starts with one, its node (or -1 for
    // a form not taken) in *node.
    bool NotOrGroup(int* node) {
        Skip();
        if (At("!") && !At("!=")) {
            ++p_;
            int inner = Primary();
            *node = inner < 0 ? -1 : Node(Make(FilterNode::Kind::Not, inner));
            return true;
        }
        if (Accept("(")) {
            int inner = Or();
            *node = inner < 0 || !Accept(")") ? -1 : inner;
            return true;
        }
        return false;
    }

    // !term, (condition), a bare integer column, or a comparison of two
    // operands.  What may follow a term is checked by the callers: only
    // &&, ||, ")" or the end, so that "!$(a) == 1" or "($(a)) < 2" (where !
    // and the parentheses bind differently) are not taken.
    int Term() {
        int node;
        if (NotOrGroup(&node)) return node;
        Operand a;
        if (!ParseOperand(a)) return -1;
        static const struct {
            const char* token;
            FilterCmp op;
        } ops[] = {{"==", FilterCmp::Eq}, {"!=", FilterCmp::Ne}, {"<=", FilterCmp::Le},
                   {">=", FilterCmp::Ge}, {"<", FilterCmp::Lt},  {">", FilterCmp::Gt}};
        for (const auto& o : ops)
            if (Accept(o.token)) {
                Operand b;
                return ParseOperand(b) ? Compare(o.op, a, b) : -1;
            }
        static const struct {
            const char* word;
            bool member, negate;
        } words[] = {{"eq", false, false}, {"ne", false, true}, {"in", true, false}, {"ni", true, true}};
        for (const auto& w : words)
            if (AcceptWord(w.word)) {
                Operand b;
                if (!ParseOperand(b)) return -1;
                return w.member ? Member(a, b, w.negate) : Equal(a, b, w.negate);
            }
        return a.form == Form::IntCells ? Node(Make(FilterNode::Kind::Truth, a.value)) : -1;
    }

    // After "!": a parenthesised condition, another "!", or a bare integer
    // column (! binds tighter than any comparison).
    int Primary() {
        int node;
        if (NotOrGroup(&node)) return node;
        Operand a;
        if (!ParseOperand(a) || a.form != Form::IntCells) return -1;
        return Node(Make(FilterNode::Kind::Truth, a.value));
    }

    static bool Cells(Form f) { return f == Form::IntCells || f == Form::RealCells || f == Form::TextCells; }
    static bool Number(Form f) {
        return f == Form::IntCells || f == Form::RealCells || f == Form::IntConst || f == Form::RealConst;
    }

    // ==, !=, <, <=, >, >=: numerically when both sides are numbers, by
    // bytes when one is a text that is no number and the other a text
    // column.  A text column against a number or another text column is
    // left alone: whether a cell looks like a number decides there.
    int Compare(FilterCmp op, const Operand& a, const Operand& b) {
        if (!Cells(a.form) && Cells(b.form)) {  // the column first: "4242 < $(k)" is "$(k) > 4242"
            static const FilterCmp mirror[] = {FilterCmp::Eq, FilterCmp::Ne, FilterCmp::Gt,
                                               FilterCmp::Ge, FilterCmp::Lt, FilterCmp::Le};
            return Compare(mirror[int(op)], b, a);
        }
        if (!Cells(a.form)) return -1;
        bool numeric = Number(a.form) && Number(b.form);
        bool texts = (a.form == Form::TextCells && b.form == Form::TextConst) ||
                     (a.form == Form::TextConst && b.form == Form::TextCells);
        if (!numeric && !texts) return -1;
        FilterNode n = Make(FilterNode::Kind::Compare, a.value, b.value);
        n.op = op;
        return Node(std::move(n));
    }

    // eq and ne compare the string forms: an integer cell's form is its
    // canonical decimal text.
    int Equal(const Operand& a, const Operand& b, bool negate) {
        const Operand* cell = Cells(a.form) ? &a : &b;
        const Operand* other = cell == &a ? &b : &a;
        if (!Cells(cell->form)) return -1;
        if (cell->form == Form::TextCells) {
            bool textConst = !Cells(other->form) && !other->literal;
            if (other->form != Form::TextCells && !textConst) return -1;
            FilterNode n = Make(FilterNode::Kind::Compare, cell->value, other->value);
            n.op = negate ? FilterCmp::Ne : FilterCmp::Eq;
            if (textConst) n.b = TextValue(other->text);
            return Node(std::move(n));
        }
        if (cell->form != Form::IntCells) return -1;
        if (other->form == Form::IntCells) {
            FilterNode n = Make(FilterNode::Kind::Compare, cell->value, other->value);
            n.op = negate ? FilterCmp::Ne : FilterCmp::Eq;
            return Node(std::move(n));
        }
        if (Cells(other->form) || other->literal) return -1;
        FilterNode n = Make(FilterNode::Kind::Member, cell->value);
        n.negate = negate;
        int64_t v;
        if (CanonicalInteger(other->text, &v)) n.ints.push_back(v);
        return Node(std::move(n));
    }

    // in and ni: string equality with any element of a constant list.
    int Member(const Operand& a, const Operand& b, bool negate) {
        if ((a.form != Form::TextCells && a.form != Form::IntCells) || Cells(b.form) || b.literal) return -1;
        Tcl_Obj* list = Tcl_NewStringObj(b.text.data(), int(b.text.size()));
        Tcl_IncrRefCount(list);
        int n;
        Tcl_Obj** elems;
        bool ok = Tcl_ListObjGetElements(nullptr, list, &n, &elems) == TCL_OK;
        FilterNode node = Make(FilterNode::Kind::Member, a.value);
        node.negate = negate;
        for (int i = 0; ok && i < n; ++i) {
            int len;
            const char* s = Tcl_GetStringFromObj(elems[i], &len);
            if (a.form == Form::TextCells) {
                if (int(std::strlen(s)) != len) continue;  // a NUL inside: equal to no cell
                node.texts.emplace_back(s, size_t(len));
            } else {
                int64_t v;
                if (CanonicalInteger(std::string(s, size_t(len)), &v)) node.ints.push_back(v);
            }
        }
        Tcl_DecrRefCount(list);
        return ok ? Node(std::move(node)) : -1;
    }

    int TextValue(const std::string& s) {
        FilterValue v{};
        v.kind = FilterValue::Kind::Text;
        v.s = s;
        return Value(std::move(v));
    }

    // Gives the constant text its form as the expression engine sees it.
    bool Constant(const std::string& text, bool literal, Operand& out) {
        out.text = text;
        out.literal = literal;
        if (text.find('\0') != std::string::npos) return false;
        Tcl_Obj* obj = Tcl_NewStringObj(text.data(), int(text.size()));
        Tcl_IncrRefCount(obj);
        FilterValue v{};
        Tcl_WideInt w;
        double d;
        // The 64-bit getter also takes (and wraps) integers up to 2^64 - 1.
        bool isInt = Tcl_GetWideIntFromObj(nullptr, obj, &w) == TCL_OK;
        bool big = std::strcmp(TypeName(obj), "bignum") == 0;
        if (isInt && !big) {
            out.form = Form::IntConst;
            v.kind = FilterValue::Kind::Int;
            v.i = w;
        } else if (Tcl_GetDoubleFromObj(nullptr, obj, &d) == TCL_OK &&
                   std::strcmp(TypeName(obj), "double") == 0) {
            out.form = Form::RealConst;
            v.kind = FilterValue::Kind::Real;
            v.d = d;
        } else if (big || std::strcmp(TypeName(obj), "double") == 0) {
            out.form = Form::Other;  // NaN or an integer beyond 64 bits
        } else {
            out.form = Form::TextConst;
            v.kind = FilterValue::Kind::Text;
            v.s = text;
        }
        Tcl_DecrRefCount(obj);
        if (literal && out.form != Form::IntConst && out.form != Form::RealConst) return false;
        out.value = out.form == Form::Other ? -1 : Value(std::move(v));
        return true;
    }

    bool Negate(Operand& o) {
        if (o.form == Form::IntConst) {
            FilterValue& v = plan_->values[o.value];
            if (v.i == INT64_MIN) return false;
            v.i = -v.i;
        } else if (o.form == Form::RealConst) {
            plan_->values[o.value].d = -plan_->values[o.value].d;
        } else {
            return false;
        }
        o.text = "-" + o.text;
        return true;
    }

    bool ParseOperand(Operand& out) {
        Skip();
        if (p_ >= end_) return false;
        char c = *p_;
        if (c == '$') return Variable(out);
        if (c == '"' || c == '{') {
            std::string text;
            if (!(c == '"' ? Quoted(text) : Braced(text))) return false;
            return Constant(text, false, out);
        }
        if (c == '-' || c == '+') {  // a sign before a number
            ++p_;
            Skip();
            if (p_ >= end_ || !(std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '.')) return false;
            if (!NumberLiteral(out)) return false;
            return c == '+' || Negate(out);
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return NumberLiteral(out);
        return false;
    }

    bool NumberLiteral(Operand& out) {
        const char* start = p_;
        while (p_ < end_ && (IsWordChar(*p_) || *p_ == '.')) {
            bool exponent = (*p_ == 'e' || *p_ == 'E') && p_ + 1 < end_ && (p_[1] == '+' || p_[1] == '-');
            bool hex = end_ - start > 1 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X');
            p_ += exponent && !hex ? 2 : 1;
        }
        return Constant(std::string(start, p_), true, out);
    }

    bool Quoted(std::string& text) {
        const char* start = ++p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '$' || *p_ == '[' || *p_ == '\\') return false;
            ++p_;
        }
        if (p_ >= end_) return false;
        text.assign(start, p_);
        ++p_;
        return true;
    }

    bool Braced(std::string& text) {
        const char* start = ++p_;
        int depth = 1;
        for (; p_ < end_; ++p_) {
            if (*p_ == '\\') return false;
            if (*p_ == '{') ++depth;
            if (*p_ == '}' && --depth == 0) break;
        }
        if (p_ >= end_) return false;
        text.assign(start, p_);
        ++p_;
        return true;
    }

    // $array(name): the loop's array and an element naming one column of
    // the view (or "#"), written without substitutions.
    bool Variable(Operand& out) {
        ++p_;
        if (size_t(end_ - p_) < array_.size() || std::memcmp(p_, array_.data(), array_.size()) != 0)
            return false;
        p_ += array_.size();
        if (p_ >= end_ || *p_ != '(') return false;
        const char* start = ++p_;
        while (p_ < end_ && *p_ != ')') {
            if (*p_ == '$' || *p_ == '[' || *p_ == '\\' || *p_ == '(') return false;
            ++p_;
        }
        if (p_ >= end_) return false;
        std::string name(start, p_);
        ++p_;
        out.literal = false;
        if (name == "#") {
            out.form = Form::IntCells;
            out.value = ColumnValue(-1);
            return true;
        }
        int found = -1;
        for (int c = 0; c < ViewWidth(view_); ++c) {
            const char* cname = MetaName(meta_, c);
            if (cname && name == cname) {
                if (found >= 0) return false;  // two columns share the element
                found = c;
            }
        }
        if (found < 0) return false;  // the expression engine reports it, or finds an element set before
        switch (ViewType(view_, found)) {
        case ItemType::Int:
        case ItemType::Wide: out.form = Form::IntCells; break;
        case ItemType::Float:
        case ItemType::Double: out.form = Form::RealCells; break;
        case ItemType::String: out.form = Form::TextCells; break;
        default: return false;
        }
        out.value = ColumnValue(found);
        return true;
    }

    // One value per column however often the condition names it, so that
    // its last read row is tracked once.
    int ColumnValue(int column) {
        for (size_t k = 0; k < plan_->values.size(); ++k) {
            const FilterValue& v = plan_->values[k];
            if ((column < 0 && v.kind == FilterValue::Kind::RowNumber) ||
                (column >= 0 && v.kind == FilterValue::Kind::Column && v.column == column))
                return int(k);
        }
        FilterValue v{};
        v.kind = column < 0 ? FilterValue::Kind::RowNumber : FilterValue::Kind::Column;
        v.column = column;
        return Value(std::move(v));
    }

    View* view_;
    View* meta_;
    const std::string& array_;
    const char* p_;
    const char* end_;
    FilterPlan* plan_ = nullptr;
};

// The array name as it can be written after "$" without braces.
bool PlainArrayName(const char* name, int len) {
    for (int i = 0; i < len; ++i)
        if (!IsWordChar(name[i])) return false;
    return true;
}

}  // namespace

NativeFilter FilterNatively(View* view, Tcl_Obj* arrayName, Tcl_Obj* condition, std::vector<int32_t>& picked,
                            FilterDeliver deliver, void* ctx) {
    int nameLen, len;
    const char* name = Tcl_GetStringFromObj(arrayName, &nameLen);
    if (!PlainArrayName(name, nameLen)) return NativeFilter::NotHandled;
    const char* text = Tcl_GetStringFromObj(condition, &len);
    std::string array(name, size_t(nameLen));
    FilterPlan plan;
    Parser parser(view, array, text, len);
    if (!parser.Parse(plan)) return NativeFilter::NotHandled;
    std::vector<int> lastRead;
    if (RunFilter(view, plan, picked, lastRead) != FilterOutcome::Done) {
        picked.clear();
        return NativeFilter::NotHandled;
    }
    for (size_t k = 0; k < plan.values.size(); ++k) {
        const FilterValue& v = plan.values[k];
        bool cells = v.kind == FilterValue::Kind::Column || v.kind == FilterValue::Kind::RowNumber;
        if (cells && lastRead[k] >= 0 &&
            !deliver(ctx, v.kind == FilterValue::Kind::RowNumber ? -1 : v.column, lastRead[k]))
            return NativeFilter::Failed;
    }
    return NativeFilter::Done;
}

namespace {

// True when evaluating the words gives an empty result (and leaves the
// interpreter result as it was).
bool EmptyResult(Tcl_Interp* interp, std::initializer_list<const char*> words, Tcl_Obj* last = nullptr) {
    std::vector<Tcl_Obj*> objv;
    for (const char* w : words) objv.push_back(Tcl_NewStringObj(w, -1));
    if (last) objv.push_back(last);
    for (Tcl_Obj* o : objv) Tcl_IncrRefCount(o);
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    bool empty = Tcl_EvalObjv(interp, int(objv.size()), objv.data(), 0) == TCL_OK &&
                 Tcl_GetCharLength(Tcl_GetObjResult(interp)) == 0;
    Tcl_RestoreInterpState(interp, saved);
    for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
    return empty;
}

// The command word names the built-in command of that name.
bool BuiltIn(Tcl_Interp* interp, const std::string& name) {
    Tcl_Obj* word = Tcl_NewStringObj(name.data(), int(name.size()));
    Tcl_IncrRefCount(word);
    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Obj* objv[] = {Tcl_NewStringObj("namespace", -1), Tcl_NewStringObj("origin", -1), word};
    for (Tcl_Obj* o : objv) Tcl_IncrRefCount(o);
    bool ok = Tcl_EvalObjv(interp, 3, objv, 0) == TCL_OK &&
              std::strcmp(Tcl_GetString(Tcl_GetObjResult(interp)), ("::" + name).c_str()) == 0;
    Tcl_RestoreInterpState(interp, saved);
    for (Tcl_Obj* o : objv) Tcl_DecrRefCount(o);
    Tcl_DecrRefCount(word);
    std::string qualified = "::" + name;
    return ok && EmptyResult(interp, {"info", "procs", qualified.c_str()});
}

bool NoTraces(Tcl_Interp* interp, const std::string& name) {
    Tcl_Obj* n = Tcl_NewStringObj(name.data(), int(name.size()));
    Tcl_IncrRefCount(n);
    bool none = EmptyResult(interp, {"trace", "info", "variable"}, n);
    Tcl_DecrRefCount(n);
    return none;
}

int ColumnNamed(View* view, const std::string& name) {
    if (name == "#") return -1;
    int found = -2;
    for (int c = 0; c < ViewWidth(view); ++c) {
        const char* cname = MetaName(ViewMeta(view), c);
        if (cname && name == cname) {
            if (found != -2) return -3;
            found = c;
        }
    }
    return found;
}

}  // namespace

bool StoredReads(Tcl_Interp* interp, View* view, Tcl_Obj* arrayName, Tcl_Obj* body, StoredBody& out) {
    std::vector<int>& columns = out.columns;
    columns.clear();
    out.words.clear();
    int len, nameLen;
    const char* text = Tcl_GetStringFromObj(body, &len);
    const char* array = Tcl_GetStringFromObj(arrayName, &nameLen);
    std::string arrayText(array, size_t(nameLen));
    Tcl_Parse parse;
    if (Tcl_ParseCommand(nullptr, text, len, 0, &parse) != TCL_OK) return false;
    bool ok = parse.numWords >= 2 && parse.commentSize == 0;
    const char* rest = parse.commandStart + parse.commandSize;
    for (const char* p = rest; ok && p < text + len; ++p)
        ok = IsSpace(*p) || *p == ';';
    std::string& command = out.name;
    std::string& target = out.target;
    command.clear();
    target.clear();
    Tcl_Token* tok = parse.tokenPtr;
    for (int w = 0; ok && w < parse.numWords; ++w) {
        Tcl_Token* word = tok;
        tok += 1 + word->numComponents;
        std::string literal;
        if (word->type == TCL_TOKEN_SIMPLE_WORD) literal.assign(word[1].start, size_t(word[1].size));
        if (w == 0 || w == 1) {  // the command and the variable it writes: literal words
            ok = word->type == TCL_TOKEN_SIMPLE_WORD && word[1].type == TCL_TOKEN_TEXT;
            (w == 0 ? command : target) = literal;
            continue;
        }
        std::vector<StoredBody::Part>& parts = out.words.emplace_back();
        for (int i = 1; ok && i <= word->numComponents;) {
            Tcl_Token* part = word + i;
            if (part->type == TCL_TOKEN_TEXT || part->type == TCL_TOKEN_BS) {
                if (parts.empty() || parts.back().column != StoredBody::Part::kLiteral)
                    parts.push_back({StoredBody::Part::kLiteral, {}});
                if (part->type == TCL_TOKEN_TEXT) {
                    parts.back().text.append(part->start, size_t(part->size));
                } else {
                    char utf[TCL_UTF_MAX + 1];
                    int used = Tcl_UtfBackslash(part->start, nullptr, utf);
                    parts.back().text.append(utf, size_t(used));
                }
                ++i;
                continue;
            }
            // $array(element): the name and the element each one text token.
            ok = part->type == TCL_TOKEN_VARIABLE && part->numComponents == 2 &&
                 part[1].type == TCL_TOKEN_TEXT && part[2].type == TCL_TOKEN_TEXT &&
                 std::string(part[1].start, size_t(part[1].size)) == arrayText;
            if (ok) {
                int c = ColumnNamed(view, std::string(part[2].start, size_t(part[2].size)));
                ok = c >= -1;
                if (ok) {
                    columns.push_back(c);
                    parts.push_back({c, {}});
                }
            }
            i += 1 + part->numComponents;
        }
    }
    int words = parse.numWords;
    Tcl_FreeParse(&parse);
    if (!ok || columns.empty()) return false;
    static const std::pair<const char*, StoredBody::Command> commands[] = {
        {"incr", StoredBody::Command::Incr},
        {"set", StoredBody::Command::Set},
        {"append", StoredBody::Command::Append},
        {"lappend", StoredBody::Command::Lappend},
    };
    bool shape = (command == "incr" && words <= 3) || (command == "set" && words == 3) ||
                 command == "append" || command == "lappend";
    for (const auto& [name, kind] : commands)
        if (command == name) out.command = kind;
    for (char c : target) shape = shape && (IsWordChar(c) || c == ':');
    if (!shape || target.empty() || target == arrayText) return false;
    std::sort(columns.begin(), columns.end(), [](int a, int b) { return (a < 0 ? INT32_MAX : a) < (b < 0 ? INT32_MAX : b); });
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    if (!BuiltIn(interp, command) || !NoTraces(interp, target) || !NoTraces(interp, arrayText) ||
        !NoElementAlias(interp, target))
        return false;
    for (int c : columns) {
        const char* cname = c < 0 ? "#" : MetaName(ViewMeta(view), c);
        if (!NoTraces(interp, arrayText + "(" + cname + ")")) return false;
    }
    return true;
}

}  // namespace tavrel
