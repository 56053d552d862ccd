/*
 * Turns a formula into SQL over a frame and uses it in three ways: for the value of one row, for a
 * check of names and types, and for a new column. Each of these parses the text, builds a Compiler
 * and calls compile_root(); the joins, parameters and check lists it is asked for afterwards are
 * filled by that call. Statistics and user-defined functions run while the formula is compiled: a
 * statistic becomes a bound constant, a function's answer a frame joined to the rows. Parameters
 * are numbered by their place in a growing list, and used_params() cuts that list down to what a
 * statement names. The statistics cache and the UDF caller are shared by the whole process, each
 * behind its own mutex.
 */
#include "lumivorexcore/dataprep/FormulaEngine.h"

#include "lumivorexcore/dataprep/ExprParser.h"
#include "lumivorexcore/dataprep/FormulaFunctions.h"
#include "lumivorexcore/dataprep/SqlParams.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/pyworker/PyWorker.h"

#include <QRegularExpression>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

namespace lumivorexcore {

using namespace formula;

namespace {

using K = ExprNode::Kind;

// Guards the pointer alone, not the calls made through it. udf_caller() hands out its own
// shared_ptr, so a call under way keeps its caller alive while set_udf_caller() puts another in
// place.
std::mutex g_caller_mutex;
std::shared_ptr<UdfCaller> g_caller;

// Whole-column statistics, kept per frame: the live row tests evaluate a
// formula again at every key press, and a million-row median is not free.
class StatCache {
public:
    // Gives a copy, so the value stays good after the map is changed. The entry of a dead frame
    // stays until its key is asked for again or put() empties the map.
    std::optional<CellValue> get(const QString& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _entries.find(key);
        if (it == _entries.end())
            return std::nullopt;
        if (it->second.owner.expired()) { // the table name may have been reused
            _entries.erase(it);
            return std::nullopt;
        }
        return it->second.value;
    }
    void put(const QString& key, const std::weak_ptr<const DataFrame>& owner, const CellValue& v)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A full map is emptied as a whole, with no search for the oldest entry: at 512 entries
        // the next put() clears them and leaves just its own, even when it would have replaced a
        // key already there.
        if (_entries.size() >= 512)
            _entries.clear();
        _entries[key] = {owner, v};
    }

private:
    struct Entry {
        // Weak, so that a remembered number does not keep a whole frame alive; its expiry is what
        // tells get() that the entry is stale.
        std::weak_ptr<const DataFrame> owner;
        CellValue value;
    };
    // Held inside get() and put(), not between them. Two threads that miss the same key may both
    // run the query; the later put() then overwrites the earlier one.
    std::mutex _mutex;
    std::map<QString, Entry> _entries;
};

StatCache& stat_cache()
{
    static StatCache c;
    return c;
}

// The variant's index goes in front because values of different types can read alike: the whole
// number 1 and the text "1" must not share a cache entry.
QString value_key(const CellValue& v) { return QString::number(v.index()) + QLatin1Char(':') + cell_text(v); }

// Values of a statement as the frames hold them: NaN is missing, a date a
// timestamp.
CellValue normalised(const CellValue& v)
{
    if (const double* d = std::get_if<double>(&v))
        if (std::isnan(*d))
            return std::monostate{};
    // A timestamp counts microseconds, and a day has 24 * 60 * 60 * 1000000 = 86400000000 of them,
    // so day 2 becomes 172800000000. The product is worked in 64 bits, as one day alone is too
    // many for 32.
    if (const duck::Date* d = std::get_if<duck::Date>(&v))
        return duck::Timestamp{int64_t(d->days) * 86400000000LL};
    return v;
}

// Turns an engine error of the statement into a formula error.
[[noreturn]] void fail_sql(const QString& msg)
{
    // The kind of error is read from the engine's wording, with upper and lower case told apart.
    // The range test comes first: a message with both "Conversion Error" and "Out of Range" is an
    // OverflowError, while one that says "out of range" in small letters stays a ValueError.
    QString type = QStringLiteral("EvaluationError");
    if (msg.contains(QLatin1String("Out of Range")) || msg.contains(QLatin1String("Overflow")))
        type = QStringLiteral("OverflowError");
    else if (msg.contains(QLatin1String("Conversion Error")) || msg.contains(QLatin1String("Invalid Input")))
        type = QStringLiteral("ValueError");
    fail(type, msg);
}

// `all_params` is the full list that the $n of the statement count into; passing a shortened one
// would shift the numbers. The answer is the first column of the first row, and a query without
// rows gives a missing value.
CellValue run_scalar(const QString& statement, const std::vector<CellValue>& all_params)
{
    const auto [sql, params] = used_params(statement, all_params);
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q, params);
    if (r.error)
        fail_sql(r.details && !r.details->isEmpty() ? *r.details : r.msg);
    if (q.row_count() == 0)
        return std::monostate{};
    return normalised(q.value(0, 0));
}

// The Python error a UDF call raised: "ZeroDivisionError: division by zero"
// (the last line of a traceback) gives its type.
[[noreturn]] void fail_udf(const QString& udf, const QString& text)
{
    // The name must start a line, end in Error, Exception or Warning and be followed by a colon.
    // "KeyError: 'x'" gives KeyError and "pkg.ParseError: bad" gives pkg.ParseError; a text
    // without such a line stays UdfError. The loop keeps the last match, since a traceback of
    // chained errors ends with the one that got out.
    static const QRegularExpression head(QStringLiteral("^([A-Za-z_][A-Za-z0-9_.]*(?:Error|Exception|Warning)):\\s*(.*)$"),
                                         QRegularExpression::MultilineOption);
    QString type = QStringLiteral("UdfError");
    QRegularExpressionMatchIterator it = head.globalMatch(text);
    while (it.hasNext())
        type = it.next().captured(1);
    fail(type, QStringLiteral("%1: %2").arg(udf, text.trimmed()));
}

