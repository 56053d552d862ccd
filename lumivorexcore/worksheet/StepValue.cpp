/*
 * Turns step parameter values into JSON and display text, reads them back from JSON, and
 * implements the ordered maps that hold them. A StepValue keeps its data in a variant, and kind()
 * is the index of the active alternative, so the Kind enumerators and the Variant type list must
 * stay in the same order for the switches here to work. to_json() wraps kinds other than none,
 * flag and text in a one-member object, and from_json() picks the kind to rebuild from that
 * member's name. Records go through a mutex-guarded registry of readers, so a record type must be
 * registered before JSON holding it is read. TextListDict and StepParams are vectors searched from
 * the front; their insertion paths keep keys unique, which lookup, removal and equality rely on.
 */
#include "lumivorexcore/worksheet/StepValue.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/JsonUtil.h"

#include <QDateTime>
#include <QJsonArray>
#include <cmath>
#include <map>
#include <mutex>

namespace lumivorexcore {

// ---------------------------------------------------------------- enum tables

const std::vector<std::pair<StepType, const char*>>& EnumTable<StepType>::entries()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const std::vector<std::pair<StepType, const char*>> table{
        {StepType::DELETE_COLUMNS, "DELETE_COLUMNS"},
        {StepType::RENAME_COLUMN, "RENAME_COLUMN"},
        {StepType::RUN_FILTER, "RUN_FILTER"},
        {StepType::CHANGE_COLUMN_TYPE, "CHANGE_COLUMN_TYPE"},
        {StepType::SORT, "SORT"},
        {StepType::ONE_HOT, "ONE_HOT"},
        {StepType::CATEGORICAL_MAP, "CATEGORICAL_MAP"},
        {StepType::SPLIT_COLUMN, "SPLIT_COLUMN"},
        {StepType::GROUP_BY, "GROUP_BY"},
        {StepType::UPDATE_VALUES, "UPDATE_VALUES"},
        {StepType::RUN_FORMULA, "RUN_FORMULA"},
        {StepType::HANDLE_MISSING, "HANDLE_MISSING"},
        {StepType::JOIN, "JOIN"},
        {StepType::RUN_CODE, "RUN_CODE"},
        {StepType::SAVE, "SAVE"},
        {StepType::MODEL_BUILD, "MODEL_BUILD"},
        {StepType::NODE_PREDICT, "NODE_PREDICT"},
        {StepType::LOAD, "LOAD"},
    };
    return table;
}

const std::vector<std::pair<StepParam, const char*>>& EnumTable<StepParam>::entries()
{
    static const std::vector<std::pair<StepParam, const char*>> table{
        {StepParam::CONN_CONF, "CONN_CONF"},
        {StepParam::NODE_ENG_CONF, "NODE_ENG_CONF"},
        {StepParam::COLUMN_LIST, "COLUMN_LIST"},
        {StepParam::COLUMN_NAME, "COLUMN_NAME"},
        {StepParam::COLUMN_TYPE, "COLUMN_TYPE"},
        {StepParam::COLUMN_PREFIX, "COLUMN_PREFIX"},
        {StepParam::COLUMN_SUFFIX, "COLUMN_SUFFIX"},
        {StepParam::FROM_COLUMN_NAME, "FROM_COLUMN_NAME"},
        {StepParam::TO_COLUMN_NAME, "TO_COLUMN_NAME"},
        {StepParam::NEW_COLUMN_NAME, "NEW_COLUMN_NAME"},
        {StepParam::FILTER_EXPRESSION, "FILTER_EXPRESSION"},
        {StepParam::ASCENDING_LIST, "ASCENDING_LIST"},
        {StepParam::SPLIT_USING, "SPLIT_USING"},
        {StepParam::NUMBER_OF_SPLITS, "NUMBER_OF_SPLITS"},
        {StepParam::GROUP_BY_AGG_DICT, "GROUP_BY_AGG_DICT"},
        {StepParam::OLD_VALUE, "OLD_VALUE"},
        {StepParam::NEW_VALUE, "NEW_VALUE"},
        {StepParam::FORMULA_EXPRESSION, "FORMULA_EXPRESSION"},
        {StepParam::UDF_DEF_CODE_LIST, "UDF_DEF_CODE_LIST"},
        {StepParam::HANDLE_MISSING_TECHNIQUE, "HANDLE_MISSING_TECHNIQUE"},
        {StepParam::HANDLE_MISSING_CUSTOM_VALUE, "HANDLE_MISSING_CUSTOM_VALUE"},
        {StepParam::RIGHT_WS_UUID, "RIGHT_WS_UUID"},
        {StepParam::RIGHT_WS_NAME, "RIGHT_WS_NAME"},
        {StepParam::LEFT_KEY_COLUMN_NAME, "LEFT_KEY_COLUMN_NAME"},
        {StepParam::RIGHT_KEY_COLUMN_NAME, "RIGHT_KEY_COLUMN_NAME"},
        {StepParam::JOIN_TECHNIQUE, "JOIN_TECHNIQUE"},
        {StepParam::JOIN_SUFFIX_FOR_OVERLAP, "JOIN_SUFFIX_FOR_OVERLAP"},
        {StepParam::JOIN_SUMMARY_COLUMN, "JOIN_SUMMARY_COLUMN"},
        {StepParam::CODE_BLOCK, "CODE_BLOCK"},
        {StepParam::CODE_BLOCK_IS_ENCODED, "CODE_BLOCK_IS_ENCODED"},
        {StepParam::MODEL_CONF, "MODEL_CONF"},
        {StepParam::NODE_MODEL_MLFLOW_TRACKING_URI, "NODE_MODEL_MLFLOW_TRACKING_URI"},
        {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, "NODE_MODEL_MLFLOW_MODEL_URI"},
        {StepParam::NODE_MODEL_CONF_PATH, "NODE_MODEL_CONF_PATH"},
        {StepParam::NODE_MODEL_CONF_DATA, "NODE_MODEL_CONF_DATA"},
        {StepParam::ONE_HOT_WHOLE_NUMBER_NAMES, "ONE_HOT_WHOLE_NUMBER_NAMES"},
    };
    return table;
}

