#include "lumivorexcore/dataprep/FilterCompiler.h"

#include "lumivorexcore/dataprep/ExprParser.h"
#include "lumivorexcore/dataprep/SqlParams.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/frame/FrameValue.h"

#include <QMap>
#include <optional>

namespace lumivorexcore {

namespace {

using K = ExprNode::Kind;

// The kind of value an expression gives. Cond is a true/false value that is
// never missing (the result of a comparison).
enum class T { Int, Float, Bool, Cond, Text, Cat, Date, Dur, Blank, List };

QString noun(T t)
{
    switch (t) {
    case T::Int:
    case T::Float: return QStringLiteral("numbers");
    case T::Bool:
    case T::Cond: return QStringLiteral("True/False values");
    case T::Text: return QStringLiteral("text");
    case T::Cat: return QStringLiteral("categories");
    case T::Date: return QStringLiteral("dates and times");
    case T::Dur: return QStringLiteral("durations");
    case T::Blank: return QStringLiteral("BLANK");
    case T::List: return QStringLiteral("a list");
    }
    return {};
}

T type_of_dtype(const QString& dt)
{
    if (dtype::is_integer(dt))
        return T::Int;
    if (dtype::is_float(dt))
        return T::Float;
    if (dt == dtype::BOOL)
        return T::Bool;
    if (dt == dtype::CATEGORY)
        return T::Cat;
    if (dt.startsWith(QLatin1String("datetime64")))
        return T::Date;
    if (dt.startsWith(QLatin1String("timedelta64")))
        return T::Dur;
    return T::Text;
}

bool is_num(T t) { return t == T::Int || t == T::Float; }
bool is_bool(T t) { return t == T::Bool || t == T::Cond; }
bool is_literal(const ExprNode* n)
{
    return n->kind == K::Number || n->kind == K::Text || n->kind == K::Bool || n->kind == K::Blank;
}
bool is_ordering(const QString& op) { return op != QLatin1String("==") && op != QLatin1String("!="); }

// A compiled expression. Literal values are bound only when used, so that a
// value that can never match adds no parameter.
struct Val {
    QString sql;
    // Of a condition, the same for a WHERE clause alone, where a missing
    // result keeps no row, as false does: comparisons without the COALESCE
    // that makes them false, which lets the engine test them as it scans.
    // Empty where it is `sql`.
    QString where;
    T type = T::Blank;
    const ExprNode* node = nullptr;
    // Of an Int, what numpy takes it for: uint64 (a column of that type or
    // a literal past int64), or signed (a column of a signed type or a
    // negative literal); a literal of 0 to 2^63-1 is neither and takes
    // the other side's type.
    bool u64 = false;
    bool signed_int = false;
};

// numpy has no integer type for both uint64 and a signed type: it works
// such a pair out in float64.
bool as_floats(const Val& a, const Val& b)
{
    return a.type == T::Int && b.type == T::Int && ((a.u64 && b.signed_int) || (a.signed_int && b.u64));
}

// A text compared with dates: read as TO_DATETIME and the change of type
// read it ('02/29/2020', '29/02/2020', '4 Mar 2021', a zone or offset as
// the instant in UTC...), as pandas compares texts with dates; else as the
// engine casts it (a date past pandas' range).
std::optional<int64_t> parse_timestamp(const QString& text)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(
        QStringLiteral("SELECT epoch_us(COALESCE(%1, TRY_CAST($1 AS TIMESTAMP)))").arg(text_to_datetime_sql(QStringLiteral("$1"))),
        &q, {text});
    if (r.error)
        return std::nullopt;
    const CellValue v = q.value(0, 0);
    if (const int64_t* us = std::get_if<int64_t>(&v))
        return *us;
    return std::nullopt;
}

class Compiler {
public:
    Compiler(const QString& src, const DataFrame& df, const QString& alias) : _src(src), _df(df), _alias(alias) {}

    FilterSql run(const ExprNodePtr& root)
    {
        Val v = compile(root.get());
        // A side bound before its comparison turned out never to hold
        // (col[a] + 1 == 'x') leaves its values unused.
        const QString cond = condition(v);
        auto [sql, params] = used_params(v.where.isEmpty() ? cond : v.where, _params);
        FilterSql out;
        out.condition = std::move(sql);
        out.params = std::move(params);
        return out;
    }

private:
    QString src(const ExprNode* n) const { return _src.mid(n->pos, n->end - n->pos).simplified(); }