// Compiles one formula and is then used up: joins, parameters and checks pile up in the members
// and nothing resets them. It also holds a pointer to its own _main_params, so it has to stay
// where it was built.
class Compiler : public Emitter {
public:
    // With `row` the formula is compiled for that one row, else for all rows.
    Compiler(const QString& text, const DataFramePtr& df, const QList<UdfDef>& udfs, std::optional<int64_t> row)
        : _text(text), _df(df), _udfs(udfs), _row(row), _params(&_main_params)
    {
    }

    // Checks names, argument counts and types without running anything:
    // statistics are not computed and UDFs are not called (their value is
    // taken as blank).
    void check_only() { _check_only = true; }

    FVal compile_root(const ExprNodePtr& root)
    {
        // A formula that is just BLANK would give an untyped NULL; the cast gives the result
        // column a definite type.
        FVal v = compile(root.get());
        if (v.type == FType::Null)
            v.sql = QStringLiteral("CAST(NULL AS DOUBLE)");
        return v;
    }

    // "FROM <table> AS s <joins>" (and the row condition in row mode).
    QString from_clause() const
    {
        // In row mode a function's answer holds one row, its row 0, which must meet the chosen
        // row: for row 7 the join reads u1.rowid = s.rowid - 7, and 7 - 7 = 0. A broadcast value
        // is joined on rowid 0 for all rows. The text covers the joins made so far, so udf_call()
        // can use it for its arguments before it adds its own answer.
        QString sql = QStringLiteral("%1 AS s").arg(_df->table_sql());
        const QString base = _row ? QStringLiteral(" - %1").arg(*_row) : QString();
        for (const Join& j : _joins) {
            // A result of one value per row lines up with the rows by position.
            if (!j.broadcast && !_row)
                sql += QStringLiteral(" POSITIONAL JOIN %1 AS %2").arg(j.frame->table_sql(), j.alias);
            else
                sql += QStringLiteral(" LEFT JOIN %1 AS %2 ON %2.rowid = %3").arg(
                    j.frame->table_sql(), j.alias, j.broadcast ? QStringLiteral("0") : QStringLiteral("s.rowid") + base);
        }
        if (_row)
            sql += QStringLiteral(" WHERE s.rowid = %1").arg(*_row);
        return sql;
    }
    // The answer of a UDF called over whole rows when `v` is its column as
    // it stands, else null.
    DataFramePtr udf_answer(const FVal& v) const
    {
        // Compares the SQL text exactly. UDF_F(col[A]) compiles to the answer's bare column and
        // matches; UDF_F(col[A]) + 1, or a category answer wrapped in a cast, does not and goes
        // through a query. A broadcast answer is left out because its one row cannot serve as a
        // whole column.
        for (const Join& j : _joins)
            if (!j.broadcast && !_row && v.sql == j.alias + QLatin1Char('.') + j.frame->column_sql(0))
                return j.frame;
        return nullptr;
    }
    // True when the joins of from_clause() do not keep the rows in order.
    bool has_joins() const
    {
        // Positional joins alone give false here, as they leave the rows in the table's order.
        // Callers add ORDER BY s.rowid when this is true, since results are matched to rows by
        // position.
        for (const Join& j : _joins)
            if (j.broadcast || _row)
                return true;
        return false;
    }
    // The list that the $n of the compiled text count into, complete even where a later step
    // dropped the text that used a value. It has to be handed on whole and cut by used_params(),
    // not trimmed by hand.
    const std::vector<CellValue>& params() const { return _main_params; }
    // A condition over from_clause() that holds on the rows where a date the
    // formula makes lies outside pandas' range; empty when it makes none.
    QString dates_lost() const
    {
        // Joined with OR, so a row counts once however many of its dates are lost.
        QStringList parts;
        for (const QString& c : _dates_lost)
            parts << QStringLiteral("COALESCE(%1, false)").arg(c);
        return parts.join(QStringLiteral(" OR "));
    }
    // The frame columns the formula reads.
    const std::vector<int>& reads() const { return _reads; }
    // True when each row's value comes from that row alone (no function of
    // the worker joined by position).
    bool row_wise() const { return _joins.empty() && !_row; }
    // False when no row can make the formula fail (floating-point
    // arithmetic, comparisons, conditions); true as soon as a part may
    // (whole-number overflow, a cast, a function).
    bool may_fail() const { return _may_fail; }
    // The parts that may fail when each is read on every row wherever it
    // stands (none under a condition): evaluating them checks the formula.
    // Empty when the whole formula must be evaluated to check it.
    QStringList checks() const
    {
        return _check_whole ? QStringList() : QStringList(_checks.begin(), _checks.end());
    }

    // The function implementations get the compiler as their Emitter and bind through here, so
    // their constants land in the list in use at that moment: the main one, or that of the
    // statistic being compiled.
    QString bind(const CellValue& v, FType type) override { return bind_as(v, sql_type(type)); }

private:
    // Holding the frame keeps the answer's table alive until the statement that joins it has run.
    struct Join {
        QString alias;
        DataFramePtr frame;
        bool broadcast = false;
    };

    QString src(const ExprNode* n) const { return _text.mid(n->pos, n->end - n->pos).simplified(); }

    QString bind_as(const CellValue& v, const QString& type)
    {
        _params->push_back(v);
        return QStringLiteral("CAST($%1 AS %2)").arg(_params->size()).arg(type);
    }

    FVal val(FType t, const QString& sql, const ExprNode* n) const
    {
        // The literal and integer flags are left as FVal starts them; a caller that knows better
        // sets them on the returned value.
        FVal v;
        v.type = t;
        v.sql = sql;
        v.source = src(n);
        return v;
    }

