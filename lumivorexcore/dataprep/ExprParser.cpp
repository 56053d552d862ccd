/*
 * Turns expression text into a tree by recursive descent, one method per level of precedence: or,
 * and, not, comparison, sum, product, sign, method call, single value. Where unquoted values are
 * allowed, a stretch is first read as an expression and, if that does not fit, taken as plain
 * text; memo() keeps those second readings from multiplying. Nesting is limited while reading and
 * the height of the finished tree is checked afterwards. Inside, errors are thrown as ExprFailure
 * so that a reading can be dropped cheaply, and the public entry point converts the one that
 * remains.
 */
#include "lumivorexcore/dataprep/ExprParser.h"

#include "lumivorexcore/dataprep/ExprLexer.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <optional>

namespace lumivorexcore {

namespace {

using Tok = ExprToken::Kind;

bool is_comparison(const ExprToken& t)
{
    return t.kind == Tok::Op && (t.text == QLatin1String("==") || t.text == QLatin1String("!=") ||
                                 t.text == QLatin1String("<") || t.text == QLatin1String("<=") ||
                                 t.text == QLatin1String(">") || t.text == QLatin1String(">="));
}

bool is_word(const ExprToken& t, const char* w) { return t.kind == Tok::Ident && t.text == QLatin1String(w); }

// Must accept the same characters as the lexer's blanks, because unquoted text is measured here
// and reading then goes on in the lexer.
bool is_blank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c == QChar(0x00A0);
}

// Names a token for error messages. A quoted text shows its value, with the escapes already
// resolved.
QString describe(const ExprToken& t)
{
    switch (t.kind) {
    case Tok::End: return QStringLiteral("the end of the text");
    case Tok::String: return QStringLiteral("the quoted text '%1'").arg(t.text);
    case Tok::Column: return QStringLiteral("col[%1]").arg(t.text);
    default: return QStringLiteral("'%1'").arg(t.text);
    }
}

// Where an unquoted value may stop.
enum class Ctx { Operand, List, Args };

// Nesting deeper than this is refused rather than risking the stack.
constexpr int MAX_NESTING = 256;
// Levels of a tree deeper than this are refused too: operators in a row
// (a + b + c ...) nest their nodes, and the compilers of filters and
// formulas walk the tree recursively.
constexpr int MAX_TREE_HEIGHT = 4000;

// The parts of the grammar whose readings are remembered (see Parser::memo).
enum class Rule { Or, Additive, Value };

// Reads one text once: the counters and the remembered readings all belong to that text and are
// not reset.
class Parser {
public:
    Parser(const QString& text, const ExprParseOptions& o) : _lex(text, o.columns), _opt(o)
    {
        // Has to come before the first token is read, as it changes how the lexer cuts the text.
        _lex.set_placeholders(o.placeholders);
    }

    const ExprLexer& lexer() const { return _lex; }

    ExprNodePtr parse()
    {
        if (_lex.skip_blanks() >= _lex.text().size())
            _lex.fail(QStringLiteral("the expression is empty"), 0);
        ExprNodePtr n = parse_or();
        // The grammar stops at the first token it cannot use, so anything left over, such as a
        // second value, is an error here.
        const ExprToken t = _lex.peek();
        if (t.kind != Tok::End)
            unexpected(t, QStringLiteral("'and', 'or' or the end of the text"));
        check_height(n.get());
        return n;
    }

private:
    [[noreturn]] void unexpected(const ExprToken& t, const QString& expected)
    {
        if (t.kind == Tok::RParen && _depth == 0)
            _lex.fail(QStringLiteral("')' has no matching '('"), t.pos);
        _lex.fail(QStringLiteral("expected %1, found %2").arg(expected, describe(t)), t.pos);
    }

    static ExprNodePtr make(ExprNode::Kind k, int pos, int end, const QString& text = {},
                            std::vector<ExprNodePtr> args = {})
    {
        auto n = std::make_shared<ExprNode>();
        n->kind = k;
        n->pos = pos;
        n->end = end;
        n->text = text;
        n->args = std::move(args);
        return n;
    }

    static ExprNodePtr binary(const QString& op, ExprNodePtr l, ExprNodePtr r)
    {
        // Taken before the operands are moved into the node, since both pointers are empty after
        // that.
        const int pos = l->pos, end = r->end;
        return make(ExprNode::Kind::Binary, pos, end, op, {std::move(l), std::move(r)});
    }

