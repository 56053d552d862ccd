#pragma once
// Values of step parameters and the ordered parameter map of a step. Every
// value has an exact JSON form: a whole number stays a whole number (also
// beyond 2^53), a text stays a text ("007"), null stays null.
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/worksheet/StepDef.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lumivorexcore {

// A point in time without a zone: microseconds since 1970-01-01 00:00:00.
struct StepTimestamp {
    int64_t micros = 0;
    bool operator==(const StepTimestamp& o) const { return micros == o.micros; }
    bool operator!=(const StepTimestamp& o) const { return micros != o.micros; }
    // "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the fraction is not zero.
    QString to_text() const;
};

// An insertion-ordered map from text to a list of texts (e.g. column name to
// aggregation names). Setting an existing key keeps its position.
class TextListDict {
public:
    using Item = std::pair<QString, QStringList>;
    TextListDict() = default;
    TextListDict(std::initializer_list<Item> items);

    void insert(const QString& key, const QStringList& values);
    bool contains(const QString& key) const;
    // The list under `key`, empty when absent.
    QStringList value(const QString& key) const;
    bool remove(const QString& key);
    QStringList keys() const;
    int size() const { return static_cast<int>(_items.size()); }
    bool empty() const { return _items.empty(); }
    const std::vector<Item>& items() const { return _items; }

    // Same entries; the order is not compared.
    bool operator==(const TextListDict& o) const;
    bool operator!=(const TextListDict& o) const { return !(*this == o); }

private:
    std::vector<Item> _items;
};

class StepRecord;
using StepRecordPtr = std::shared_ptr<StepRecord>;

// Base of the structured records a step may carry beyond connections and
// engines (a model configuration, for instance). A record class registers a
// reader for its type name so that its JSON form can be read back.
class StepRecord {
public:
    virtual ~StepRecord() = default;
    // Name that identifies the class in JSON, e.g. "ModelConfig".
    virtual QString record_type() const = 0;
    virtual QJsonObject to_json() const = 0;
    // Short text for step names; the record type by default.
    virtual QString display_text() const { return record_type(); }
    // Same type and the same JSON form by default.
    virtual bool equals(const StepRecord& o) const;

    using Reader = std::function<StepRecordPtr(const QJsonObject&)>;
    // Makes `reader` the reader of `record_type` (replacing an earlier one).
    static void register_type(const QString& record_type, Reader reader);
    // Throws LVXException for a type nobody registered.
    static StepRecordPtr from_json(const QString& record_type, const QJsonObject& obj);
};

// One parameter value: none, a flag, a whole number, a decimal number, a
// text, a timestamp, a list of texts, a list of flags, an ordered dict of
// text lists, a connection, an engine configuration or a record.
class StepValue {
public:
    enum class Kind { NONE, BOOL, INT, DOUBLE, TEXT, TIMESTAMP, TEXT_LIST, BOOL_LIST, TEXT_LIST_DICT,
                      CONN_CONF, ENG_CONF, RECORD };
    using Variant = std::variant<std::monostate, bool, int64_t, double, QString, StepTimestamp, QStringList,
                                 std::vector<bool>, TextListDict, ConnConfPtr, EngConfPtr, StepRecordPtr>;

    StepValue() = default;
    StepValue(std::nullptr_t) {}
    StepValue(bool v) : _v(v) {}
    StepValue(int v) : _v(static_cast<int64_t>(v)) {}
    StepValue(long v) : _v(static_cast<int64_t>(v)) {}
    StepValue(long long v) : _v(static_cast<int64_t>(v)) {}
    StepValue(double v) : _v(v) {}
    StepValue(const QString& v) : _v(v) {}
    StepValue(const char* v) : _v(QString::fromUtf8(v)) {}
    StepValue(const StepTimestamp& v) : _v(v) {}
    StepValue(const QStringList& v) : _v(v) {}
    StepValue(const std::vector<bool>& v) : _v(v) {}
    StepValue(const TextListDict& v) : _v(v) {}
    // A null handle is stored as none.
    template <typename T, std::enable_if_t<std::is_base_of_v<ConnConf, T>, int> = 0>
    StepValue(const std::shared_ptr<T>& v)
    {
        if (v)
            _v = ConnConfPtr(v);
    }
    template <typename T, std::enable_if_t<std::is_base_of_v<EngConf, T>, int> = 0>
    StepValue(const std::shared_ptr<T>& v)
    {
        if (v)
            _v = EngConfPtr(v);
    }
    template <typename T, std::enable_if_t<std::is_base_of_v<StepRecord, T>, int> = 0>
    StepValue(const std::shared_ptr<T>& v)
    {
        if (v)
            _v = StepRecordPtr(v);
    }

    Kind kind() const { return static_cast<Kind>(_v.index()); }
    bool is_null() const { return kind() == Kind::NONE; }
    const Variant& variant() const { return _v; }

    template <typename T>
    bool holds() const
    {
        return std::holds_alternative<T>(_v);
    }
    template <typename T>
    const T* get_if() const
    {
        return std::get_if<T>(&_v);
    }

    // The value when it is of that kind, otherwise the given default.
    bool to_bool(bool def = false) const;
    int64_t to_int(int64_t def = 0) const;
    double to_double(double def = 0.0) const; // also reads a whole number
    QString to_text() const;                  // "" when no text
    QStringList to_text_list() const;
    std::vector<bool> to_bool_list() const;
    TextListDict to_text_list_dict() const;
    ConnConfPtr to_conn_conf() const;
    EngConfPtr to_eng_conf() const;
    StepRecordPtr to_record() const;

    // Short text for display: "None", "True"/"False", numbers in decimal
    // (decimals in their shortest exact form), texts as they are, lists
    // joined by ", ", configurations by their description.
    QString display_text() const;

    // Exact JSON form. Null, flags and texts are themselves; every other kind
    // is an object with one member naming the kind: {"int": "12"},
    // {"float": "0.1"}, {"timestamp": "<micros>"}, {"str_list": [...]},
    // {"bool_list": [...]}, {"str_list_dict": [[key, [...]], ...]},
    // {"conn_conf": {...}}, {"eng_conf": {...}},
    // {"record": {"type": "...", "value": {...}}}.
    QJsonValue to_json() const;
    // Throws LVXException for a form none of the above.
    static StepValue from_json(const QJsonValue& json);

    // Deep equality: configurations and records by value, NaN equal to NaN.
    bool operator==(const StepValue& o) const;
    bool operator!=(const StepValue& o) const { return !(*this == o); }

private:
    Variant _v;
};

// A step's parameters: an insertion-ordered map from StepParam to a value.
// Setting an existing key keeps its position; references returned by
// operator[] stay valid until the next insertion or removal.
class StepParams {
public:
    using Item = std::pair<StepParam, StepValue>;
    StepParams() = default;
    // Later duplicates replace the value of the first (in its position).
    StepParams(std::initializer_list<Item> items);

    bool contains(StepParam key) const;
    // The value under `key`; none when absent.
    const StepValue& value(StepParam key) const;
    // The value under `key`; throws LVXException when absent.
    const StepValue& at(StepParam key) const;
    // The value under `key`, inserted as none at the end when absent.
    StepValue& operator[](StepParam key);
    void set(StepParam key, const StepValue& value) { (*this)[key] = value; }
    bool remove(StepParam key);

    std::vector<StepParam> keys() const;
    int size() const { return static_cast<int>(_items.size()); }
    bool empty() const { return _items.empty(); }
    std::vector<Item>::const_iterator begin() const { return _items.begin(); }
    std::vector<Item>::const_iterator end() const { return _items.end(); }

    // Same keys with equal values; the order is not compared (as for a dict).
    bool operator==(const StepParams& o) const;
    bool operator!=(const StepParams& o) const { return !(*this == o); }

private:
    std::vector<Item> _items;
};

} // namespace lumivorexcore