    QString bind(const CellValue& v)
    {
        _params.push_back(v);
        return QStringLiteral("$%1").arg(_params.size());
    }

    // The SQL of a value, binding a literal on first use.
    QString sql(Val& v)
    {
        if (v.sql.isEmpty() && v.node) {
            if (v.node->kind == K::Number)
                v.sql = v.node->is_int    ? bind(v.node->int_value)
                        : v.node->is_uint ? bind(v.node->uint_value)
                                          : bind(v.node->num_value);
            else if (v.node->kind == K::Text)
                v.sql = bind(v.node->text);
        }
        return v.sql;
    }

    // The text a literal stands for when it meets a category.
    static QString literal_text(const ExprNode* n) { return n->text; }

    QString describe(const Val& v) const
    {
        switch (v.node->kind) {
        case K::Column: return QStringLiteral("column '%1' (%2)").arg(v.node->text, noun(v.type));
        case K::Number: return QStringLiteral("the number %1").arg(v.node->text);
        case K::Text: return QStringLiteral("the text '%1'").arg(v.node->text);
        case K::Bool: return v.node->text;
        case K::Blank: return QStringLiteral("BLANK");
        default: return QStringLiteral("'%1' (%2)").arg(src(v.node), noun(v.type));
        }
    }

    QString condition(Val& v)
    {
        if (v.type == T::Cond)
            return v.sql;
        if (v.type == T::Bool)
            return QStringLiteral("COALESCE(%1, false)").arg(sql(v));
        throw UserError(QStringLiteral("'%1' is not a condition: compare it with a value, as in col[Age] > 30")
                            .arg(src(v.node)));
    }

    Val compile(const ExprNode* n)
    {
        Val v;
        v.node = n;
        switch (n->kind) {
        case K::Number:
            v.type = n->is_int || n->is_uint ? T::Int : T::Float;
            v.u64 = n->is_uint;
            v.signed_int = n->is_int && n->int_value < 0;
            return v;
        case K::Text: v.type = T::Text; return v;
        case K::Bool:
            v.type = T::Bool;
            v.sql = n->bool_value ? QStringLiteral("true") : QStringLiteral("false");
            return v;
        case K::Blank:
            v.type = T::Blank;
            v.sql = QStringLiteral("NULL");
            return v;
        case K::List: v.type = T::List; return v;
        case K::Column: {
            const int c = _df.column_index(n->text);
            if (c < 0)
                throw UserError(QStringLiteral("Column '%1' not found").arg(n->text));
            const QString dt = _df.dtype(c);
            v.type = type_of_dtype(dt);
            v.u64 = dt == QLatin1String("uint64");
            v.signed_int = dtype::is_integer(dt) && !dt.startsWith(QLatin1String("uint"));
            v.sql = _alias + _df.column_sql(c);
            return v;
        }
        case K::Unary: return unary(n);
        case K::Binary: return binary(n);
        case K::Call:
            throw UserError(QStringLiteral("Functions cannot be used in a filter: '%1(...)'").arg(n->text));
        case K::Method: return method(n);
        }
        throw UserError(QStringLiteral("'%1' cannot be used in a filter").arg(src(n)));
    }

    Val unary(const ExprNode* n)
    {
        Val x = compile(n->args[0].get());
        Val v;
        v.node = n;
        if (n->text == QLatin1String("not")) {
            v.type = T::Cond;
            v.sql = QStringLiteral("(NOT %1)").arg(condition(x));
            return v;
        }
        if (!is_num(x.type))
            throw UserError(QStringLiteral("'-' cannot be put before %1").arg(describe(x)));
        v.type = x.type;
        v.u64 = x.u64;
        v.signed_int = x.signed_int;
        v.sql = QStringLiteral("(-CAST(%1 AS %2))").arg(sql(x), x.type == T::Int ? "HUGEINT" : "DOUBLE");
        return v;
    }