    // Counts the nesting of groups, lists, calls and prefix operators.
    struct Nest {
        // If the limit is passed here the destructor does not run and _nesting stays raised. That
        // does no harm, since too_deep() ends the whole parse.
        explicit Nest(Parser* p, int pos) : _p(p)
        {
            if (++_p->_nesting > MAX_NESTING)
                _p->too_deep(pos);
            _p->_peak = std::max(_p->_peak, _p->_nesting);
        }
        // Runs while an exception unwinds as well, so _nesting is right again after a dropped
        // reading. _depth has no such guard and is restored by hand.
        ~Nest() { --_p->_nesting; }
        Parser* _p;
    };

    // Ends the whole parse: no other reading of the text is tried.
    [[noreturn]] void too_deep(int pos)
    {
        // Set before the throw, because the handlers in memo() and read_value() look at it to
        // decide whether to pass the failure on.
        _too_deep = true;
        _lex.fail(QStringLiteral("the expression nests too deeply"), pos);
    }

    // A remembered reading: the node and where it ended, or the error.
    struct Reading {
        ExprNodePtr node;
        int end = 0;
        std::optional<ExprFailure> error;
        int peak = 0; // deepest nesting reached, counted from where it started
    };

    // Reads with `parse` from the current position, or replays what an
    // earlier read of the same rule from the same place gave. Unquoted values
    // make the parser try one reading and fall back to another; without this,
    // nested values read again inside each retried reading take time
    // exponential in their depth. A reading depends only on where it starts,
    // the open parentheses and `ctx`; the nesting it adds is kept so that a
    // replay from deeper down still stops at the limit.
    template <class F>
    ExprNodePtr memo(Rule rule, Ctx ctx, F parse)
    {
        if (!_opt.bare_values)
            return parse(); // nothing is read twice
        const int start = _lex.pos();
        // Start, open parentheses, rule and context each have their own bits, so two different
        // situations cannot share a key. For start 5, depth 1, Rule::Value and Ctx::Args the low
        // part is 256 + 32 + 2 = 290 beside 5 in the upper half. The nesting limit keeps the depth
        // far below its 24 bits.
        const quint64 key = (quint64(uint(start)) << 32) | (quint64(uint(_depth)) << 8) |
                            (quint64(rule) << 4) | quint64(ctx);
        const int depth = _depth;
        const auto known = _memo.constFind(key);
        if (known != _memo.constEnd()) {
            // `peak` is relative to where the reading started. One that added 10 levels at nesting
            // 3 is fine there, but replayed at nesting 250 it would reach 260 and is refused, just
            // as a fresh reading would be.
            if (_nesting + known->peak > MAX_NESTING)
                too_deep(start);
            _peak = std::max(_peak, _nesting + known->peak);
            // The position is not moved for a replayed error; the handler that falls back to
            // unquoted text sets it itself.
            if (known->error)
                throw *known->error;
            _lex.set_pos(known->end);
            return known->node;
        }
        // The peak is measured afresh for this reading and merged back into the outer one below,
        // so that an enclosing reading also remembers the depth reached inside it.
        const int outer_peak = _peak;
        _peak = _nesting;
        Reading r;
        try {
            r.node = parse();
            r.end = _lex.pos();
        } catch (const ExprFailure& e) {
            // Not remembered, because this failure depends on how deep the reading began and ends
            // the parse anyway.
            if (_too_deep)
                throw;
            r.error = e;
        }
        r.peak = _peak - _nesting;
        _peak = std::max(outer_peak, _peak);
        _memo.insert(key, r);
        if (r.error) {
            _depth = depth; // a group left open by the failed reading
            throw *r.error;
        }
        return r.node;
    }

    ExprNodePtr parse_or()
    {
        return memo(Rule::Or, Ctx::Operand, [this] { return read_or(); });
    }

    // Also the level at which parentheses count as nesting: a group calls parse_or() and has no
    // Nest of its own.
    ExprNodePtr read_or()
    {
        Nest nest(this, _lex.pos());
        ExprNodePtr l = parse_and();
        while (is_word(_lex.peek(), "or")) {
            _lex.next();
            // Runs grow to the left: "a or b or c" becomes (a or b) or c. check_height() and
            // run_operands() rely on that shape.
            l = binary(QStringLiteral("or"), l, parse_and());
        }
        return l;
    }

    ExprNodePtr parse_and()
    {
        ExprNodePtr l = parse_not();
        while (is_word(_lex.peek(), "and")) {
            _lex.next();
            l = binary(QStringLiteral("and"), l, parse_not());
        }
        return l;
    }