    // Operands are compiled before the operator that joins them, and each may add to the
    // parameters, read columns, checks and joins. Those additions stay even when the operator then
    // drops the operand's SQL; just the checks are cut back, by means of the marks.
    FVal compile(const ExprNode* n)
    {
        switch (n->kind) {
        case K::Number: {
            // A whole number above 9223372036854775807 does not fit int64, so it is held as uint64
            // and bound as UBIGINT. The two flags say which integer kind the value insists on: 5
            // sets neither, 9223372036854775808 sets u64.
            FVal v = n->is_int    ? val(FType::Int, bind(n->int_value, FType::Int), n)
                     : n->is_uint ? val(FType::Int, bind_as(n->uint_value, QStringLiteral("UBIGINT")), n)
                                  : val(FType::Float, bind(n->num_value, FType::Float), n);
            v.is_literal = true;
            v.literal = n->is_int ? CellValue(n->int_value) : n->is_uint ? CellValue(n->uint_value) : CellValue(n->num_value);
            v.u64 = n->is_uint;
            v.signed_int = n->is_int && n->int_value < 0;
            return v;
        }
        case K::Text: {
            FVal v = val(FType::Text, bind(n->text, FType::Text), n);
            v.is_literal = true;
            v.literal = n->text;
            return v;
        }
        case K::Bool: return val(FType::Bool, n->bool_value ? QStringLiteral("true") : QStringLiteral("false"), n);
        case K::Blank:
            if (n->placeholder)
                fail(QStringLiteral("MissingParameterError"),
                     QStringLiteral("Missing parameter '%1': replace ___%1___ in the formula with a value or a "
                                    "column")
                         .arg(n->text));
            return val(FType::Null, QStringLiteral("NULL"), n);
        case K::Column: {
            const int c = _df->column_index(n->text);
            if (c < 0)
                fail(QStringLiteral("KeyError"), QStringLiteral("Column '%1' not found").arg(n->text));
            const QString dt = _df->dtype(c);
            // Noted at each mention: col[A] * col[A] lists the column twice, and one read just
            // inside a statistic is listed too.
            _reads.push_back(c);
            QString sql = QStringLiteral("s.") + _df->column_sql(c);
            // Categories are read as their text, so the operators and functions further up meet an
            // ordinary VARCHAR.
            if (dt == dtype::CATEGORY)
                sql = QStringLiteral("CAST(%1 AS VARCHAR)").arg(sql);
            FVal v = val(type_of_dtype(dt), sql, n);
            v.u64 = dt == QLatin1String("uint64");
            v.signed_int = dtype::is_integer(dt) && !dt.startsWith(QLatin1String("uint"));
            return v;
        }
        case K::List:
            fail(QStringLiteral("TypeError"), QStringLiteral("A list [...] cannot be used in a formula: '%1'").arg(src(n)));
        case K::Unary: return unary(n);
        case K::Binary: return binary(n);
        case K::Call: return call(n);
        case K::Method:
            fail(QStringLiteral("SyntaxError"),
                 QStringLiteral("'.%1(...)' is not part of the formula language; use the function %2 instead")
                     .arg(n->text, n->text.toUpper()));
        }
        fail(QStringLiteral("SyntaxError"), QStringLiteral("'%1' cannot be used in a formula").arg(src(n)));
    }

    // `v` may fail on some row: it is checked in place of the parts of its
    // operands (checks from `mark` on), which it reads on every row.
    FVal failing(std::size_t mark, FVal v)
    {
        // The list is cut back to `mark` so that one check stands for a whole chain. For whole
        // numbers (a + b) * c, the sum first adds its own check; the product then removes it and
        // adds the full expression, whose evaluation also computes the sum. With (a + b) / c, the
        // division adds nothing and the check of the sum remains.
        _may_fail = true;
        _checks.resize(mark);
        _checks.push_back(v.sql);
        return v;
    }
    // A part that may fail stands under a condition, or is not known.
    void check_whole()
    {
        // Nothing sets this back. Once it is called, checks() stays empty while may_fail() is
        // true, and the two together mean that the whole formula has to be evaluated.
        _may_fail = true;
        _check_whole = true;
    }

    [[noreturn]] void type_error(const QString& what, const FVal& v)
    {
        fail(QStringLiteral("TypeError"),
             QStringLiteral("%1, but '%2' gives %3 values").arg(what, v.source, type_name(v.type)));
    }

    FVal unary(const ExprNode* n)
    {
        // Taken before the operand is compiled, so that it marks where the operand's own checks
        // begin.
        const std::size_t mark = _checks.size();
        FVal x = compile(n->args[0].get());
        if (n->text == QLatin1String("not")) {
            if (x.type != FType::Bool && x.type != FType::Null)
                type_error(QStringLiteral("'not' needs a condition"), x);
            // Missing becomes false before NOT is applied, so not BLANK is true; NOT on a bare
            // NULL would stay missing.
            return val(FType::Bool, QStringLiteral("(NOT COALESCE(%1, false))").arg(x.sql), n);
        }
        if (x.type == FType::Null)
            return x;
        if (x.type == FType::Dur)
            return failing(mark, val(FType::Dur, QStringLiteral("(-%1)").arg(x.sql), n));
        if (!is_number(x.type))
            type_error(QStringLiteral("'-' can only be put before a number"), x);
        // True and False count as numbers here, so -True is worked out as a whole number.
        const FType t = x.type == FType::Float ? FType::Float : FType::Int;
        FVal v = val(t, QStringLiteral("(-%1)").arg(cast_to(x, t)), n);
        // Called for its effect on the check list; `v` itself goes on to receive its literal value
        // below.
        if (t == FType::Int)
            failing(mark, v);
        // A negative number written in the formula stays a literal (ROUND's places).
        if (x.is_literal) {
            // INT64_MIN has no positive counterpart in 64 bits, so its negation is not kept as a
            // literal. A uint64 literal matches neither branch and loses its literal mark as well.
            if (const double* d = std::get_if<double>(&x.literal)) {
                v.is_literal = true;
                v.literal = -*d;
            } else if (const int64_t* i = std::get_if<int64_t>(&x.literal); i && *i != INT64_MIN) {
                v.is_literal = true;
                v.literal = -*i;
            }
        }
        return v;
    }