bool is_load_step(StepType kind)
{
    return kind == StepType::LOAD;
}

// ---------------------------------------------------------------- timestamp

QString StepTimestamp::to_text() const
{
    // Floor division so that times before 1970 keep a positive fraction.
    int64_t secs = micros / 1000000;
    // C++ division truncates toward zero, so a negative time yields a negative remainder that has
    // to be moved into 0..999999. For micros = -1500000, secs is -1 and frac is -500000; the
    // correction makes them -2 and 500000, which prints as 1969-12-31 23:59:58.500000.
    int64_t frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    // The value has no zone, so it is formatted as UTC; local time would shift the text by the
    // machine's offset.
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(secs, Qt::UTC);
    QString text = dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Padding to six digits keeps the place value of the fraction: 1500 microseconds becomes
    // ".001500", not ".1500".
    if (frac != 0)
        text += QStringLiteral(".%1").arg(frac, 6, 10, QLatin1Char('0'));
    return text;
}

// ---------------------------------------------------------------- TextListDict

TextListDict::TextListDict(std::initializer_list<Item> items)
{
    // Going through insert() keeps keys unique: for a repeated key the last list wins, in the
    // position of the first.
    for (const Item& item : items)
        insert(item.first, item.second);
}

void TextListDict::insert(const QString& key, const QStringList& values)
{
    for (Item& item : _items) {
        if (item.first == key) {
            item.second = values;
            return;
        }
    }
    // Reached only when no entry has this key, so appending cannot create a duplicate.
    _items.emplace_back(key, values);
}

bool TextListDict::contains(const QString& key) const
{
    for (const Item& item : _items) {
        if (item.first == key)
            return true;
    }
    return false;
}

// An absent key and a key stored with an empty list give the same result here; contains() tells
// them apart.
QStringList TextListDict::value(const QString& key) const
{
    for (const Item& item : _items) {
        if (item.first == key)
            return item.second;
    }
    return {};
}

bool TextListDict::remove(const QString& key)
{
    for (auto it = _items.begin(); it != _items.end(); ++it) {
        if (it->first == key) {
            // Erasing invalidates the iterator, so the loop must end here. Since keys are unique,
            // no second match can remain.
            _items.erase(it);
            return true;
        }
    }
    return false;
}

QStringList TextListDict::keys() const
{
    QStringList out;
    for (const Item& item : _items)
        out << item.first;
    return out;
}