    // Binds looser than a comparison, so "not col[A] == 1" negates the whole comparison, and
    // tighter than "and".
    ExprNodePtr parse_not()
    {
        const ExprToken t = _lex.peek();
        if (is_word(t, "not")) {
            Nest nest(this, t.pos);
            _lex.next();
            ExprNodePtr operand = parse_not();
            // Read before the pointer is moved into the argument list.
            const int end = operand->end;
            return make(ExprNode::Kind::Unary, t.pos, end, QStringLiteral("not"), {std::move(operand)});
        }
        return parse_comparison();
    }

    ExprNodePtr parse_comparison()
    {
        ExprNodePtr l = parse_additive();
        const ExprToken op = _lex.peek();
        if (!is_comparison(op))
            return l;
        _lex.next();
        // Only the right side may be unquoted text, as in col[City] == New York. The left side is
        // always read as an expression.
        ExprNodePtr r = parse_value(Ctx::Operand);
        const ExprToken after = _lex.peek();
        // Without this check, "1 < col[A] < 5" would fail with a general message about a missing
        // "and" or "or".
        if (is_comparison(after))
            _lex.fail(QStringLiteral("comparisons cannot be chained; join them with 'and'"), after.pos);
        return binary(op.text, l, r);
    }

    ExprNodePtr parse_additive()
    {
        return memo(Rule::Additive, Ctx::Operand, [this] { return read_additive(); });
    }

    // Groups from the left, so 10 - 4 - 3 is (10 - 4) - 3. Products are read one level below and
    // so bind tighter.
    ExprNodePtr read_additive()
    {
        ExprNodePtr l = parse_mult();
        for (;;) {
            const ExprToken t = _lex.peek();
            if (t.kind != Tok::Op || (t.text != QLatin1String("+") && t.text != QLatin1String("-")))
                return l;
            _lex.next();
            l = binary(t.text, l, parse_mult());
        }
    }

    ExprNodePtr parse_mult()
    {
        ExprNodePtr l = parse_unary();
        for (;;) {
            const ExprToken t = _lex.peek();
            if (t.kind != Tok::Op || (t.text != QLatin1String("*") && t.text != QLatin1String("/")))
                return l;
            _lex.next();
            l = binary(t.text, l, parse_unary());
        }
    }

    // The operand is read with its method calls, so the minus in -col[A].NAME() applies to the
    // result of the call.
    ExprNodePtr parse_unary()
    {
        const ExprToken t = _lex.peek();
        if (t.kind == Tok::Op && (t.text == QLatin1String("-") || t.text == QLatin1String("+"))) {
            Nest nest(this, t.pos);
            _lex.next();
            ExprNodePtr operand = parse_unary();
            if (t.text == QLatin1String("+"))
                return operand;
            // "-5" becomes one Number with int_value -5 and num_value -5.0, not a Unary node
            // around 5. The node is copied since nodes are shared as const and the operand may
            // also be held by a remembered reading.
            if (operand->kind == ExprNode::Kind::Number) {
                // A negative number is a value of its own.
                auto n = std::make_shared<ExprNode>(*operand);
                n->pos = t.pos;
                n->text = _lex.text().mid(t.pos, operand->end - t.pos);
                if (n->is_int && n->int_value != std::numeric_limits<int64_t>::min())
                    n->int_value = -n->int_value;
                n->num_value = -n->num_value;
                // The lexer gives 9223372036854775808 as uint64, so "-9223372036854775808" arrives
                // here and becomes an int64 after all. With ...809 is_int stays false and the
                // already negated num_value is the value.
                if (n->is_uint) {
                    // -2^63 is int64's least; below it, only a float holds it.
                    n->is_uint = false;
                    n->is_int = n->uint_value == uint64_t(1) << 63;
                    n->int_value = std::numeric_limits<int64_t>::min();
                }
                return n;
            }
            const int end = operand->end;
            return make(ExprNode::Kind::Unary, t.pos, end, QStringLiteral("-"), {std::move(operand)});
        }
        return parse_postfix();
    }