    FVal binary(const ExprNode* n)
    {
        const QString& op = n->text;
        if (op == QLatin1String("and") || op == QLatin1String("or")) {
            // A run of one operator (a and b and c ...) is joined in one
            // pass, not a pair (and a stack frame) per link. Both sides of
            // the first pair are compiled before either is checked.
            const std::vector<const ExprNode*> links = ExprParser::run_operands(n);
            const std::size_t mark = _checks.size();
            // BLANK is let through and counts as false, like a missing cell in a link, so the
            // joined result is never missing.
            auto condition = [&](const FVal& v) {
                if (v.type != FType::Bool && v.type != FType::Null)
                    type_error(QStringLiteral("'%1' joins conditions").arg(op), v);
                return QStringLiteral("COALESCE(%1, false)").arg(v.sql);
            };
            const FVal first = compile(links[0]);
            QStringList parts;
            for (std::size_t i = 1; i < links.size(); ++i) {
                // Compiling the second link before testing the first decides which error is seen:
                // in 1 and col[X] with no column X, the unknown column is reported, not the 1 that
                // is no condition.
                const FVal x = compile(links[i]);
                if (i == 1)
                    parts << condition(first);
                parts << condition(x);
            }
            // In col[A] < 10 and col[A] * col[A] > 50 the product may never be computed for a huge
            // A. Checking it alone on every row could then report an overflow that the formula
            // itself does not meet.
            if (_checks.size() > mark) // a link may be read only where the ones before it hold
                check_whole();
            return val(FType::Bool,
                       QLatin1Char('(') + parts.join(QLatin1Char(' ') + op.toUpper() + QLatin1Char(' ')) +
                           QLatin1Char(')'),
                       n);
        }
        const std::size_t mark = _checks.size();
        FVal l = compile(n->args[0].get());
        FVal r = compile(n->args[1].get());
        if (op == QLatin1String("+") || op == QLatin1String("-") || op == QLatin1String("*") || op == QLatin1String("/"))
            return arithmetic(n, l, r, mark);
        return comparison(n, l, r, mark);
    }

    // `mark`: the checks of the operands start there.
    FVal arithmetic(const ExprNode* n, const FVal& l, const FVal& r, std::size_t mark)
    {
        const QString& op = n->text;
        const bool plus = op == QLatin1String("+"), minus = op == QLatin1String("-");
        if (l.type == FType::Null || r.type == FType::Null) {
            // A missing value makes a missing result of the other side's kind
            // (which is not read).
            _checks.resize(mark);
            // The kind is kept so that the surrounding operators can still check it: True + BLANK
            // is a missing whole number, 6 / BLANK a missing decimal.
            const FVal& other = l.type == FType::Null ? r : l;
            FType t = other.type == FType::Bool ? FType::Int : other.type;
            if (op == QLatin1String("/") && is_number(t))
                t = FType::Float;
            return val(t, QStringLiteral("CAST(NULL AS %1)").arg(sql_type(t)), n);
        }
        if (is_number(l.type) && is_number(r.type)) {
            // Both sides are cast before dividing, so 7 / 2 is 3.5 and not a whole-number
            // quotient. The division adds no check of its own, but those of its operands stay in
            // the list.
            if (op == QLatin1String("/")) {
                // pandas divides into decimals: x / 0 is +-infinity (IEEE
                // division), 0 / 0 missing.
                return val(FType::Float,
                           nan_to_missing(QStringLiteral("(%1 / %2)").arg(cast_to(l, FType::Float), cast_to(r, FType::Float))),
                           n);
            }
            const FType t = meeting_type(l, r);
            FVal v = val(t, QStringLiteral("(%1 %2 %3)").arg(cast_to(l, t), op, cast_to(r, t)), n);
            // The flags pass on to the result so that a longer chain still knows them: in (u + 1)
            // + s with a uint64 column u, the second sum sees a uint64 on its left.
            v.u64 = t == FType::Int && (l.u64 || r.u64);
            v.signed_int = t == FType::Int && (l.signed_int || r.signed_int);
            return t == FType::Int ? failing(mark, v) : v;
        }
        // Joining with || gives a missing text as soon as one side is missing.
        if (plus && l.type == FType::Text && r.type == FType::Text)
            return val(FType::Text, QStringLiteral("(%1 || %2)").arg(l.sql, r.sql), n);
        // Dates and durations may leave their range.
        if ((plus || minus) && l.type == FType::Date && r.type == FType::Dur)
            return failing(mark, val(FType::Date, QStringLiteral("(%1 %2 %3)").arg(l.sql, op, r.sql), n));
        // The date is put first in the SQL whichever way the formula has it. This holds for +
        // alone: a duration minus a date has no meaning and ends in the type error below.
        if (plus && l.type == FType::Dur && r.type == FType::Date)
            return failing(mark, val(FType::Date, QStringLiteral("(%1 + %2)").arg(r.sql, l.sql), n));
        if ((plus || minus) && l.type == FType::Dur && r.type == FType::Dur)
            return failing(mark, val(FType::Dur, QStringLiteral("(%1 %2 %3)").arg(l.sql, op, r.sql), n));
        // Taken on microsecond counts, so the result is one plain count: midnight of 2 January
        // minus midnight of 1 January is 86400000000 microseconds.
        if (minus && l.type == FType::Date && r.type == FType::Date)
            return failing(mark, val(FType::Dur,
                                     QStringLiteral("to_microseconds(epoch_us(%1) - epoch_us(%2))").arg(l.sql, r.sql), n));
        QString hint;
        if (plus && (l.type == FType::Text || r.type == FType::Text))
            hint = QStringLiteral("; '+' joins two texts or adds two numbers (TEXT() turns a value into text)");
        // All the values go into one arg() call, which fills the marks in a single pass. With
        // chained calls, a source text that itself holds "%2", such as a column of that name,
        // would be filled in by the next call.
        fail(QStringLiteral("TypeError"), QStringLiteral("Unsupported operand types for %1: '%2' gives %3 values and "
                                                         "'%4' gives %5 values%6")
                                              .arg(op, l.source, type_name(l.type), r.source, type_name(r.type), hint));
    }

