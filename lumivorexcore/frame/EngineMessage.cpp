/*
 * Turns the message of a failed engine statement into words for the person whose formula or filter
 * caused it. for_user looks for an error class such as "Conversion Error:", keeps what stands
 * before it and rewrites what follows. The rewriting runs through two ordered tables, first whole
 * reasons, then type names, and the result is checked last for traces of SQL. The tables and
 * patterns are function-local statics, built at first use and only read afterwards.
 */
#include "lumivorexcore/frame/EngineMessage.h"

#include <QRegularExpression>
#include <utility>
#include <vector>

namespace lumivorexcore {
namespace engine_message {

namespace {

using Rule = std::pair<QRegularExpression, QString>;

// Unicode properties let \w and \b treat accented and non-Latin letters as word characters, so
// that names in a user's own language are matched whole.
QRegularExpression re(const QString& pattern, QRegularExpression::PatternOptions extra = {})
{
    return QRegularExpression(pattern, QRegularExpression::UseUnicodePropertiesOption | extra);
}

// The engine's words for its types, in the user's.
const std::vector<Rule>& type_words()
{
    // Matching is case-sensitive: the lower-case "a date and time" put in for TIMESTAMP is not
    // rewritten again by the DATE rule.
    static const std::vector<Rule> rules{
        {re(QStringLiteral("\\b(?:U?(?:TINY|SMALL|BIG|HUGE)?INT(?:8|16|32|64|128|EGER)?)\\b")),
         QStringLiteral("a whole number")},
        {re(QStringLiteral("\\b(?:DOUBLE|FLOAT|REAL|DECIMAL(?:\\(\\d+,\\s*\\d+\\))?)\\b")), QStringLiteral("a decimal number")},
        {re(QStringLiteral("\\bVARCHAR\\b")), QStringLiteral("text")},
        {re(QStringLiteral("\\bTIMESTAMP(?: WITH TIME ZONE)?\\b")), QStringLiteral("a date and time")},
        {re(QStringLiteral("\\bDATE\\b")), QStringLiteral("a date")},
        {re(QStringLiteral("\\bINTERVAL\\b")), QStringLiteral("a duration")},
        {re(QStringLiteral("\\bBOOLEAN\\b")), QStringLiteral("a true/false value")},
    };
    return rules;
}

// Reasons the engine gives, said as a user would.
const std::vector<Rule>& reasons()
{
    // Applied in this order to the same text: the first rule strips a lead-in, and a later one can
    // then match what remains.
    static const std::vector<Rule> rules{
        {re(QStringLiteral("Failed to parse format specifier [^:]*:\\s*")), QString()},
        {re(QStringLiteral("Unrecognized format for strftime/strptime: ?(\\S*)")),
         QStringLiteral("the date format code \\1 is not known")},
        {re(QStringLiteral("Overflow in (\\w+) of \\w+ \\(([^)]*)\\)!?")),
         QStringLiteral("the result of the \\1 (\\2) is too large")},
        {re(QStringLiteral("Could not convert string '(.*)' to (\\w+)")),
         QStringLiteral("the text '\\1' cannot be read as \\2")},
        {re(QStringLiteral("Type (\\w+) with value (\\S+) can't be cast because the value is out of range for the "
                           "destination type (\\w+)")),
         QStringLiteral("the value \\2 is out of range for \\3")},
    };
    return rules;
}

// Marks of a statement's internals that no user wrote: the row alias and
// column names of the engine's tables, their names, parameters, keywords.
bool shows_internals(const QString& text)
{
    // Case is ignored here, so a plain "from" in a reason counts as a mark too.
    static const QRegularExpression marks(QStringLiteral("\\bs\\.\"|\"c\\d+\"|\\blvx_\\w+|\\$\\d+|\\bSELECT\\b|\\bFROM\\b|"
                                                         "\\bCAST\\(|\\bstrftime\\b|\\bstrptime\\b|\\btry_cast\\b|"
                                                         "\\bregexp_\\w+\\("),
                                          QRegularExpression::CaseInsensitiveOption);
    return text.contains(marks);
}

} // namespace

QString for_user(const QString& text)
{
    // The engine's error class ends the part that is the caller's own.
    static const QRegularExpression error_class(
        QStringLiteral("(?:(?:The statement failed|The statement could not be prepared|The query failed):\\s*)?"
                       "\\b(?:Invalid Input|Out of Range|Conversion|Binder|Parser|Catalog|Not implemented|Constraint|"
                       "Invalid|Mismatch Type|Divide by Zero|Decimal|Syntax|Executor|Expression|Dependency|"
                       "Sequence|INTERNAL|FATAL|Out of Memory|Permission|Parameter Not Resolved|"
                       "Parameter Not Allowed|Invalid type|Unknown Type) Error:\\s*"));
    // The leftmost error class decides. A lead-in like "The query failed:" belongs to the match
    // and is dropped with it.
    const QRegularExpressionMatch m = error_class.match(text);
    if (!m.hasMatch())
        return text;
    // "Total: Conversion Error: ..." keeps "Total: " as its head, untouched by the rules below.
    const QString head = text.left(m.capturedStart());
    QString reason = text.mid(m.capturedEnd());
    // The statement the engine quotes, and anything after it.
    static const QRegularExpression quoted_sql(QStringLiteral("\\s*\\bLINE \\d+:.*$"),
                                               QRegularExpression::DotMatchesEverythingOption);
    reason.remove(quoted_sql);
    reason = reason.section(QLatin1Char('\n'), 0, 0).trimmed();
    for (const Rule& r : reasons())
        reason.replace(r.first, r.second);
    // Types come after reasons because the reason patterns expect a type as one word: "Type INT64
    // with value 300 ..." would no longer match once INT64 read "a whole number".
    for (const Rule& r : type_words())
        reason.replace(r.first, r.second);
    // Checked only after the rewriting: "Unrecognized format for strftime/strptime" would
    // otherwise count as internals before its rule could reword it.
    if (reason.isEmpty() || shows_internals(reason))
        reason = QStringLiteral("the engine could not compute it");
    if (reason.endsWith(QLatin1Char('!')))
        reason.chop(1);
    return head + reason;
}

} // namespace engine_message
} // namespace lumivorexcore