    ExprNodePtr parse_postfix()
    {
        ExprNodePtr n = parse_primary();
        // Each call wraps the node before it: col[A].f().g() is a Method "g" whose args[0] is the
        // Method "f", whose args[0] is the column.
        while (_lex.peek().kind == Tok::Dot) {
            _lex.next();
            const ExprToken name = _lex.next();
            if (name.kind != Tok::Ident)
                unexpected(name, QStringLiteral("a function name after '.'"));
            // Looks at the raw text, not the next token, so a blank between the name and "(" is
            // refused.
            if (name.end >= _lex.text().size() || _lex.text()[name.end] != QLatin1Char('('))
                _lex.fail(QStringLiteral("expected '(' right after '%1'").arg(name.text), name.end);
            _lex.next(); // (
            // The receiver goes in first; parse_args() appends behind it.
            std::vector<ExprNodePtr> args{n};
            const int end = parse_args(&args);
            const int pos = n->pos;
            n = make(ExprNode::Kind::Method, pos, end, name.text, std::move(args));
        }
        return n;
    }

    // After "(": the arguments up to and with ")"; returns the end.
    int parse_args(std::vector<ExprNodePtr>* args)
    {
        Nest nest(this, _lex.pos());
        // Only an empty pair of parentheses may lack a value. After a comma another argument has
        // to follow, so "f(1,)" fails.
        if (_lex.peek().kind == Tok::RParen)
            return _lex.next().end;
        for (;;) {
            // With condition_args an argument can be a whole condition such as col[A] > 1.
            // Otherwise it is a single value, which with bare values on may be unquoted text up to
            // "," or ")".
            args->push_back(_opt.condition_args ? parse_or() : parse_value(Ctx::Args));
            const ExprToken t = _lex.next();
            if (t.kind == Tok::RParen)
                return t.end;
            if (t.kind != Tok::Comma)
                unexpected(t, QStringLiteral("',' or ')'"));
        }
    }

    ExprNodePtr parse_primary()
    {
        const ExprToken t = _lex.next();
        switch (t.kind) {
        case Tok::Number: {
            auto n = std::make_shared<ExprNode>();
            n->kind = ExprNode::Kind::Number;
            n->pos = t.pos;
            n->end = t.end;
            n->text = t.text;
            n->is_int = t.is_int;
            n->int_value = t.int_value;
            n->is_uint = t.is_uint;
            n->uint_value = t.uint_value;
            n->num_value = t.num_value;
            return n;
        }
        case Tok::String: return make(ExprNode::Kind::Text, t.pos, t.end, t.text);
        case Tok::Column: return make(ExprNode::Kind::Column, t.pos, t.end, t.text);
        case Tok::LParen: {
            // While a group is open, ")" ends unquoted text; is_terminator() and bare_end() read
            // this count. A failure before the matching decrement leaves it raised, and whoever
            // catches the failure puts it back.
            ++_depth;
            ExprNodePtr inner = parse_or();
            const ExprToken close = _lex.next();
            if (close.kind != Tok::RParen)
                unexpected(close, QStringLiteral("')' to close the '(' at column %1").arg(column_of(t.pos)));
            --_depth;
            // The group leaves no node of its own, so pos and end of the result do not include the
            // parentheses.
            return inner;
        }
        case Tok::LBracket: {
            Nest nest(this, t.pos);
            std::vector<ExprNodePtr> items;
            // An empty list is allowed and gives a List node without items.
            if (_lex.peek().kind == Tok::RBracket)
                return make(ExprNode::Kind::List, t.pos, _lex.next().end, {}, {});
            for (;;) {
                items.push_back(parse_value(Ctx::List));
                const ExprToken s = _lex.next();
                if (s.kind == Tok::RBracket)
                    return make(ExprNode::Kind::List, t.pos, s.end, {}, std::move(items));
                if (s.kind != Tok::Comma)
                    unexpected(s, QStringLiteral("',' or ']' in the list"));
            }
        }
        case Tok::Ident: {
            if (t.text == QLatin1String("True") || t.text == QLatin1String("False")) {
                auto n = make(ExprNode::Kind::Bool, t.pos, t.end, t.text);
                // Writing through the cast is fine because make() has just created the node as a
                // non-const object and nobody else holds it yet.
                std::const_pointer_cast<ExprNode>(n)->bool_value = t.text == QLatin1String("True");
                return n;
            }
            if (t.text == QLatin1String("BLANK"))
                return make(ExprNode::Kind::Blank, t.pos, t.end, t.text);
            if (_opt.placeholders && t.text.size() > 6 && t.text.startsWith(QLatin1String("___")) &&
                t.text.endsWith(QLatin1String("___"))) {
                // Strips three marks from each side. For "___a____" that leaves "a_", since the
                // lexer put the extra underscore into the token.
                auto n = make(ExprNode::Kind::Blank, t.pos, t.end, t.text.mid(3, t.text.size() - 6));
                std::const_pointer_cast<ExprNode>(n)->placeholder = true;
                return n;
            }
            if (t.text == QLatin1String("and") || t.text == QLatin1String("or"))
                _lex.fail(QStringLiteral("expected a value or a condition before '%1'").arg(t.text), t.pos);
            // A name counts as a call only with "(" directly after it; "NAME (1)" goes on to the
            // error below.
            if (_opt.calls && t.end < _lex.text().size() && _lex.text()[t.end] == QLatin1Char('(')) {
                _lex.next(); // (
                std::vector<ExprNodePtr> args;
                const int end = parse_args(&args);
                return make(ExprNode::Kind::Call, t.pos, end, t.text, std::move(args));
            }
            // With bare values on this is often not the final word: read_value() catches it and
            // takes the stretch as unquoted text, which is how a plain word like Paris becomes a
            // value.
            _lex.fail(QStringLiteral("'%1' is not a column reference or a value; write columns as col[Name] "
                                     "and put text values in quotes")
                          .arg(t.text),
                      t.pos);
        }
        case Tok::End: _lex.fail(QStringLiteral("expected a value at the end of the text"), t.pos);
        default: break;
        }
        unexpected(t, QStringLiteral("a value"));
    }