    Val binary(const ExprNode* n)
    {
        const QString& op = n->text;
        if (op == QLatin1String("and") || op == QLatin1String("or")) {
            // A run of one operator (a and b and c ...) is joined in one
            // pass: text built link by link takes time quadratic in its
            // length, and recursion a stack frame per link.
            const std::vector<const ExprNode*> links = ExprParser::run_operands(n);
            // Both sides of the first pair are compiled before either is
            // checked, as when the pairs were compiled one inside the other.
            Val first = compile(links[0]);
            QStringList parts, wheres;
            auto add = [&](Val& x) {
                parts << condition(x);
                wheres << (x.where.isEmpty() ? parts.back() : x.where);
            };
            for (std::size_t i = 1; i < links.size(); ++i) {
                Val x = compile(links[i]);
                if (i == 1)
                    add(first);
                add(x);
            }
            Val v;
            v.node = n;
            v.type = T::Cond;
            const QString joint = QLatin1Char(' ') + op.toUpper() + QLatin1Char(' ');
            v.sql = QLatin1Char('(') + parts.join(joint) + QLatin1Char(')');
            // (A row meets a run of and / or where it meets it with each
            // link's missing results taken as false.)
            if (wheres != parts)
                v.where = QLatin1Char('(') + wheres.join(joint) + QLatin1Char(')');
            return v;
        }
        if (op == QLatin1String("+") || op == QLatin1String("-") || op == QLatin1String("*") ||
            op == QLatin1String("/"))
            return arithmetic(n);
        return comparison(n);
    }

    Val arithmetic(const ExprNode* n)
    {
        const QString& op = n->text;
        Val l = compile(n->args[0].get());
        Val r = compile(n->args[1].get());
        Val v;
        v.node = n;
        if (l.type == T::Blank || r.type == T::Blank)
            throw UserError(QStringLiteral("BLANK stands for a missing value and cannot be used with '%1'").arg(op));
        auto numeric = [](T t) { return is_num(t) || is_bool(t); };
        if (numeric(l.type) && numeric(r.type)) {
            const bool both_int = l.type != T::Float && r.type != T::Float && !as_floats(l, r);
            if (op == QLatin1String("/")) {
                // pandas divides into floats: x / 0 is +-inf, 0 / 0 missing.
                const QString a = QStringLiteral("CAST(%1 AS DOUBLE)").arg(sql(l));
                const QString b = QStringLiteral("CAST(%1 AS DOUBLE)").arg(sql(r));
                v.type = T::Float;
                v.sql = QStringLiteral("(CASE WHEN %2 = 0 THEN (CASE WHEN %1 > 0 THEN 'Infinity'::DOUBLE WHEN %1 < 0 "
                                       "THEN '-Infinity'::DOUBLE END) ELSE nullif(%1 / %2, 'NaN'::DOUBLE) END)")
                            .arg(a, b);
                return v;
            }
            if (both_int) {
                // 128 bits: every uint64 value fits, and a sum, difference or
                // product of two 64-bit values cannot overflow.
                v.type = T::Int;
                v.u64 = l.u64 || r.u64;
                v.signed_int = l.signed_int || r.signed_int;
                v.sql = QStringLiteral("(CAST(%1 AS HUGEINT) %2 CAST(%3 AS HUGEINT))").arg(sql(l), op, sql(r));
            } else {
                v.type = T::Float;
                v.sql = QStringLiteral("nullif(CAST(%1 AS DOUBLE) %2 CAST(%3 AS DOUBLE), 'NaN'::DOUBLE)")
                            .arg(sql(l), op, sql(r));
            }
            return v;
        }
        if (op == QLatin1String("+") && l.type == T::Text && r.type == T::Text) {
            v.type = T::Text;
            v.sql = QStringLiteral("(%1 || %2)").arg(sql(l), sql(r));
            return v;
        }
        throw UserError(QStringLiteral("'%1' cannot be used between %2 and %3").arg(op, describe(l), describe(r)));
    }

