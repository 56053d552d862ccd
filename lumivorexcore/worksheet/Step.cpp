/*
 * Turns a recorded step into the texts people read and into the JSON form that is stored, and
 * tells which steps reach past the worksheet's data. A display name is chosen by kind and filled
 * from the parameters; the review text starts with that name and adds the code, connection or
 * registry behind it. For code steps the name comes from a small scanner that finds the function a
 * block of Python defines without running it. The questions about a step and its review text share
 * the same helper tests, so they agree on what counts as a database source. Writing JSON skips
 * null steps, while reading it throws at the first malformed entry.
 */
#include "lumivorexcore/worksheet/Step.h"

#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/result/Err.h"

#include <QByteArray>
#include <QSet>

namespace lumivorexcore {

// ---------------------------------------------------------------- friendly names

namespace {

QString one_line(QString text)
{
    // The pair goes first so that a Windows line end becomes one space; replacing the single
    // characters first would leave two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

QString quoted(const QString& text)
{
    return QStringLiteral("\"%1\"").arg(text);
}

QString sort_text(const QStringList& columns, const std::vector<bool>& ascending)
{
    QStringList parts;
    for (int i = 0; i < columns.size(); ++i) {
        // A column without a direction of its own reads as ascending, so a short or empty list
        // never indexes past its end: columns a, b with the single direction false give "a
        // descending, b ascending".
        const bool asc = static_cast<size_t>(i) < ascending.size() ? ascending[static_cast<size_t>(i)] : true;
        parts << columns[i] + (asc ? QStringLiteral(" ascending") : QStringLiteral(" descending"));
    }
    return parts.join(QStringLiteral(", "));
}

// The plain code of a RUN_CODE step (Base64 of UTF-8 when encoded).
QString step_code(const StepParams& p)
{
    const QString code = p.value(StepParam::CODE_BLOCK).to_text();
    if (!p.value(StepParam::CODE_BLOCK_IS_ENCODED).to_bool())
        return code;
    // Strict decoding yields nothing at all for malformed Base64, not a partly decoded script.
    // Characters outside Latin-1 become "?" in toLatin1(), which is no Base64 digit, so they fail
    // here too. Callers see a failed decoding as empty code.
    const auto decoded = QByteArray::fromBase64Encoding(code.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? QString::fromUtf8(*decoded) : QString();
}

} // namespace

QString Step::get_friendly_name() const
{
    const StepParams& p = step_params;
    // Expressions and values may span several lines; folding their line breaks here keeps them
    // from breaking up the name.
    auto text = [&](StepParam key) { return one_line(p.value(key).display_text()); };
    auto column_list = [&] { return p.value(StepParam::COLUMN_LIST).to_text_list().join(QStringLiteral(", ")); };

    switch (step_type) {
    case StepType::LOAD: {
        const ConnConfPtr conf = p.value(StepParam::CONN_CONF).to_conn_conf();
        return conf ? QStringLiteral("Load: %1").arg(one_line(conf->friendly_long_desc())) : QStringLiteral("Load");
    }
    case StepType::DELETE_COLUMNS: return QStringLiteral("Delete columns: %1").arg(column_list());
    case StepType::RENAME_COLUMN:
        // The two-argument arg() fills both places in one pass, so a column that is itself called
        // "%2" stays as it is. Chained single calls would substitute into the text just inserted.
        return QStringLiteral("Rename column: %1 -> %2").arg(text(StepParam::FROM_COLUMN_NAME),
                                                             text(StepParam::TO_COLUMN_NAME));
    case StepType::RUN_FILTER: return QStringLiteral("Filter: %1").arg(text(StepParam::FILTER_EXPRESSION));
    case StepType::CHANGE_COLUMN_TYPE:
        return QStringLiteral("Change column type: %1 -> %2").arg(text(StepParam::COLUMN_NAME),
                                                                  text(StepParam::COLUMN_TYPE));
    case StepType::SORT:
        return QStringLiteral("Sort: %1").arg(sort_text(p.value(StepParam::COLUMN_LIST).to_text_list(),
                                                        p.value(StepParam::ASCENDING_LIST).to_bool_list()));
    case StepType::ONE_HOT: return QStringLiteral("One-hot encoding: %1").arg(text(StepParam::COLUMN_NAME));
    case StepType::CATEGORICAL_MAP: return QStringLiteral("Categorical mapping: %1").arg(text(StepParam::COLUMN_NAME));
    case StepType::SPLIT_COLUMN:
        return QStringLiteral("Split column: %1 using %2")
            .arg(text(StepParam::COLUMN_NAME), quoted(p.value(StepParam::SPLIT_USING).to_text()));
    case StepType::GROUP_BY: {
        QString name = QStringLiteral("Group by: %1").arg(column_list());
        // The dictionary is read only to learn whether there are aggregations; without the test a
        // plain grouping would end in an empty pair of brackets. The text is appended with +=, so
        // percent signs in column names are not taken for places to fill.
        const TextListDict aggs = p.value(StepParam::GROUP_BY_AGG_DICT).to_text_list_dict();
        if (!aggs.empty())
            name += QStringLiteral(" (%1)").arg(p.value(StepParam::GROUP_BY_AGG_DICT).display_text());
        return one_line(name);
    }
    case StepType::UPDATE_VALUES:
        return QStringLiteral("Update values of %1: %2 -> %3")
            .arg(text(StepParam::COLUMN_NAME), text(StepParam::OLD_VALUE), text(StepParam::NEW_VALUE));
    case StepType::RUN_FORMULA:
        return QStringLiteral("Formula: %1 = %2").arg(text(StepParam::NEW_COLUMN_NAME),
                                                      text(StepParam::FORMULA_EXPRESSION));
    case StepType::HANDLE_MISSING: {
        QString technique = p.value(StepParam::HANDLE_MISSING_TECHNIQUE).to_text();
        if (technique == QLatin1String("custom"))
            technique += QStringLiteral(" (%1)").arg(text(StepParam::HANDLE_MISSING_CUSTOM_VALUE));
        const QString columns = column_list();
        return QStringLiteral("Handle missing values: %1 in %2")
            .arg(technique, columns.isEmpty() ? QStringLiteral("all columns") : columns);
    }
    case StepType::JOIN: {
        const QString technique = p.value(StepParam::JOIN_TECHNIQUE).to_text();
        QString right = p.value(StepParam::RIGHT_WS_NAME).to_text();
        // The right side is named by its worksheet when it has one, then by its connection, and by
        // a fixed phrase when the step holds neither.
        if (right.isEmpty()) {
            const ConnConfPtr conf = p.value(StepParam::CONN_CONF).to_conn_conf();
            right = conf ? conf->friendly_desc() : QStringLiteral("another worksheet");
        }
        QString name = QStringLiteral("Join: %1 join with %2").arg(technique, right);
        const QString left_key = p.value(StepParam::LEFT_KEY_COLUMN_NAME).to_text();
        const QString right_key = p.value(StepParam::RIGHT_KEY_COLUMN_NAME).to_text();
        // A cross join pairs every row with every row and has no keys, so leftover key parameters
        // are not shown. For the other joins one key is enough to show the clause.
        if (technique != QLatin1String("cross") && !(left_key.isEmpty() && right_key.isEmpty()))
            name += QStringLiteral(" on %1 = %2").arg(left_key, right_key);
        return one_line(name);
    }
    case StepType::RUN_CODE: {
        // Code that cannot be decoded, or that defines no function at its top level, gives an
        // empty name here and falls back to the bare label.
        const QString method = get_method_name_in_code(step_code(p));
        return method.isEmpty() ? QStringLiteral("Custom code") : QStringLiteral("Custom code: %1()").arg(method);
    }
    case StepType::SAVE: {
        const ConnConfPtr conf = p.value(StepParam::CONN_CONF).to_conn_conf();
        return conf ? QStringLiteral("Save: %1").arg(one_line(conf->friendly_long_desc())) : QStringLiteral("Save");
    }
    case StepType::MODEL_BUILD: {
        const StepRecordPtr model = p.value(StepParam::MODEL_CONF).to_record();
        return model ? QStringLiteral("Build model: %1").arg(one_line(model->display_text()))
                     : QStringLiteral("Build model");
    }
    case StepType::NODE_PREDICT: {
        // A model URI wins over a configuration path when the step holds both.
        QString model = p.value(StepParam::NODE_MODEL_MLFLOW_MODEL_URI).to_text();
        if (model.isEmpty())
            model = p.value(StepParam::NODE_MODEL_CONF_PATH).to_text();
        QString name = QStringLiteral("Predict: %1").arg(text(StepParam::NEW_COLUMN_NAME));
        if (!model.isEmpty())
            name += QStringLiteral(" with %1").arg(model);
        return one_line(name);
    }
    }
    // Each enumerator has a case that returns, so only a value outside them gets here. The switch
    // has no default, which lets a compiler warn when a new kind is added without a name.
    return enum_name(step_type);
}

// ---------------------------------------------------------------- review

namespace {

// The database or search service that a load or a join reads with its
// query; null for other steps and sources.
RelationalConnConfPtr database_read(const Step& s)
{
    // The kind has to be tested first: a SAVE step carries a CONN_CONF as well, and it writes to
    // that place and is not a read.
    if (!is_load_step(s.step_type) && s.step_type != StepType::JOIN)
        return nullptr;
    const ConnConfPtr conf = s.step_params.value(StepParam::CONN_CONF).to_conn_conf();
    if (!conf || !RelationalConnConf::is_relational(conf->conn_type()))
        return nullptr;
    // The cast can still give null when the object is of another class than its connection type
    // says, and callers then treat the step as reading no database.
    return std::dynamic_pointer_cast<RelationalConnConf>(conf);
}

} // namespace

bool Step::acts_beyond_data() const
{
    switch (step_type) {
    case StepType::SAVE:
    case StepType::RUN_CODE:
    case StepType::MODEL_BUILD:
    case StepType::NODE_PREDICT: return true;
    default: break;
    }
    // Loads and joins are decided by their source, not their kind: joining with another worksheet
    // stays within the data, while joining with a database query does not. The last test then
    // catches steps that carry user-defined functions.
    if (database_read(*this))
        return true;
    return runs_python();
}

bool Step::reads_database() const { return database_read(*this) != nullptr; }

bool Step::runs_python() const
{
    // The function texts are joined and trimmed so that a list of blank entries, such as "" and "
    // ", does not count as code. The list is looked at for every kind of step, not just for
    // formulas.
    return step_type == StepType::RUN_CODE
           || !step_params.value(StepParam::UDF_DEF_CODE_LIST).to_text_list().join(QString()).trimmed().isEmpty();
}

QString Step::action_text() const
{
    // Uses the same test that decides whether a step needs agreement, so a step gets review text
    // exactly when acts_beyond_data() is true. A new condition there needs its details added
    // below, or the user sees only the name.
    if (!acts_beyond_data())
        return QString();
    QStringList parts{get_friendly_name()};
    if (step_type == StepType::RUN_CODE) {
        const QString code = step_code(step_params);
        // When decoding yields nothing, the stored text is shown as it is, so the user does not
        // get an empty review of a step that does hold something.
        parts << (code.isEmpty() ? step_params.value(StepParam::CODE_BLOCK).to_text() : code);
    }
    if (const RelationalConnConfPtr db = database_read(*this))
        parts << db->review_text();
    if (step_type == StepType::NODE_PREDICT) {
        const QString registry = step_params.value(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI).to_text().trimmed();
        if (!registry.isEmpty())
            parts << QStringLiteral("Model registry: ") + registry;
    }
    // Blank entries are left out by the same rule as in runs_python(), which keeps empty lines
    // from the text.
    for (const QString& udf : step_params.value(StepParam::UDF_DEF_CODE_LIST).to_text_list())
        if (!udf.trimmed().isEmpty())
            parts << udf;
    return parts.join(QLatin1Char('\n'));
}

// ---------------------------------------------------------------- method names

namespace {

bool is_id_start(QChar c)
{
    return c == QLatin1Char('_') || c.isLetter();
}

bool is_id_char(QChar c)
{
    // Combining marks and connector punctuation are allowed after the first character, so an
    // accented letter written as a base letter plus a mark does not cut a name in two.
    return c == QLatin1Char('_') || c.isLetterOrNumber() || c.category() == QChar::Mark_NonSpacing
           || c.category() == QChar::Mark_SpacingCombining || c.category() == QChar::Punctuation_Connector;
}

bool is_newline(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

bool is_blank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\f');
}

bool is_quote(QChar c)
{
    return c == QLatin1Char('\'') || c == QLatin1Char('"');
}

bool is_string_prefix(const QString& word)
{
    static const QSet<QString> prefixes{QStringLiteral("r"),  QStringLiteral("u"),  QStringLiteral("b"),
                                        QStringLiteral("f"),  QStringLiteral("br"), QStringLiteral("rb"),
                                        QStringLiteral("fr"), QStringLiteral("rf")};
    // Python takes these prefixes in either case, so "Rb" is looked up as "rb".
    return prefixes.contains(word.toLower());
}

// Index just past the string literal whose opening quote is at `i`. A
// one-line string that meets the end of its line ends there, as a tokenizer
// reporting the error would; the backslash escapes the next character in
// every kind of string (also a quote in a raw string).
int skip_string(const QString& code, int i)
{
    const int n = code.size();
    const QChar q = code[i];
    // An empty string is not taken for an opening triple quote: for '' followed by a space the
    // third character differs, one quote is skipped and the loop closes on the second. Testing for
    // the triple form first is needed, since ''' would otherwise read as an empty string and a new
    // opening quote.
    const bool triple = i + 2 < n && code[i + 1] == q && code[i + 2] == q;
    i += triple ? 3 : 1;
    while (i < n) {
        const QChar c = code[i];
        if (c == QLatin1Char('\\')) {
            // This may step beyond the end when the backslash is the last character. The loop then
            // stops and the function returns n, so the caller never gets an index past the text.
            i += 2;
            continue;
        }
        if (triple) {
            if (c == q && i + 2 < n && code[i + 1] == q && code[i + 2] == q)
                return i + 3;
        } else if (c == q) {
            return i + 1;
        } else if (is_newline(c)) {
            // Returns the line break itself, not the place after it, so that the main scan sees it
            // and marks the start of a new line.
            return i;
        }
        ++i;
    }
    return n;
}

// Index past keyword `word` at `i` when it stands there as a whole word and is
// followed by a blank; -1 otherwise.
int keyword_end(const QString& code, int i, QLatin1String word)
{
    const int n = code.size();
    const int len = static_cast<int>(word.size());
    // Only the right edge of the word is checked: "default" fails because "a" follows "def". The
    // left edge is up to the caller, which starts at the beginning of a line or just past blanks.
    // For "def   f(" at 0 the result is 6, the index of "f".
    if (i + len >= n || code.midRef(i, len) != word || !is_blank(code[i + len]))
        return -1;
    int j = i + len;
    while (j < n && is_blank(code[j]))
        ++j;
    return j;
}

// The name of "def name(" or "async def name(" starting at `i`, else "".
QString def_name_at(const QString& code, int i)
{
    const int n = code.size();
    // For "async def run (x)" the index moves to 6 and then to 10, the name is "run", and the
    // blank before the bracket is skipped. "async with" passes the first test but fails the
    // second, so it gives no name.
    const int after_async = keyword_end(code, i, QLatin1String("async"));
    if (after_async >= 0)
        i = after_async;
    int j = keyword_end(code, i, QLatin1String("def"));
    if (j < 0 || j >= n || !is_id_start(code[j]))
        return {};
    const int start = j;
    while (j < n && is_id_char(code[j]))
        ++j;
    const QString name = code.mid(start, j - start);
    while (j < n && is_blank(code[j]))
        ++j;
    return j < n && code[j] == QLatin1Char('(') ? name : QString();
}

} // namespace

QString Step::get_method_name_in_code(const QString& code)
{
    const int n = code.size();
    QString first_name;
    // A leading byte order mark is stepped over, since a definition on the first line would
    // otherwise not stand at the start of its line and be missed.
    int i = (n > 0 && code[0] == QChar(0xFEFF)) ? 1 : 0;
    bool line_start = true; // at the start of a physical line
    int depth = 0;          // open brackets: their lines continue one logical line

    while (i < n) {
        if (line_start) {
            line_start = false;
            // Only an unindented line outside brackets can hold a top-level definition. Lines
            // inside a triple-quoted string never reach this test, because skip_string() consumes
            // their line breaks.
            if (depth == 0 && !is_blank(code[i])) {
                const QString name = def_name_at(code, i);
                if (!name.isEmpty()) {
                    // A public name ends the scan at once. A private one is only remembered, and
                    // just the first: "_a", "_b", "c" gives "c", while "_a", "_b" gives "_a".
                    if (!name.startsWith(QLatin1Char('_')))
                        return name;
                    if (first_name.isEmpty())
                        first_name = name;
                }
            }
        }
        const QChar c = code[i];
        if (c == QLatin1Char('#')) {
            // Comments are skipped as a whole, so a quote or bracket in one cannot open a string
            // or change the depth. The line break is left for the next round.
            while (i < n && !is_newline(code[i]))
                ++i;
        } else if (c == QLatin1Char('\\') && i + 1 < n && is_newline(code[i + 1])) {
            // explicit line joining: the next line continues this one
            i += 2;
            if (code[i - 1] == QLatin1Char('\r') && i < n && code[i] == QLatin1Char('\n'))
                ++i;
        } else if (is_newline(c)) {
            ++i;
            if (c == QLatin1Char('\r') && i < n && code[i] == QLatin1Char('\n'))
                ++i;
            line_start = true;
        } else if (is_quote(c)) {
            i = skip_string(code, i);
        } else if (is_id_start(c)) {
            const int start = i;
            while (i < n && is_id_char(code[i]))
                ++i;
            if (i < n && is_quote(code[i]) && is_string_prefix(code.mid(start, i - start)))
                i = skip_string(code, i);
        } else {
            // The depth never goes below zero. If a stray closing bracket could make it negative,
            // the test for depth 0 would fail on the lines after it and hide their definitions.
            if (c == QLatin1Char('(') || c == QLatin1Char('[') || c == QLatin1Char('{'))
                ++depth;
            else if ((c == QLatin1Char(')') || c == QLatin1Char(']') || c == QLatin1Char('}')) && depth > 0)
                --depth;
            ++i;
        }
    }
    return first_name;
}

const QStringList& Step::python_keywords()
{
    static const QStringList keywords{
        QStringLiteral("False"),  QStringLiteral("None"),     QStringLiteral("True"),    QStringLiteral("and"),
        QStringLiteral("as"),     QStringLiteral("assert"),   QStringLiteral("async"),   QStringLiteral("await"),
        QStringLiteral("break"),  QStringLiteral("class"),    QStringLiteral("continue"), QStringLiteral("def"),
        QStringLiteral("del"),    QStringLiteral("elif"),     QStringLiteral("else"),    QStringLiteral("except"),
        QStringLiteral("finally"), QStringLiteral("for"),     QStringLiteral("from"),    QStringLiteral("global"),
        QStringLiteral("if"),     QStringLiteral("import"),   QStringLiteral("in"),      QStringLiteral("is"),
        QStringLiteral("lambda"), QStringLiteral("nonlocal"), QStringLiteral("not"),     QStringLiteral("or"),
        QStringLiteral("pass"),   QStringLiteral("raise"),    QStringLiteral("return"),  QStringLiteral("try"),
        QStringLiteral("while"),  QStringLiteral("with"),     QStringLiteral("yield")};
    return keywords;
}

bool Step::is_valid_method_name(const QString& name)
{
    // Both iterators come from the one list that python_keywords() returns by reference; if it
    // returned a copy, they would belong to two different lists. The lookup minds case, so "none"
    // passes and "None" does not.
    static const QSet<QString> keywords(python_keywords().cbegin(), python_keywords().cend());
    if (name.isEmpty() || name.startsWith(QLatin1Char('_')) || !is_id_start(name[0]))
        return false;
    for (const QChar c : name) {
        if (!is_id_char(c))
            return false;
    }
    return !keywords.contains(name);
}

// ---------------------------------------------------------------- dict form

namespace {
// Writer and reader share these keys. Changing one makes dictionaries stored before unreadable, as
// the reader would no longer find their type or would take their parameters as absent.
const QString K_STEP_TYPE = QStringLiteral("step_type");
const QString K_STEP_PARAMS = QStringLiteral("step_params");
} // namespace

QJsonObject Step::to_dict() const
{
    // An array of pairs is used because a QJsonObject sorts its keys and would lose the order of
    // the parameters.
    QJsonArray params;
    for (const auto& item : step_params)
        params.append(QJsonArray{enum_name(item.first), item.second.to_json()});
    QJsonObject dict;
    dict.insert(K_STEP_TYPE, enum_name(step_type));
    dict.insert(K_STEP_PARAMS, params);
    return dict;
}

Step Step::from_dict(const QJsonObject& dict)
{
    const QString type_name = dict.value(K_STEP_TYPE).toString();
    const auto kind = enum_from_name<StepType>(type_name);
    if (!kind)
        throw LVXException(QStringLiteral("Unknown step type '%1'").arg(type_name));

    Step step(*kind);
    const QJsonValue params = dict.value(K_STEP_PARAMS);
    // A dictionary without parameters is accepted as a step that has none; a value of another type
    // than a list is an error.
    if (params.isNull() || params.isUndefined())
        return step;
    if (!params.isArray())
        throw LVXException(QStringLiteral("The parameters of a %1 step must be a list of pairs").arg(type_name));
    for (const QJsonValue item : params.toArray()) {
        const QJsonArray pair = item.toArray();
        // toArray() turns anything that is no array into an empty one, so the entry is tested
        // before its parts are used. An entry such as ["SORT"] or one with three parts is refused,
        // not shortened.
        if (!item.isArray() || pair.size() != 2 || !pair.at(0).isString())
            throw LVXException(QStringLiteral("The parameters of a %1 step must be a list of pairs").arg(type_name));
        const auto key = enum_from_name<StepParam>(pair.at(0).toString());
        if (!key)
            throw LVXException(QStringLiteral("Unknown step parameter '%1'").arg(pair.at(0).toString()));
        step.step_params.set(*key, StepValue::from_json(pair.at(1)));
    }
    return step;
}

StepList Step::from_dict_list(const QJsonArray& dict_list)
{
    // The first bad entry throws and discards the list built so far, so a caller gets all the
    // steps or none.
    StepList steps;
    for (const QJsonValue item : dict_list) {
        if (!item.isObject())
            throw LVXException(QStringLiteral("A step must be an object"));
        steps.push_back(std::make_shared<Step>(from_dict(item.toObject())));
    }
    return steps;
}

QJsonArray Step::to_dict_list(const StepList& steps)
{
    QJsonArray out;
    for (const StepPtr& step : steps) {
        // Null entries are dropped, so the array can be shorter than the list and its positions
        // need not match.
        if (step)
            out.append(step->to_dict());
    }
    return out;
}

} // namespace lumivorexcore