    // Refuses a tree deeper than MAX_TREE_HEIGHT, walking it without
    // recursion.
    void check_height(const ExprNode* root) const
    {
        // The stack is explicit because the tree may be thousands of levels deep at this point: a
        // long row of operators nests nodes without raising _nesting.
        std::vector<std::pair<const ExprNode*, int>> todo{{root, 1}};
        while (!todo.empty()) {
            const auto [n, height] = todo.back();
            todo.pop_back();
            if (height > MAX_TREE_HEIGHT)
                _lex.fail(QStringLiteral("the expression nests too deeply: more than %1 operations inside one "
                                         "another")
                              .arg(MAX_TREE_HEIGHT),
                          n->pos);
            // The compilers join a run of "and" or of "or" in one pass.
            const bool joined = n->kind == ExprNode::Kind::Binary &&
                                (n->text == QLatin1String("and") || n->text == QLatin1String("or"));
            for (std::size_t i = 0; i < n->args.size(); ++i) {
                const ExprNode* a = n->args[i].get();
                // Runs extend only through the left operand. In "a and b and c" both "and" nodes
                // count as height 1 and the operands as 2, while in "a + b + c" the nodes are at 1
                // and 2 and the innermost operands at 3.
                const bool same_run = joined && i == 0 && a->kind == ExprNode::Kind::Binary && a->text == n->text;
                todo.emplace_back(a, same_run ? height : height + 1);
            }
        }
    }

    int column_of(int pos) const
    {
        const int nl = _lex.text().lastIndexOf(QLatin1Char('\n'), pos - 1);
        return pos - nl;
    }

    // Tells whether the token after an expression shows that the value really ended there. ")"
    // counts in a plain operand only while a group is open, and "," only inside lists and argument
    // lists.
    bool is_terminator(const ExprToken& t, Ctx ctx) const
    {
        switch (t.kind) {
        case Tok::End: return true;
        case Tok::Ident: return t.text == QLatin1String("and") || t.text == QLatin1String("or");
        case Tok::RParen: return ctx == Ctx::Args || (ctx == Ctx::Operand && _depth > 0);
        case Tok::RBracket: return ctx == Ctx::List;
        case Tok::Comma: return ctx == Ctx::List || ctx == Ctx::Args;
        default: return false;
        }
    }

    // A value: an expression, or with bare values on, unquoted text.
    ExprNodePtr parse_value(Ctx ctx)
    {
        if (!_opt.bare_values)
            return parse_additive();
        // The context is part of the key because the same text can end at a different place: a
        // comma ends a list item but belongs to the unquoted text of a plain operand.
        return memo(Rule::Value, ctx, [this, ctx] { return read_value(ctx); });
    }