    // The two SQL sides of a comparison of `l` with `r`, or none when values
    // of these kinds never equal each other.
    std::optional<std::pair<QString, QString>> comparable(const QString& op, Val& l, Val& r)
    {
        using P = std::pair<QString, QString>;
        if (as_floats(l, r))
            return P{QStringLiteral("CAST(%1 AS DOUBLE)").arg(sql(l)), QStringLiteral("CAST(%1 AS DOUBLE)").arg(sql(r))};
        if ((is_num(l.type) && is_num(r.type)) || (is_bool(l.type) && is_bool(r.type)) ||
            (l.type == T::Text && r.type == T::Text) || (l.type == T::Date && r.type == T::Date) ||
            (l.type == T::Dur && r.type == T::Dur))
            return P{sql(l), sql(r)};
        if (is_num(l.type) && is_bool(r.type))
            return P{sql(l), QStringLiteral("CAST(%1 AS INTEGER)").arg(sql(r))};
        if (is_bool(l.type) && is_num(r.type))
            return P{QStringLiteral("CAST(%1 AS INTEGER)").arg(sql(l)), sql(r)};
        if (l.type == T::Cat || r.type == T::Cat) {
            Val& cat = l.type == T::Cat ? l : r;
            Val& other = l.type == T::Cat ? r : l;
            QString other_sql;
            if (other.type == T::Cat || other.type == T::Text)
                other_sql = QStringLiteral("CAST(%1 AS VARCHAR)").arg(sql(other));
            else if (is_literal(other.node) && (other.node->kind == K::Number || other.node->kind == K::Bool))
                // Categories hold any values; a bare value meets them as written.
                other_sql = bind(literal_text(other.node));
            else
                return std::nullopt;
            if (is_ordering(op))
                throw UserError(QStringLiteral("%1 holds categories, which have no order: use ==, != or a list")
                                    .arg(describe(cat)));
            const QString cat_sql = QStringLiteral("CAST(%1 AS VARCHAR)").arg(sql(cat));
            return &cat == &l ? P{cat_sql, other_sql} : P{other_sql, cat_sql};
        }
        if ((l.type == T::Date && r.type == T::Text && r.node->kind == K::Text) ||
            (r.type == T::Date && l.type == T::Text && l.node->kind == K::Text)) {
            Val& date = l.type == T::Date ? l : r;
            Val& text = l.type == T::Date ? r : l;
            const std::optional<int64_t> us = parse_timestamp(text.node->text);
            if (!us) {
                if (is_ordering(op))
                    throw UserError(QStringLiteral("'%1' is not a date and time, so %2 cannot be compared with it "
                                                   "using '%3'")
                                        .arg(text.node->text, describe(date), op));
                return std::nullopt;
            }
            const QString ts = bind(duck::Timestamp{*us});
            return &date == &l ? P{sql(date), ts} : P{ts, sql(date)};
        }
        return std::nullopt;
    }

    Val comparison(const ExprNode* n)
    {
        QString op = n->text;
        Val l = compile(n->args[0].get());
        Val r = compile(n->args[1].get());
        Val v;
        v.node = n;
        v.type = T::Cond;
        const bool ordering = is_ordering(op);
        // A list goes to the right, then BLANK.
        if ((l.type == T::List && r.type != T::List) ||
            (l.type == T::Blank && r.type != T::Blank && r.type != T::List))
            std::swap(l, r);
        if (r.type == T::List) {
            if (l.type == T::List)
                throw UserError(QStringLiteral("Two lists cannot be compared: '%1'").arg(src(n)));
            if (ordering)
                throw UserError(QStringLiteral("A list can only follow == (is in) or != (is not in), not '%1'").arg(op));
            if (l.type == T::Blank)
                throw UserError(QStringLiteral("BLANK cannot be compared with a list: '%1'").arg(src(n)));
            const QString in = in_list(l, r.node, op == QLatin1String("==") ? &v.where : nullptr);
            v.sql = op == QLatin1String("==") ? in : QStringLiteral("(NOT %1)").arg(in);
            return v;
        }
        if (r.type == T::Blank) {
            if (ordering)
                throw UserError(QStringLiteral("BLANK stands for a missing value and cannot be compared using '%1': "
                                               "use == BLANK to keep missing cells or != BLANK to keep the others")
                                    .arg(op));
            const bool eq = op == QLatin1String("==");
            if (l.type == T::Blank)
                v.sql = eq ? QStringLiteral("true") : QStringLiteral("false");
            else
                v.sql = QStringLiteral("(%1 IS %2NULL)").arg(sql(l), eq ? "" : "NOT ");
            return v;
        }
        // An unquoted word against numbers is a slip (a word the user took
        // for a value of the column), not a wish for no rows (== ) or all of
        // them (!=): it is said. A quoted text keeps pandas' meaning.
        for (const auto& [num, word] : {std::pair<Val*, Val*>{&l, &r}, std::pair<Val*, Val*>{&r, &l}})
            if (is_num(num->type) && word->node->kind == K::Text && word->node->bare)
                throw UserError(QStringLiteral("'%1' is not a number, and %2 holds numbers: compare it with a "
                                               "number")
                                    .arg(word->node->text, describe(*num)));
        const auto sides = comparable(op, l, r);
        if (!sides) {
            if (ordering)
                throw UserError(QStringLiteral("%1 cannot be compared with %2 using '%3'").arg(describe(l), describe(r), op));
            // pandas: values of different kinds are never equal.
            v.sql = op == QLatin1String("==") ? QStringLiteral("false") : QStringLiteral("true");
            return v;
        }
        if (op == QLatin1String("!="))
            v.sql = QStringLiteral("COALESCE((%1 <> %2), true)").arg(sides->first, sides->second);
        else {
            v.where = QStringLiteral("(%1 %2 %3)")
                          .arg(sides->first, op == QLatin1String("==") ? QStringLiteral("=") : op, sides->second);
            v.sql = QStringLiteral("COALESCE(%1, false)").arg(v.where);
        }
        return v;
    }