    FVal comparison(const ExprNode* n, FVal l, FVal r, std::size_t mark)
    {
        const QString& op = n->text;
        const bool eq = op == QLatin1String("=="), ne = op == QLatin1String("!=");
        const QString sql_op = eq ? QStringLiteral("=") : ne ? QStringLiteral("<>") : op;
        // A text written in the formula compares with a date as a date, read
        // as TO_DATETIME reads it (a zone or offset: the instant in UTC).
        for (auto [a, b] : {std::pair<FVal*, FVal*>{&l, &r}, {&r, &l}})
            if (a->type == FType::Date && b->type == FType::Text && b->is_literal) {
                // The text is read once, here, and not per row; this also happens in check mode,
                // so check_formula() reports a text that is no date. The loop tries both orders,
                // so '2021-03-04' < col[D] works like its mirror image. The text's first binding
                // stays in the list unused.
                const CellValue when = run_scalar(
                    QStringLiteral("SELECT COALESCE(%1, TRY_CAST($1 AS TIMESTAMP))").arg(text_to_datetime_sql(QStringLiteral("$1"))),
                    {b->literal});
                if (std::holds_alternative<std::monostate>(when))
                    fail(QStringLiteral("ValueError"), QStringLiteral("'%1' is not a date and time").arg(b->source));
                b->sql = bind(when, FType::Date);
                b->type = FType::Date;
            }
        auto done = [&](const QString& a, const QString& b) {
            // pandas: a comparison with a missing value is False, != True.
            return val(FType::Bool, QStringLiteral("COALESCE(%1 %2 %3, %4)").arg(a, sql_op, b, ne ? "true" : "false"), n);
        };
        // Where the answer is known without the operands, they are not read.
        if (l.type == FType::Null || r.type == FType::Null) {
            // Unlike in a filter, == BLANK does not look for missing cells here: col[A] == BLANK
            // is false on every row, missing or not, and != BLANK is true on every row. Orderings
            // against BLANK are false instead of an error.
            _checks.resize(mark);
            return val(FType::Bool, ne ? QStringLiteral("true") : QStringLiteral("false"), n);
        }
        if (is_number(l.type) && is_number(r.type)) {
            const FType t = meeting_type(l, r);
            // Two True/False values compare as they are; against a number, the True/False side is
            // cast first, so True == 1 holds.
            if (l.type == FType::Bool && r.type == FType::Bool)
                return done(l.sql, r.sql);
            const FVal v = done(cast_to(l, t), cast_to(r, t));
            return t == FType::Int ? failing(mark, v) : v; // unsigned 64-bit values beyond the signed range
        }
        if (l.type == r.type)
            return done(l.sql, r.sql);
        // Just equality is answered across kinds. An ordering such as 'abc' < 5 has no sensible
        // answer and goes on to the error.
        if (eq || ne) { // values of different kinds are never equal
            _checks.resize(mark);
            return val(FType::Bool, ne ? QStringLiteral("true") : QStringLiteral("false"), n);
        }
        fail(QStringLiteral("TypeError"), QStringLiteral("'%1' cannot order %2 values ('%3') against %4 values ('%5')")
                                              .arg(op, type_name(l.type), l.source, type_name(r.type), r.source));
    }

    static bool accepts(const QString& types, FType t)
    {
        // A blank fits every parameter, as it has no kind of its own. Further down, a whole number
        // passes where decimals are asked for but a decimal does not pass for an integer, and a
        // duration passes just where "Any" is allowed.
        if (t == FType::Null || types.contains(QLatin1String("Any")))
            return true;
        switch (t) {
        case FType::Int: return types.contains(QLatin1String("Integer")) || types.contains(QLatin1String("Decimal"));
        case FType::Float: return types.contains(QLatin1String("Decimal"));
        case FType::Bool: return types.contains(QLatin1String("Boolean"));
        case FType::Text: return types.contains(QLatin1String("Text"));
        case FType::Date: return types.contains(QLatin1String("DateTime"));
        case FType::Null:
        case FType::Dur: break;
        }
        return false;
    }

    static QString plain_name(QString spec)
    {
        // The marks can come together and in either order: "*!x" and "!*x" both become "x".
        while (spec.startsWith(QLatin1Char('*')) || spec.startsWith(QLatin1Char('!')))
            spec.remove(0, 1);
        return spec;
    }

    // Checks the number and kinds of the arguments against the catalogue.
    void check_args(const LVXFunction& f, const std::vector<FVal>& args)
    {
        // In a catalogue entry the first text is the name with its marks and the second the
        // accepted kinds. A "!" makes the parameter required; a leading "*" lets the argument list
        // go on without an upper limit.
        int required = 0;
        bool repeatable = false;
        for (const QStringList& p : f.arr_param) {
            if (p.value(0).contains(QLatin1Char('!')))
                ++required;
            repeatable = repeatable || p.value(0).startsWith(QLatin1Char('*'));
        }
        const int given = int(args.size()), most = f.arr_param.size();
        if (given < required)
            fail(QStringLiteral("TypeError"),
                 QStringLiteral("%1 needs %2 %3 (%4 given)")
                     .arg(f.name, repeatable ? QStringLiteral("at least %1").arg(required) : QString::number(required),
                          required == 1 ? QStringLiteral("argument") : QStringLiteral("arguments"))
                     .arg(given));
        if (!repeatable && given > most)
            fail(QStringLiteral("TypeError"), QStringLiteral("%1 takes at most %2 argument%3 (%4 given)")
                                                  .arg(f.name)
                                                  .arg(most)
                                                  .arg(most == 1 ? "" : "s")
                                                  .arg(given));
        for (int i = 0; i < given; ++i) {
            // Arguments past the end of the catalogue are checked against its last entry: with two
            // entries and five arguments, indexes 1 to 4 all use entry 1. The index cannot become
            // -1, since a function without parameters has already refused any argument.
            const QStringList& p = f.arr_param[std::min(i, most - 1)];
            if (!accepts(p.value(1), args[std::size_t(i)].type))
                fail(QStringLiteral("TypeError"),
                     QStringLiteral("%1: parameter '%2' expects %3 values, but '%4' gives %5 values")
                         .arg(f.name, plain_name(p.value(0)), p.value(1), args[std::size_t(i)].source,
                              type_name(args[std::size_t(i)].type)));
        }
    }