    // An expression that fits wins over text: "10-4" stays a subtraction. "12 Main St" reads as 12
    // followed by a name, so the whole stretch becomes the text "12 Main St".
    ExprNodePtr read_value(Ctx ctx)
    {
        const QString& s = _lex.text();
        const int start = _lex.skip_blanks();
        // Quotes, lists, groups, column references and signs start an
        // expression, never unquoted text.
        static const QString syntax = QStringLiteral("'\"[(),]=<>!+-*/");
        const bool may_be_bare =
            start < s.size() && !syntax.contains(s[start]) && s.midRef(start, 4) != QLatin1String("col[");
        std::optional<ExprFailure> error;
        ExprNodePtr parsed;
        int parsed_end = start;
        const int depth = _depth;
        try {
            parsed = parse_additive();
            parsed_end = _lex.pos();
            // Kept inside the try because the lexer can fail on this token too. In "50% off" the
            // number reads well, then "%" is no token, and the failure leads to the unquoted
            // reading.
            const ExprToken t = _lex.peek();
            // Only a name or a number after the expression hints at unquoted text. For another
            // token the expression is returned and the caller reports what it found in its place.
            if (is_terminator(t, ctx) || !may_be_bare || (t.kind != Tok::Ident && t.kind != Tok::Number))
                return parsed;
        } catch (const ExprFailure& e) {
            if (!may_be_bare || _too_deep)
                throw;
            error = e;
            _depth = depth; // a group left open by the failed attempt
        }
        // Needs the restored _depth, since an open group decides whether ")" ends the text.
        const int stop = bare_end(start, ctx);
        QString value = s.mid(start, stop - start);
        // Blanks can be left before a comma, a bracket or the end of the text; they are not part
        // of the value.
        while (!value.isEmpty() && is_blank(value.back()))
            value.chop(1);
        // An error at or past the end of that text means an unfinished
        // expression ("5 +"), not text.
        if (value.isEmpty() || value.contains(QLatin1String("col[")) || (error && error->pos >= stop)) {
            if (error)
                throw *error;
            _lex.set_pos(parsed_end);
            return parsed;
        }
        // The failed or partial reading left the lexer elsewhere, so the position is set to just
        // after the text.
        _lex.set_pos(start + value.size());
        auto n = make(ExprNode::Kind::Text, start, start + value.size(), value);
        std::const_pointer_cast<ExprNode>(n)->bare = true;
        return n;
    }

    // Where unquoted text that starts at `start` ends.
    int bare_end(int start, Ctx ctx) const
    {
        const QString& s = _lex.text();
        int i = start;
        while (i < s.size()) {
            const QChar c = s[i];
            if (is_blank(c)) {
                int j = i;
                while (j < s.size() && is_blank(s[j]))
                    ++j;
                // The words stop the text only when whole and after a blank. "Portland" and "x
                // android" pass, while "Paris or col[A] == 1" stops after "Paris". The returned
                // place is the start of the blanks, so the word itself is left for the parser to
                // read as an operator.
                for (const QLatin1String w : {QLatin1String("and"), QLatin1String("or")}) {
                    const int after = j + w.size();
                    if (s.midRef(j, w.size()) == w &&
                        (after == s.size() || is_blank(s[after]) || s[after] == QLatin1Char('(')))
                        return i;
                }
                i = j;
                continue;
            }
            if ((ctx == Ctx::List && (c == QLatin1Char(',') || c == QLatin1Char(']'))) ||
                (ctx == Ctx::Args && (c == QLatin1Char(',') || c == QLatin1Char(')'))) ||
                (ctx == Ctx::Operand && _depth > 0 && c == QLatin1Char(')')))
                return i;
            ++i;
        }
        return i;
    }

    ExprLexer _lex;
    ExprParseOptions _opt;
    int _depth = 0;   // open parentheses
    int _nesting = 0; // see Nest
    int _peak = 0;    // deepest _nesting since the innermost memo() began
    // Once set it stays set, so each handler on the way out passes the failure on.
    bool _too_deep = false;
    // Keys hold positions in this parser's text, so the entries mean nothing for another text.
    QHash<quint64, Reading> _memo;
};

} // namespace

ExprNodePtr ExprParser::parse(const QString& text, const ExprParseOptions& options)
{
    // Declared outside the try so that its lexer, with the table of line starts, is still there
    // for the handler.
    Parser p(text, options);
    try {
        return p.parse();
    } catch (const ExprFailure& f) {
        throw p.lexer().error(f);
    }
}

// Flattens a run of one operator, walking down the left side without recursion. For "a and b and
// c" it collects c, b and then a, and reverses them. A group on the right, as in "a and (b and
// c)", stays one operand, and a node that is not Binary comes back alone. The pointers belong to
// the tree, which has to outlive them.
std::vector<const ExprNode*> ExprParser::run_operands(const ExprNode* n)
{
    std::vector<const ExprNode*> out;
    const ExprNode* left = n;
    for (; left->kind == ExprNode::Kind::Binary && left->text == n->text; left = left->args[0].get())
        out.push_back(left->args[1].get());
    out.push_back(left);
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace lumivorexcore