    // "l is one of the list's items" as a condition, and, given `where`, its
    // form for a WHERE clause alone there.
    QString in_list(Val& l, const ExprNode* list, QString* where = nullptr)
    {
        bool with_missing = false;
        QMap<QString, QStringList> groups; // left side -> the items it meets
        QStringList order;
        for (const ExprNodePtr& item : list->args) {
            if (!is_literal(item.get()))
                throw UserError(QStringLiteral("The items of a list must be values, not '%1'").arg(src(item.get())));
            if (item->kind == K::Blank) {
                with_missing = true;
                continue;
            }
            Val iv = compile(item.get());
            const auto sides = comparable(QStringLiteral("=="), l, iv);
            if (!sides)
                continue;
            if (!groups.contains(sides->first))
                order << sides->first;
            groups[sides->first] << sides->second;
        }
        QStringList parts;
        for (const QString& left : order)
            parts << QStringLiteral("%1 IN (%2)").arg(left, groups[left].join(QStringLiteral(", ")));
        const QString any = QStringLiteral("(%1)").arg(parts.join(QStringLiteral(" OR ")));
        QString in = parts.isEmpty() ? QStringLiteral("false") : QStringLiteral("COALESCE(%1, false)").arg(any);
        QString bare = parts.isEmpty() ? in : any;
        if (with_missing) {
            in = QStringLiteral("(%1 OR %2 IS NULL)").arg(in, sql(l));
            bare = QStringLiteral("(%1 OR %2 IS NULL)").arg(bare, sql(l));
        }
        if (where && bare != in)
            *where = bare;
        return in;
    }

    Val method(const ExprNode* n)
    {
        static const QMap<QString, QString> functions{{QStringLiteral("startswith"), QStringLiteral("starts_with")},
                                                      {QStringLiteral("endswith"), QStringLiteral("ends_with")},
                                                      {QStringLiteral("contains"), QStringLiteral("contains")}};
        if (!functions.contains(n->text))
            throw UserError(QStringLiteral("Unknown text function '.%1(...)': use .startswith(), .endswith() or "
                                           ".contains()")
                                .arg(n->text));
        Val recv = compile(n->args[0].get());
        if (recv.type != T::Text && recv.type != T::Cat)
            throw UserError(QStringLiteral("'.%1(...)' needs text, but %2 holds %3")
                                .arg(n->text, recv.node->kind == K::Column ? QStringLiteral("column '%1'").arg(recv.node->text)
                                                                          : QStringLiteral("'%1'").arg(src(recv.node)),
                                     noun(recv.type)));
        if (n->args.size() != 2)
            throw UserError(QStringLiteral("'.%1(...)' takes one value, as in .%1('abc')").arg(n->text));
        const ExprNode* arg = n->args[1].get();
        if (arg->kind != K::Text && arg->kind != K::Number && arg->kind != K::Bool)
            throw UserError(QStringLiteral("The value of '.%1(...)' must be a text, not '%2'").arg(n->text, src(arg)));
        Val v;
        v.node = n;
        v.type = T::Cond;
        v.sql = QStringLiteral("COALESCE(%1(CAST(%2 AS VARCHAR), %3), false)")
                    .arg(functions[n->text], sql(recv), bind(arg->text));
        return v;
    }

    const QString& _src;
    const DataFrame& _df;
    QString _alias;
    std::vector<CellValue> _params;
};

} // namespace

FilterSql FilterCompiler::compile(const QString& expression, const DataFrame& df, const QString& alias)
{
    ExprParseOptions opt;
    opt.columns = df.columns();
    opt.bare_values = true;
    opt.calls = true;
    const ExprNodePtr root = ExprParser::parse(expression, opt);
    return Compiler(expression, df, alias).run(root);
}

} // namespace lumivorexcore