    FVal call(const ExprNode* n)
    {
        // The prefix is tested before the catalogue is searched, so a catalogue function whose
        // name began with UDF_ would never be reached.
        if (n->text.startsWith(QLatin1String("UDF_"), Qt::CaseInsensitive)) {
            check_whole();
            return udf_call(n);
        }
        const FunctionImpl* f = function_impl(n->text);
        if (!f)
            fail(QStringLiteral("NameError"), QStringLiteral("There is no function named %1").arg(n->text));
        // Must come before the arguments are compiled: a statistic compiles them itself, with a
        // parameter list of its own, and doing it here would bind their constants in the outer
        // list.
        if (f->is_aggregate()) {
            check_whole();
            return aggregate(n, *f);
        }
        std::vector<FVal> args;
        for (const ExprNodePtr& a : n->args)
            args.push_back(compile(a.get()));
        check_args(*f->meta, args);
        // Unless the function states through total() that it cannot fail for these arguments, the
        // whole formula has to be evaluated to check it.
        if (!f->total || !f->total(args))
            check_whole();
        FVal v = f->row(args, *this);
        // The implementation may hand back one of its arguments as it got it. Resetting these two
        // makes error messages quote the whole call and keeps its result from passing for a
        // literal.
        v.source = src(n);
        v.is_literal = false;
        return v;
    }

    // A statistics function: its one value is computed over the whole
    // column first (or taken from the cache) and bound as a constant.
    FVal aggregate(const ExprNode* n, const FunctionImpl& f)
    {
        // The statistic runs as a query of its own, so its constants are numbered from $1 in
        // `sub`. For a statistic of col[A] * 2, the 2 goes into `sub` and just the finished value
        // into the outer list. Nested statistics work the same way, each with the enclosing one's
        // list as `outer`.
        std::vector<CellValue> sub;
        std::vector<CellValue>* outer = _params;
        _params = &sub;
        const std::size_t joins = _joins.size();
        std::vector<FVal> args;
        try {
            for (const ExprNodePtr& a : n->args)
                args.push_back(compile(a.get()));
        } catch (...) {
            // `sub` ends with this call, so _params must be put back before the error leaves, or
            // it would point at a list that is gone.
            _params = outer;
            throw;
        }
        _params = outer;
        // A new join means that an argument called a user-defined function. The statistic's query
        // reads the frame's table alone, where the alias of that answer does not exist.
        if (_joins.size() != joins)
            fail(QStringLiteral("TypeError"),
                 QStringLiteral("%1: user-defined functions cannot be used inside statistics functions").arg(f.meta->name));
        check_args(*f.meta, args);
        // Found before the check-mode exit, so that a typed blank stands in for the result and the
        // operators around the statistic are still checked.
        const FType t = f.agg.type(args);
        if (_check_only)
            return val(t, bind(CellValue(), t), n);
        // The source is the whole table without a row condition, in row mode too: one row's value
        // uses the statistic of the full column. Helper queries that the function asks for share
        // the constants in `sub` and the cache.
        const QString sql = f.agg.query(args, QStringLiteral("%1 AS s").arg(_df->table_sql()),
                                        [&](const QString& q) { return cached_scalar(q, sub); });
        return val(t, bind(cached_scalar(sql, sub), t), n);
    }

    // A query's one value over the frame, kept while the frame lives.
    CellValue cached_scalar(const QString& sql, const std::vector<CellValue>& params)
    {
        // The statement holds $1 and not the value, so the values belong in the key: the same
        // query with 1 and with 2 has one text but two answers. A missing answer is cached like
        // any other; a query that fails throws before put() and leaves nothing behind.
        QString key = _df->table_sql() + QLatin1Char('|') + sql;
        for (const CellValue& p : params)
            key += QLatin1Char('|') + value_key(p);
        std::optional<CellValue> value = stat_cache().get(key);
        if (!value) {
            value = run_scalar(sql, params);
            stat_cache().put(key, std::weak_ptr<const DataFrame>(_df), *value);
        }
        return *value;
    }

    // The condition's $n count into _main_params, the list with which apply_formula() later runs
    // it. One that arises inside a statistic counts into another list, so it is not kept.
    void dates_out_of_range(const QString& lost) override
    {
        // Parts inside a statistics function bind their values elsewhere.
        if (_params == &_main_params && !_row)
            _dates_lost.push_back(lost);
    }

    std::optional<CellValue> whole_frame_value(const QString& aggregate) override
    {
        // The query reads the table alone, so once a function's answer is joined the text might
        // name an alias that does not exist there; the caller then gets no value.
        if (!_joins.empty())
            return std::nullopt;
        return cached_scalar(QStringLiteral("SELECT %1 FROM %2 AS s").arg(aggregate, _df->table_sql()), *_params);
    }