bool TextListDict::operator==(const TextListDict& o) const
{
    // With equal sizes and unique keys on both sides, finding each entry of one map in the other
    // is enough; no check in the opposite direction is needed.
    if (_items.size() != o._items.size())
        return false;
    for (const Item& item : _items) {
        // The contains() test matters for empty lists: without it {a: []} would equal {b: []},
        // because value() returns an empty list for a missing key.
        if (!o.contains(item.first) || o.value(item.first) != item.second)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- StepRecord

namespace {

// Readers by record type name. The map may only be touched while the mutex is held.
struct RecordRegistry {
    std::mutex mutex;
    std::map<QString, StepRecord::Reader> readers;
};

RecordRegistry& record_registry()
{
    // A function-local static is created on first use, so register_type() also works when called
    // from a static initializer in another source file, whatever the initialization order.
    static RecordRegistry r;
    return r;
}

} // namespace

// Two records are equal when their JSON is, so a field that a subclass leaves out of to_json()
// does not take part in the comparison unless the subclass overrides this method.
bool StepRecord::equals(const StepRecord& o) const
{
    return record_type() == o.record_type() && to_json() == o.to_json();
}

void StepRecord::register_type(const QString& record_type, Reader reader)
{
    RecordRegistry& r = record_registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.readers[record_type] = std::move(reader);
}

StepRecordPtr StepRecord::from_json(const QString& record_type, const QJsonObject& obj)
{
    // The reader is copied out under the lock and called after it is released. A reader may itself
    // read a nested record through this method, and std::mutex is not recursive, so calling it
    // under the lock could deadlock.
    Reader reader;
    {
        RecordRegistry& r = record_registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.readers.find(record_type);
        if (it != r.readers.end())
            reader = it->second;
    }
    // An empty function means that the name was not found, or that an empty reader was registered
    // for it; both are reported as unknown.
    if (!reader)
        throw LVXException(QStringLiteral("Unknown record type '%1'").arg(record_type));
    StepRecordPtr record = reader(obj);
    // StepValue stores a null handle as none, so without this check a reader that returns null
    // would silently turn a record into a missing value.
    if (!record)
        throw LVXException(QStringLiteral("Could not read a record of type '%1'").arg(record_type));
    return record;
}

// ---------------------------------------------------------------- StepValue

namespace {

// These tags are part of the JSON format and are shared by to_json() and from_json(). Changing a
// text makes JSON written with the old one fail to load as an unknown kind.
const QString T_INT = QStringLiteral("int");
const QString T_FLOAT = QStringLiteral("float");
const QString T_TIMESTAMP = QStringLiteral("timestamp");
const QString T_STR_LIST = QStringLiteral("str_list");
const QString T_BOOL_LIST = QStringLiteral("bool_list");
const QString T_STR_LIST_DICT = QStringLiteral("str_list_dict");
const QString T_CONN_CONF = QStringLiteral("conn_conf");
const QString T_ENG_CONF = QStringLiteral("eng_conf");
const QString T_RECORD = QStringLiteral("record");

// Being noreturn lets from_json() end in a call to this function without a return statement after
// it.
[[noreturn]] void bad_json(const QString& what)
{
    throw LVXException(QStringLiteral("Invalid step value: %1").arg(what));
}

// Makes the single-member object that from_json() expects; a second member would cause it to be
// rejected.
QJsonObject tagged(const QString& tag, const QJsonValue& payload)
{
    QJsonObject obj;
    obj.insert(tag, payload);
    return obj;
}

// Plain == is false for NaN against NaN, which would make a value holding NaN differ from its own
// copy. Zero and negative zero still compare equal.
bool same_double(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b;
}

} // namespace

// Kinds are not converted into each other: a whole number 1 gives the default here, not true.
bool StepValue::to_bool(bool def) const
{
    const bool* v = get_if<bool>();
    return v ? *v : def;
}

// A decimal number is not truncated: 2.0 gives the default, not 2.
int64_t StepValue::to_int(int64_t def) const
{
    const int64_t* v = get_if<int64_t>();
    return v ? *v : def;
}

double StepValue::to_double(double def) const
{
    if (const double* v = get_if<double>())
        return *v;
    // Widening is exact only up to 2^53 in magnitude; 9007199254740993 comes back as
    // 9007199254740992.
    if (const int64_t* v = get_if<int64_t>())
        return static_cast<double>(*v);
    return def;
}

// A stored empty text and a value of another kind both give an empty result; kind() or holds()
// tells them apart.
QString StepValue::to_text() const
{
    const QString* v = get_if<QString>();
    return v ? *v : QString();
}

QStringList StepValue::to_text_list() const
{
    const QStringList* v = get_if<QStringList>();
    return v ? *v : QStringList();
}

std::vector<bool> StepValue::to_bool_list() const
{
    const std::vector<bool>* v = get_if<std::vector<bool>>();
    return v ? *v : std::vector<bool>();
}

TextListDict StepValue::to_text_list_dict() const
{
    const TextListDict* v = get_if<TextListDict>();
    return v ? *v : TextListDict();
}

// Null means that the value is of another kind. The constructors store a null handle as none, so a
// value of kind CONN_CONF has a non-null pointer; the same holds for the engine and record
// getters.
ConnConfPtr StepValue::to_conn_conf() const
{
    const ConnConfPtr* v = get_if<ConnConfPtr>();
    return v ? *v : nullptr;
}

EngConfPtr StepValue::to_eng_conf() const
{
    const EngConfPtr* v = get_if<EngConfPtr>();
    return v ? *v : nullptr;
}

StepRecordPtr StepValue::to_record() const
{
    const StepRecordPtr* v = get_if<StepRecordPtr>();
    return v ? *v : nullptr;
}

QString StepValue::display_text() const
{
    switch (kind()) {
    case Kind::NONE: return QStringLiteral("None");
    case Kind::BOOL: return to_bool() ? QStringLiteral("True") : QStringLiteral("False");
    case Kind::INT: return QString::number(to_int());
    case Kind::DOUBLE: {
        const double d = to_double();
        QString text = JsonUtil::double_to_text(d);
        // Keeps a decimal number recognizable as one: the text "3" becomes "3.0", while "0.1" and
        // texts with an exponent stay as they are. NaN and infinity are excluded because a suffix
        // would make no sense on them.
        if (std::isfinite(d) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
            text += QStringLiteral(".0");
        return text;
    }
    case Kind::TEXT: return to_text();
    // get_if() cannot return null here, since kind() has just established which alternative is
    // active.
    case Kind::TIMESTAMP: return get_if<StepTimestamp>()->to_text();
    case Kind::TEXT_LIST: return to_text_list().join(QStringLiteral(", "));
    case Kind::BOOL_LIST: {
        QStringList parts;
        for (bool b : to_bool_list())
            parts << (b ? QStringLiteral("True") : QStringLiteral("False"));
        return parts.join(QStringLiteral(", "));
    }
    case Kind::TEXT_LIST_DICT: {
        QStringList parts;
        // The two-argument arg() fills both places in one pass, so a key that contains "%2" is not
        // expanded. Two entries read like "a: sum, mean; b: max".
        for (const auto& item : get_if<TextListDict>()->items())
            parts << QStringLiteral("%1: %2").arg(item.first, item.second.join(QStringLiteral(", ")));
        return parts.join(QStringLiteral("; "));
    }
    // This and the next two cases dereference without a null check, relying on the constructors
    // never storing a null handle.
    case Kind::CONN_CONF: return to_conn_conf()->friendly_long_desc();
    case Kind::ENG_CONF: return to_eng_conf()->eng_type_text();
    case Kind::RECORD: return to_record()->display_text();
    }
    return {};
}

QJsonValue StepValue::to_json() const
{
    switch (kind()) {
    case Kind::NONE: return QJsonValue(QJsonValue::Null);
    case Kind::BOOL: return QJsonValue(to_bool());
    // Written as text because JSON numbers are commonly read as doubles, which would round large
    // values. The tag is also what separates the number 12 from the text "12".
    case Kind::INT: return tagged(T_INT, QString::number(to_int()));
    case Kind::DOUBLE: return tagged(T_FLOAT, JsonUtil::double_to_text(to_double()));
    case Kind::TEXT: return QJsonValue(to_text());
    case Kind::TIMESTAMP: return tagged(T_TIMESTAMP, QString::number(get_if<StepTimestamp>()->micros));
    case Kind::TEXT_LIST: return tagged(T_STR_LIST, QJsonArray::fromStringList(to_text_list()));
    case Kind::BOOL_LIST: {
        QJsonArray arr;
        for (bool b : to_bool_list())
            arr.append(b);
        return tagged(T_BOOL_LIST, arr);
    }
    case Kind::TEXT_LIST_DICT: {
        QJsonArray arr;
        // Pairs in an array keep the insertion order; a QJsonObject sorts its members by key and
        // would lose it.
        for (const auto& item : get_if<TextListDict>()->items())
            arr.append(QJsonArray{item.first, QJsonArray::fromStringList(item.second)});
        return tagged(T_STR_LIST_DICT, arr);
    }
    case Kind::CONN_CONF: return tagged(T_CONN_CONF, to_conn_conf()->to_json(true));
    case Kind::ENG_CONF: return tagged(T_ENG_CONF, to_eng_conf()->to_json());
    case Kind::RECORD: {
        // The type name travels beside the payload because from_json() needs it to find the
        // registered reader.
        const StepRecordPtr record = to_record();
        QJsonObject payload;
        payload.insert(QStringLiteral("type"), record->record_type());
        payload.insert(QStringLiteral("value"), record->to_json());
        return tagged(T_RECORD, payload);
    }
    }
    return QJsonValue(QJsonValue::Null);
}

StepValue StepValue::from_json(const QJsonValue& json)
{
    // An undefined value is what QJsonObject returns for a missing member, so a missing member
    // reads as none.
    if (json.isNull() || json.isUndefined())
        return {};
    if (json.isBool())
        return StepValue(json.toBool());
    if (json.isString())
        return StepValue(json.toString());
    // Bare numbers and bare arrays are refused, since their kind would be ambiguous: 12 throws,
    // while {"int": "12"} is accepted. Requiring exactly one member also makes the constBegin()
    // calls below valid.
    if (!json.isObject() || json.toObject().size() != 1)
        bad_json(QStringLiteral("expected null, a flag, a text or a tagged object"));

    const QJsonObject obj = json.toObject();
    const QString tag = obj.constBegin().key();
    const QJsonValue payload = obj.constBegin().value();

    if (tag == T_INT) {
        bool ok = false;
        // toString() gives an empty text for a payload that is not a string, so the conversion
        // fails cleanly. Text such as "12.5" or "9223372036854775808", one past the int64 maximum,
        // also leaves ok false.
        const qlonglong n = payload.toString().toLongLong(&ok);
        if (!payload.isString() || !ok)
            bad_json(QStringLiteral("a whole number must be written as decimal text"));
        return StepValue(static_cast<int64_t>(n));
    }
    if (tag == T_FLOAT) {
        if (!payload.isString())
            bad_json(QStringLiteral("a decimal number must be written as text"));
        return StepValue(JsonUtil::double_from_text(payload.toString(), T_FLOAT));
    }
    if (tag == T_TIMESTAMP) {
        bool ok = false;
        const qlonglong n = payload.toString().toLongLong(&ok);
        if (!payload.isString() || !ok)
            bad_json(QStringLiteral("a timestamp must be written as decimal microseconds"));
        return StepValue(StepTimestamp{n});
    }
    if (tag == T_STR_LIST) {
        if (!payload.isArray())
            bad_json(QStringLiteral("a list of texts expected"));
        return StepValue(JsonUtil::to_text_list(payload, T_STR_LIST));
    }
    if (tag == T_BOOL_LIST) {
        if (!payload.isArray())
            bad_json(QStringLiteral("a list of flags expected"));
        std::vector<bool> out;
        for (const QJsonValue item : payload.toArray()) {
            // toBool() returns false for anything that is not a flag, so without this check [1]
            // would be read as [false].
            if (!item.isBool())
                bad_json(QStringLiteral("a list of flags expected"));
            out.push_back(item.toBool());
        }
        return StepValue(out);
    }
    if (tag == T_STR_LIST_DICT) {
        if (!payload.isArray())
            bad_json(QStringLiteral("a list of [key, [texts]] pairs expected"));
        TextListDict dict;
        for (const QJsonValue item : payload.toArray()) {
            const QJsonArray pair = item.toArray();
            // toArray() gives an empty array for other types, so the size test also guards the two
            // at() calls that follow it.
            if (!item.isArray() || pair.size() != 2 || !pair.at(0).isString() || !pair.at(1).isArray())
                bad_json(QStringLiteral("a list of [key, [texts]] pairs expected"));
            // A key repeated in the JSON replaces the earlier list but keeps its place: a: [x], b:
            // [y], a: [z] ends as a: [z], b: [y].
            dict.insert(pair.at(0).toString(), JsonUtil::to_text_list(pair.at(1), T_STR_LIST_DICT));
        }
        return StepValue(dict);
    }
    if (tag == T_CONN_CONF) {
        if (!payload.isObject())
            bad_json(QStringLiteral("a connection configuration object expected"));
        return StepValue(ConnConf::from_json(payload.toObject()));
    }
    if (tag == T_ENG_CONF) {
        if (!payload.isObject())
            bad_json(QStringLiteral("an engine configuration object expected"));
        return StepValue(EngConf::from_json(payload.toObject()));
    }
    if (tag == T_RECORD) {
        // For a payload that is not an object this is empty, so the checks below can run on it in
        // any case. A well-formed record of an unregistered type still throws, from
        // StepRecord::from_json().
        const QJsonObject rec = payload.toObject();
        if (!payload.isObject() || !rec.value(QStringLiteral("type")).isString()
            || !rec.value(QStringLiteral("value")).isObject())
            bad_json(QStringLiteral("a record needs a type and a value"));
        return StepValue(StepRecord::from_json(rec.value(QStringLiteral("type")).toString(),
                                               rec.value(QStringLiteral("value")).toObject()));
    }
    // An unknown tag is an error and not none, so that a value that cannot be read is not quietly
    // lost.
    bad_json(QStringLiteral("unknown kind '%1'").arg(tag));
}

bool StepValue::operator==(const StepValue& o) const
{
    // Values of different kinds are never equal, even when they are numerically the same: the
    // whole number 1 differs from the decimal 1.0.
    if (kind() != o.kind())
        return false;
    // The variant's own == would compare configuration and record handles by address and treat NaN
    // as unequal to itself, so those kinds get their own cases.
    switch (kind()) {
    case Kind::DOUBLE: return same_double(*get_if<double>(), *o.get_if<double>());
    case Kind::CONN_CONF: return same_conn_conf(to_conn_conf(), o.to_conn_conf());
    case Kind::ENG_CONF: return same_eng_conf(to_eng_conf(), o.to_eng_conf());
    case Kind::RECORD: {
        const StepRecordPtr a = to_record();
        const StepRecordPtr b = o.to_record();
        // The same handle is equal at once; otherwise equals() decides, and only when both handles
        // are set.
        return a == b || (a && b && a->equals(*b));
    }
    default: return _v == o._v;
    }
}

// ---------------------------------------------------------------- StepParams

StepParams::StepParams(std::initializer_list<Item> items)
{
    // operator[] finds an existing key before adding one, which is what gives repeated keys their
    // documented result.
    for (const Item& item : items)
        (*this)[item.first] = item.second;
}

bool StepParams::contains(StepParam key) const
{
    for (const Item& item : _items) {
        if (item.first == key)
            return true;
    }
    return false;
}

const StepValue& StepParams::value(StepParam key) const
{
    // One shared none serves all missing keys, so the returned reference outlives the call. A
    // stored none looks the same to the caller; contains() or at() tells them apart.
    static const StepValue none;
    for (const Item& item : _items) {
        if (item.first == key)
            return item.second;
    }
    return none;
}

const StepValue& StepParams::at(StepParam key) const
{
    for (const Item& item : _items) {
        if (item.first == key)
            return item.second;
    }
    throw LVXException(QStringLiteral("The step has no parameter %1").arg(enum_name(key)));
}

// Even a plain read through this operator adds a missing key, which then changes size(), keys()
// and equality. Use value() or at() to look without inserting.
StepValue& StepParams::operator[](StepParam key)
{
    for (Item& item : _items) {
        if (item.first == key)
            return item.second;
    }
    _items.emplace_back(key, StepValue());
    return _items.back().second;
}

bool StepParams::remove(StepParam key)
{
    for (auto it = _items.begin(); it != _items.end(); ++it) {
        if (it->first == key) {
            // The iterator is invalid after erase(), so the method returns at once. Later entries
            // move forward by one and keep their relative order.
            _items.erase(it);
            return true;
        }
    }
    return false;
}

// Returns a copy, so a caller can walk it while removing parameters from the map.
std::vector<StepParam> StepParams::keys() const
{
    std::vector<StepParam> out;
    for (const Item& item : _items)
        out.push_back(item.first);
    return out;
}

bool StepParams::operator==(const StepParams& o) const
{
    if (_items.size() != o._items.size())
        return false;
    for (const Item& item : _items) {
        // contains() separates a parameter stored as none from one that is absent; by value()
        // alone, a map with only COLUMN_NAME set to none would equal one with only COLUMN_TYPE set
        // to none.
        if (!o.contains(item.first) || o.value(item.first) != item.second)
            return false;
    }
    return true;
}

} // namespace lumivorexcore
