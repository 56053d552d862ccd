/*
 * Turns a list of steps into command text and reads such text back into steps. Writing renders
 * each parameter value according to its kind; reading splits the text into lines and moves a
 * cursor through each one, descending from a value into texts, lists, dicts and numbers. The two
 * directions have to agree, so a new value kind or escape needs its counterpart on the other side.
 * A problem inside a line travels as an exception up to the loop over lines, which records a
 * message and goes on with the next line.
 */
#include "lumivorexcore/worksheet/DpCommands.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepValue.h"

#include <QJsonDocument>
#include <QLocale>
#include <QStringList>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace lumivorexcore {

namespace {

QString quote(const QString& s)
{
    QString out;
    out.reserve(s.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            // Control characters and line separators would break the one-line form.
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() == 0x85 || c.unicode() == 0x2028
                || c.unicode() == 0x2029)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// Keeps a double a double on the way back: 2 formats as "2" and gets ".0", since number() takes
// digits without a point or exponent for a whole number. 1e-07 has its 'e' already and stays as it
// is.
QString double_text(double d)
{
    // Not-a-number and the infinities must leave before the ".0" rule, which would otherwise
    // append to their names.
    if (std::isnan(d))
        return QStringLiteral("nan");
    if (std::isinf(d))
        return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // The shortest digits that still read back as the same double.
    QString s = QString::number(d, 'g', QLocale::FloatingPointShortest);
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QLatin1String(".0");
    return s;
}

// Each form can be told apart by its first character or word, which is what LineReader::value()
// branches on. A new form has to keep that distinction.
QString value_text(const StepValue& v)
{
    switch (v.kind()) {
    case StepValue::Kind::NONE: return QStringLiteral("null");
    case StepValue::Kind::BOOL: return v.to_bool() ? QStringLiteral("true") : QStringLiteral("false");
    case StepValue::Kind::INT: return QString::number(v.to_int());
    case StepValue::Kind::DOUBLE: return double_text(v.to_double());
    case StepValue::Kind::TEXT: return quote(v.to_text());
    case StepValue::Kind::TIMESTAMP:
        return QStringLiteral("timestamp(%1)").arg(v.get_if<StepTimestamp>()->micros);
    case StepValue::Kind::TEXT_LIST: {
        QStringList parts;
        for (const QString& s : v.to_text_list())
            parts << quote(s);
        return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
    }
    case StepValue::Kind::BOOL_LIST: {
        const std::vector<bool> flags = v.to_bool_list();
        // An empty flag list needs its own spelling, because list() reads "[]" as an empty list of
        // texts and the kind would change.
        if (flags.empty())
            return QStringLiteral("bool[]");
        QStringList parts;
        for (bool b : flags)
            parts << (b ? QStringLiteral("true") : QStringLiteral("false"));
        return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
    }
    case StepValue::Kind::TEXT_LIST_DICT: {
        const TextListDict dict = v.to_text_list_dict();
        QStringList parts;
        // Each inner list goes back through this function as a text list, so its entries get the
        // same quoting.
        for (const auto& item : dict.items())
            parts << quote(item.first) + QLatin1String(": ") + value_text(StepValue(item.second));
        return QLatin1Char('{') + parts.join(QLatin1String(", ")) + QLatin1Char('}');
    }
    case StepValue::Kind::CONN_CONF: {
        // A plain local file (no sampling, no worksheet) in its short form.
        const ConnConfPtr conf = v.to_conn_conf();
        // The short form carries nothing but the path. The connection is therefore rebuilt from
        // its path alone, just as the reader will do, and compared with the value; if they differ,
        // it falls through to the JSON form, which keeps the other settings.
        if (conf->conn_type() == LVXConn::LOCAL_FILE
            && StepValue(std::make_shared<LocalFileConnConf>(conf->file_path)) == v)
            return QStringLiteral("local_file(%1)").arg(quote(conf->file_path));
        [[fallthrough]];
    }
    case StepValue::Kind::ENG_CONF:
    case StepValue::Kind::RECORD: {
        const QJsonValue json = v.to_json();
        const QByteArray bytes = QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
        // The JSON is quoted like any other text, so its own quotes gain a backslash: {"a":1} is
        // written as json"{\"a\":1}".
        return QLatin1String("json") + quote(QString::fromUtf8(bytes));
    }
    }
    return QStringLiteral("null");
}

// Reads one command line; throws std::runtime_error with a user-facing reason.
class LineReader {
public:
    explicit LineReader(const QString& line) : _s(line) {}

    void skip_space()
    {
        while (_i < _s.size() && _s.at(_i).isSpace())
            ++_i;
    }
    // True at the end of the command (end of line or a comment).
    bool at_end()
    {
        skip_space();
        // A '#' inside a quoted text does not count, since text() has consumed it by the time this
        // is asked.
        return _i >= _s.size() || _s.at(_i) == QLatin1Char('#');
    }
    // Gives an empty string, without failing, when the next character is no letter, digit or
    // underscore. Callers have to test for that, or a loop over words would stand still.
    QString word()
    {
        skip_space();
        const int start = _i;
        while (_i < _s.size() && (_s.at(_i).isLetterOrNumber() || _s.at(_i) == QLatin1Char('_')))
            ++_i;
        return _s.mid(start, _i - start);
    }
    // Consumes the character only if it comes next after blanks. On a mismatch just the blanks are
    // gone, so callers can try one form and then another.
    bool take(QChar c)
    {
        skip_space();
        if (_i < _s.size() && _s.at(_i) == c) {
            ++_i;
            return true;
        }
        return false;
    }
    void expect(QChar c)
    {
        if (!take(c))
            fail(QStringLiteral("expected '%1'").arg(c));
    }
    // Reports where the cursor stands now, counted from 1. Callers that have already read past the
    // offending token set the cursor back first.
    [[noreturn]] void fail(const QString& why) const
    {
        const QString near = _i < _s.size() ? QStringLiteral(" at column %1").arg(_i + 1) : QStringLiteral(" at end of line");
        throw std::runtime_error((why + near).toStdString());
    }

    // Leaves the cursor just past the closing quote. A backslash is read together with the
    // character after it, so an escaped quote cannot end the text.
    QString text()
    {
        skip_space();
        if (_i >= _s.size() || _s.at(_i) != QLatin1Char('"'))
            fail(QStringLiteral("expected a quoted text"));
        ++_i;
        QString out;
        while (true) {
            if (_i >= _s.size())
                fail(QStringLiteral("unterminated text"));
            const QChar c = _s.at(_i++);
            if (c == QLatin1Char('"'))
                return out;
            if (c != QLatin1Char('\\')) {
                out += c;
                continue;
            }
            if (_i >= _s.size())
                fail(QStringLiteral("unterminated text"));
            const QChar e = _s.at(_i++);
            switch (e.unicode()) {
            case '"': out += QLatin1Char('"'); break;
            case '\\': out += QLatin1Char('\\'); break;
            case 'n': out += QLatin1Char('\n'); break;
            case 'r': out += QLatin1Char('\r'); break;
            case 't': out += QLatin1Char('\t'); break;
            case 'u': {
                bool ok = false;
                const uint code = _s.mid(_i, 4).toUInt(&ok, 16);
                if (!ok || _s.mid(_i, 4).size() != 4)
                    fail(QStringLiteral("bad \\u escape"));
                // One escape yields one UTF-16 unit; a character outside the basic plane takes two
                // escapes in a row, whose halves join up in the result.
                out += QChar(static_cast<ushort>(code));
                _i += 4;
                break;
            }
            // Steps back so that the column names the character after the backslash: in "\q" at
            // the start of a line that is column 3.
            default: --_i; fail(QStringLiteral("unknown escape '\\%1'").arg(e));
            }
        }
    }

    // Chooses the form from the first character: quote, bracket, brace or letter, and a number for
    // anything else. It also serves list() and dict(), which check the kind of what they get back.
    StepValue value()
    {
        skip_space();
        if (_i >= _s.size())
            fail(QStringLiteral("missing value"));
        const QChar c = _s.at(_i);
        if (c == QLatin1Char('"'))
            return StepValue(text());
        if (c == QLatin1Char('['))
            return list();
        if (c == QLatin1Char('{'))
            return dict();
        if (c.isLetter()) {
            const int start = _i;
            const QString w = word();
            if (w == QLatin1String("null"))
                return StepValue();
            if (w == QLatin1String("true"))
                return StepValue(true);
            if (w == QLatin1String("false"))
                return StepValue(false);
            if (w == QLatin1String("nan"))
                return StepValue(std::numeric_limits<double>::quiet_NaN());
            if (w == QLatin1String("inf"))
                return StepValue(std::numeric_limits<double>::infinity());
            // A bare "bool" without the bracket drops through to the unknown-value error below.
            if (w == QLatin1String("bool") && take(QLatin1Char('['))) {
                expect(QLatin1Char(']'));
                return StepValue(std::vector<bool>());
            }
            if (w == QLatin1String("timestamp")) {
                expect(QLatin1Char('('));
                const StepValue n = number();
                // A point or exponent makes number() return a double, so timestamp(1e6) is refused
                // although its value is whole.
                if (n.kind() != StepValue::Kind::INT)
                    fail(QStringLiteral("expected whole microseconds"));
                expect(QLatin1Char(')'));
                return StepValue(StepTimestamp{n.to_int()});
            }
            if (w == QLatin1String("local_file")) {
                expect(QLatin1Char('('));
                const QString path = text();
                expect(QLatin1Char(')'));
                return StepValue(std::make_shared<LocalFileConnConf>(path));
            }
            if (w == QLatin1String("json")) {
                const QString body = text();
                QJsonParseError err;
                const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &err);
                if (err.error != QJsonParseError::NoError || !doc.isObject())
                    fail(QStringLiteral("malformed JSON value"));
                // Whatever from_json throws is turned into this reader's own error, so that
                // parse() skips the line like any other malformed one.
                try {
                    return StepValue::from_json(doc.object());
                } catch (const std::exception&) {
                    fail(QStringLiteral("JSON value of no known kind"));
                }
            }
            // Back to the start of the word, so the error gives its column and not the one after
            // it.
            _i = start;
            fail(QStringLiteral("unknown value '%1'").arg(w));
        }
        return number();
    }

private:
    StepValue number()
    {
        skip_space();
        const int start = _i;
        if (_i < _s.size() && (_s.at(_i) == QLatin1Char('-') || _s.at(_i) == QLatin1Char('+')))
            ++_i;
        // Only a signed infinity gets this far, as value() handles the plain word itself.
        if (_s.mid(_i, 3) == QLatin1String("inf")) {
            _i += 3;
            return StepValue(_s.at(start) == QLatin1Char('-') ? -std::numeric_limits<double>::infinity()
                                                               : std::numeric_limits<double>::infinity());
        }
        bool is_decimal = false;
        // Gathers the token loosely and leaves the judgement to the conversion: "1.2.3" is
        // collected whole and then rejected as one bad number.
        while (_i < _s.size()) {
            const QChar c = _s.at(_i);
            if (c.isDigit()) {
                ++_i;
            } else if (c == QLatin1Char('.') || c == QLatin1Char('e') || c == QLatin1Char('E')) {
                is_decimal = true;
                ++_i;
                // A sign belongs to the token only right after an exponent letter, as in 1e-07;
                // elsewhere it ends the number.
                if (c != QLatin1Char('.') && _i < _s.size()
                    && (_s.at(_i) == QLatin1Char('-') || _s.at(_i) == QLatin1Char('+')))
                    ++_i;
            } else {
                break;
            }
        }
        const QString tok = _s.mid(start, _i - start);
        bool ok = false;
        if (is_decimal) {
            const double d = QLocale::c().toDouble(tok, &ok);
            if (ok)
                return StepValue(d);
        } else {
            // A whole number beyond 64 bits is an error and does not turn into a double, which
            // would silently lose digits: 9223372036854775808 is refused.
            const qlonglong n = tok.toLongLong(&ok);
            if (ok)
                return StepValue(static_cast<int64_t>(n));
        }
        _i = start;
        fail(tok.isEmpty() ? QStringLiteral("expected a value") : QStringLiteral("bad number '%1'").arg(tok));
    }

    // The first element decides the kind of the whole list. After a text, each further element
    // must be a text too; otherwise each must be true or false. A trailing comma fails, because an
    // element has to follow it.
    StepValue list()
    {
        expect(QLatin1Char('['));
        if (take(QLatin1Char(']')))
            return StepValue(QStringList());
        skip_space();
        if (_i < _s.size() && _s.at(_i) == QLatin1Char('"')) {
            QStringList out;
            do
                out << text();
            while (take(QLatin1Char(',')));
            expect(QLatin1Char(']'));
            return StepValue(out);
        }
        std::vector<bool> out;
        do {
            const StepValue v = value();
            if (v.kind() != StepValue::Kind::BOOL)
                fail(QStringLiteral("a list holds only texts or only true/false"));
            out.push_back(v.to_bool());
        } while (take(QLatin1Char(',')));
        expect(QLatin1Char(']'));
        return StepValue(out);
    }

    StepValue dict()
    {
        expect(QLatin1Char('{'));
        TextListDict out;
        if (take(QLatin1Char('}')))
            return StepValue(out);
        do {
            const QString key = text();
            expect(QLatin1Char(':'));
            const StepValue v = value();
            // An empty "[]" passes as a list of texts, while "bool[]" is refused.
            if (v.kind() != StepValue::Kind::TEXT_LIST)
                fail(QStringLiteral("a dict maps texts to lists of texts"));
            // Checked before the insert, so a repeated key rejects the line and neither list
            // quietly wins.
            if (out.contains(key))
                fail(QStringLiteral("duplicate key %1").arg(quote(key)));
            out.insert(key, v.to_text_list());
        } while (take(QLatin1Char(',')));
        expect(QLatin1Char('}'));
        return StepValue(out);
    }

    // Refers to the caller's string without copying it, so that string has to outlive the reader;
    // a temporary would leave it dangling.
    const QString& _s;
    int _i = 0;
};

// Builds the step only after the whole line has been read, so a line with a late error contributes
// nothing.
StepPtr parse_line(const QString& line)
{
    LineReader r(line);
    const QString kind_name = r.word();
    if (kind_name.isEmpty())
        r.fail(QStringLiteral("expected a command"));
    const std::optional<StepType> kind = enum_from_name<StepType>(kind_name, Qt::CaseInsensitive);
    if (!kind)
        throw std::runtime_error(QStringLiteral("unknown command \"%1\"").arg(kind_name).toStdString());
    StepParams params;
    while (!r.at_end()) {
        const QString key_name = r.word();
        if (key_name.isEmpty())
            r.fail(QStringLiteral("expected a parameter name"));
        const std::optional<StepParam> key = enum_from_name<StepParam>(key_name, Qt::CaseInsensitive);
        if (!key)
            throw std::runtime_error(QStringLiteral("unknown parameter \"%1\"").arg(key_name).toStdString());
        // Names are matched without regard to case, so the test uses the resolved key: COLUMN_LIST
        // and column_list in one line count as the same parameter.
        if (params.contains(*key))
            throw std::runtime_error(QStringLiteral("parameter %1 given twice").arg(enum_name(*key)).toStdString());
        r.expect(QLatin1Char('='));
        params.set(*key, r.value());
    }
    return std::make_shared<Step>(*kind, std::move(params));
}

} // namespace

QString DpCommands::to_text(const StepList& steps)
{
    QString out;
    for (const StepPtr& step : steps) {
        // Null entries are left out, so the text can have fewer lines than the list has entries.
        if (!step)
            continue;
        QString line = enum_name(step->step_type);
        for (const auto& item : step->step_params)
            line += QLatin1Char(' ') + enum_name(item.first) + QLatin1Char('=') + value_text(item.second);
        out += line + QLatin1Char('\n');
    }
    return out;
}

DpCommands::ParseResult DpCommands::parse(const QString& text)
{
    ParseResult result;
    QStringList problems;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int n = 0; n < lines.size(); ++n) {
        QString line = lines.at(n);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        try {
            // Passes the line with its leading blanks, so that reported columns match what the
            // user sees in the text.
            result.steps.push_back(parse_line(line));
        } catch (const std::runtime_error& e) {
            // The number counts blank and comment lines as well, since n runs over all lines of
            // the text.
            problems << QStringLiteral("Line %1: %2; line skipped.").arg(n + 1).arg(QString::fromStdString(e.what()));
        }
    }
    result.errors_and_warnings = problems.join(QLatin1Char('\n'));
    return result;
}

} // namespace lumivorexcore