    FVal udf_call(const ExprNode* n)
    {
        // Names match whatever their case, and the loop runs to the end: of two definitions of one
        // name, the later is used.
        const UdfDef* def = nullptr;
        for (const UdfDef& u : _udfs)
            if (u.name.compare(n->text, Qt::CaseInsensitive) == 0)
                def = &u;
        if (!def)
            fail(QStringLiteral("NameError"),
                 QStringLiteral("The user-defined function %1 is not defined; register it or add its code").arg(n->text));
        if (_check_only) {
            // The arguments are compiled just for the errors they may raise. The result counts as
            // blank, which the checks around the call accept in any place.
            for (const ExprNodePtr& a : n->args)
                compile(a.get());
            return val(FType::Null, QStringLiteral("NULL"), n);
        }
        std::shared_ptr<UdfCaller> caller = udf_caller();
        if (!caller)
            fail(QStringLiteral("RuntimeError"),
                 QStringLiteral("%1 cannot run: Python worker not available").arg(n->text.toUpper()));
        // Nested calls run here and add their joins, so the from_clause() used for the arguments
        // below already includes the inner answers.
        std::vector<FVal> args;
        for (const ExprNodePtr& a : n->args)
            args.push_back(compile(a.get()));
        DataFramePtr arg_frame;
        int64_t rows = 1;
        std::vector<int> plain; // the frame's own columns, when every argument is one
        for (const ExprNodePtr& a : n->args) {
            const int c = a->kind == K::Column ? _df->column_index(a->text) : -1;
            // One argument that is no stored column ends the search: UDF_F(col[A], 2) leaves one
            // entry for two arguments and takes the query path. Row mode must not send whole
            // columns, and categories have to be sent as text, so both go through the query as
            // well.
            if (c < 0 || _row || _df->dtype(c) == dtype::CATEGORY)
                break;
            plain.push_back(c);
        }
        if (!args.empty() && plain.size() == args.size()) {
            // Whole columns go as they are stored, without a copy.
            QStringList names;
            for (std::size_t i = 0; i < args.size(); ++i)
                names << QStringLiteral("arg%1").arg(i);
            arg_frame = _df->select_columns(plain)->with_column_names(names);
            rows = arg_frame->row_count();
        } else if (!args.empty()) {
            QStringList sel, names;
            for (std::size_t i = 0; i < args.size(); ++i) {
                const FVal& a = args[i];
                sel << (a.type == FType::Null ? QStringLiteral("CAST(NULL AS DOUBLE)") : a.sql);
                names << QStringLiteral("arg%1").arg(i);
            }
            // The function receives bare columns and answers by position, so the arguments must be
            // in row order. Sorting is asked for just where the joins may have changed that order.
            const auto [sql, params] = used_params(
                QStringLiteral("SELECT %1 FROM %2%3")
                    .arg(sel.join(QStringLiteral(", ")), from_clause(),
                         has_joins() ? QStringLiteral(" ORDER BY s.rowid") : QString()),
                *_params);
            arg_frame = DataFrame::from_query(sql, params, names);
            rows = arg_frame->row_count();
        } else {
            // Without arguments there are no rows to count, so `rows` stays 1: the function must
            // give one value, which is then used for all rows.
            arg_frame = DataFrame::empty();
        }
        DataFramePtr out;
        // The first two handlers pass their exceptions on unchanged, ahead of the general one,
        // which would otherwise report them as errors of the user's function.
        try {
            out = caller->call_udf(*def, arg_frame);
        } catch (const FormulaError&) {
            throw;
        } catch (const PyCallStopped&) {
            throw; // the function did not fail: it was stopped
        } catch (const std::exception& e) {
            fail_udf(n->text.toUpper(), QString::fromUtf8(e.what()));
        }
        if (!out || out->column_count() != 1)
            fail(QStringLiteral("RuntimeError"),
                 QStringLiteral("%1 gave no result column").arg(n->text.toUpper()));
        // For 1000 rows, 1000 values are matched by position, a single value is spread over all
        // rows, and 3 values are an error. One value for one row is not a broadcast.
        const bool broadcast = out->row_count() == 1 && rows != 1;
        if (!broadcast && out->row_count() != rows)
            fail(QStringLiteral("RuntimeError"), QStringLiteral("%1 gave %2 values for %3 rows")
                                                     .arg(n->text.toUpper())
                                                     .arg(out->row_count())
                                                     .arg(rows));
        Join j;
        // Numbered in the order in which the calls finish, so in UDF_F(UDF_G(col[A])) the inner
        // answer is u1 and the outer one u2.
        j.alias = QStringLiteral("u%1").arg(_joins.size() + 1);
        j.frame = out;
        j.broadcast = broadcast || args.empty();
        _joins.push_back(j);
        const QString dt = out->dtype(0);
        QString sql = j.alias + QLatin1Char('.') + out->column_sql(0);
        if (dt == dtype::CATEGORY)
            sql = QStringLiteral("CAST(%1 AS VARCHAR)").arg(sql);
        return val(type_of_dtype(dt), sql, n);
    }

    QString _text;
    DataFramePtr _df;
    QList<UdfDef> _udfs;
    // A position from 0, already counted from the end and range-checked by instant_eval(); empty
    // when the formula is compiled for all rows.
    std::optional<int64_t> _row;
    std::vector<CellValue> _main_params;
    // The list that bind() adds to: _main_params, except while aggregate() compiles a statistic's
    // arguments.
    std::vector<CellValue>* _params;
    std::vector<Join> _joins;
    std::vector<int> _reads;
    // Stays true even when the check that set it is later dropped. may_fail() with no checks left
    // then asks for the whole formula to be evaluated, which costs time but misses nothing.
    bool _may_fail = false;
    std::vector<QString> _checks; // see checks()
    bool _check_whole = false;
    bool _check_only = false;
    std::vector<QString> _dates_lost; // see dates_lost()
};

ExprNodePtr parse_formula(const QString& formula, const DataFrame& df)
{
    if (formula.trimmed().isEmpty())
        fail(QStringLiteral("ValueError"), QStringLiteral("The formula is empty: type a formula or add a function"));
    // Bare values stay off, so unlike in a filter a text needs its quotes. Placeholders are read
    // so that compile() can name the missing parameter, where the parser would report a syntax
    // error.
    ExprParseOptions o;
    o.columns = df.columns();
    o.calls = true;
    o.placeholders = true;
    o.condition_args = true;
    try {
        return ExprParser::parse(formula, o);
    } catch (const ExprParseError& e) {
        fail(QStringLiteral("SyntaxError"), QString::fromUtf8(e.what()));
    }
}

} // namespace

QList<UdfDef> udf_defs_from_code_list(const QStringList& code_list)
{
    // Finds a definition at the start of a line, indented or not: "def udf_tax(x):" gives the name
    // udf_tax. Helper functions with other names are passed over.
    static const QRegularExpression def(QStringLiteral("^[ \\t]*def[ \\t]+(udf_[A-Za-z0-9_]*)[ \\t]*\\("),
                                        QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    QList<UdfDef> out;
    for (const QString& code : code_list) {
        // Takes the first such definition of each text, together with the whole text, so helpers
        // and imports beside it go along. A text without one is left out silently.
        const QRegularExpressionMatch m = def.match(code);
        if (m.hasMatch())
            out << UdfDef{m.captured(1), code};
    }
    return out;
}

void set_udf_caller(std::shared_ptr<UdfCaller> caller)
{
    // A null caller is allowed: udf_call() then reports that the worker is not available.
    std::lock_guard<std::mutex> lock(g_caller_mutex);
    g_caller = std::move(caller);
}

std::shared_ptr<UdfCaller> udf_caller()
{
    std::lock_guard<std::mutex> lock(g_caller_mutex);
    return g_caller;
}

QString formula_error_type(const std::exception_ptr& e)
{
    // The exception is thrown again and caught, which is how C++ sorts an exception_ptr by type.
    // Other types are named without their namespaces: "a::b::SomeError" gives "SomeError".
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const FormulaError& f) {
        return f.error_type();
    } catch (const ExprParseError&) {
        return QStringLiteral("SyntaxError");
    } catch (...) {
    }
    QString name = Err::exception_type_name(e);
    const int colons = name.lastIndexOf(QLatin1String("::"));
    return colons >= 0 ? name.mid(colons + 2) : name;
}

CellValue instant_eval(const QString& formula, const DataFramePtr& df, int64_t row, const QList<UdfDef>& arr_used_udf)
{
    if (!df)
        fail(QStringLiteral("ValueError"), QStringLiteral("There is no data to evaluate the formula on"));
    const ExprNodePtr root = parse_formula(formula, *df);
    const int64_t n = df->row_count();
    // Negative rows count from the end, as in Python: with 10 rows, -1 is row 9, while -11 becomes
    // -1 and is refused. The messages quote the row as it was given.
    const int64_t pos = row < 0 ? row + n : row;
    if (pos < 0 || pos >= n)
        fail(QStringLiteral("IndexError"),
             n == 0 ? QStringLiteral("Row %1 is out of range: the data has no rows").arg(row)
                    : QStringLiteral("Row %1 is out of range: the data has %2 rows (0 to %3)").arg(row).arg(n).arg(n - 1));
    Compiler c(formula, df, arr_used_udf, pos);
    const FVal v = c.compile_root(root);
    return run_scalar(QStringLiteral("SELECT %1 FROM %2").arg(v.sql, c.from_clause()), c.params());
}

void check_formula(const QString& formula, const DataFramePtr& df, const QList<UdfDef>& udfs)
{
    if (!df)
        fail(QStringLiteral("ValueError"), QStringLiteral("There is no data to apply the formula to"));
    const ExprNodePtr root = parse_formula(formula, *df);
    Compiler c(formula, df, udfs, std::nullopt);
    // Must come before compile_root(), which would otherwise run the statistics and user-defined
    // functions. The compiled SQL is not used; an error thrown on the way is the result.
    c.check_only();
    c.compile_root(root);
}

DataFramePtr apply_formula(const DataFramePtr& df, const QString& new_column_name, const QString& formula,
                           const QList<UdfDef>& udfs, int64_t* dates_out_of_range)
{
    if (!df)
        fail(QStringLiteral("ValueError"), QStringLiteral("There is no data to apply the formula to"));
    const ExprNodePtr root = parse_formula(formula, *df);
    if (new_column_name.isEmpty())
        fail(QStringLiteral("ValueError"), QStringLiteral("Please enter a new column name for the formula."));
    if (df->column_count() == 0)
        fail(QStringLiteral("ValueError"), QStringLiteral("A formula needs data with at least one column"));
    Compiler c(formula, df, udfs, std::nullopt);
    const FVal v = c.compile_root(root);
    // Counted before the column is made, with a query over the same joins and the same full
    // parameter list as the formula. The zero written first stands when no part of the formula
    // reports such dates.
    if (dates_out_of_range) {
        *dates_out_of_range = 0;
        const QString lost = c.dates_lost();
        if (!lost.isEmpty()) {
            const CellValue n =
                run_scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE %2").arg(c.from_clause(), lost), c.params());
            if (const int64_t* count = std::get_if<int64_t>(&n))
                *dates_out_of_range = *count;
        }
    }

    // Only the new column is stored; the others are shared with `df`.
    QStringList names;
    // For each column of the result, its index in `df`, or -1 for the new one. With columns A, B,
    // C, a new B gives 0, -1, 2 in B's old place, and a new D gives 0, 1, 2, -1.
    std::vector<int> layout;
    bool replaced = false;
    for (int i = 0; i < df->column_count(); ++i) {
        names << df->column_name(i);
        const bool same = df->column_name(i) == new_column_name; // pandas assigns every column of that name
        layout.push_back(same ? -1 : i);
        replaced = replaced || same;
    }
    if (!replaced) {
        layout.push_back(-1);
        names << new_column_name;
    }
    // A formula that is one UDF call takes the UDF's answer as its column.
    if (const DataFramePtr answer = c.udf_answer(v))
        return df->with_columns_of(answer, layout, names);
    // A null answer is not an error: control then goes on to the query below, which stores the
    // column. The checks are handed over because a column computed at reading time would otherwise
    // show its errors late.
    try {
        // A row-wise formula is computed when read; its column is not stored.
        if (c.row_wise())
            if (DataFramePtr out = df->with_computed_columns({v.sql}, c.params(), c.reads(), layout, names, c.may_fail(),
                                                             c.checks()))
                return out;
    } catch (const UserError& e) {
        fail_sql(QString::fromUtf8(e.what()));
    }
    // A plain scan keeps the table's order; joined results are put back in it.
    const QString sql = QStringLiteral("SELECT %1 FROM %2%3")
                            .arg(v.sql, c.from_clause(), c.has_joins() ? QStringLiteral(" ORDER BY s.rowid") : QString());
    // The parameters are cut down for the final text, ORDER BY included; constants whose SQL was
    // dropped on the way are left behind here.
    const auto [statement, params] = used_params(sql, c.params());
    try {
        return df->with_new_columns(statement, params, layout, names);
    } catch (const FormulaError&) {
        throw;
    } catch (const UserError& e) {
        fail_sql(QString::fromUtf8(e.what()));
    }
}

} // namespace lumivorexcore
