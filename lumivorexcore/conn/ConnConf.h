#pragma once
// Connection configurations: where a worksheet's data comes from or goes to,
// and how it is sampled when read. One class per connection kind, all derived
// from ConnConf and shared by pointer (ConnConfPtr). Records are plain data:
// not synchronised, so a record shared between threads is only read.
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace lumivorexcore {

class StepValue;

// Outcome of ConnConf::validate: both empty when the configuration is valid.
struct ConnConfValidation {
    QString field_name;
    QString error;
    bool is_valid() const { return error.isEmpty(); }
};

class ConnConf {
public:
    virtual ~ConnConf() = default;

    LVXConn conn_type() const { return _conn_type; }

    // Short description (a file name, a key), e.g. for a tab name.
    virtual QString friendly_desc() const;
    // Full description: the whole location and, when set, the sampling.
    virtual QString friendly_long_desc() const;

    // Path of the file or object; for S3 "s3://bucket/key".
    QString file_path;
    // "ALL", "TOP", "RANDOM" or "BOTTOM" in any letter case; empty = not set.
    QString sampling_method;
    // Rows read into the workbench.
    std::optional<int64_t> sample_size_app;
    // Rows read on the node; for a local file, rows read into the workbench.
    std::optional<int64_t> sample_size;
    // The worksheet the data belongs to, when it is one of ours.
    QString ws_uuid;

    // The sampling method that `sampling_method` names, in any spelling.
    std::optional<SamplingMethod> sampling() const { return parse_sampling_method(sampling_method); }

    // Checks the fields. With `log_error` a failure is also logged as an error.
    ConnConfValidation validate(bool log_error = false) const;

    // A new record with the same values.
    virtual ConnConfPtr clone() const = 0;

    // JSON form: {"conn_type": "<LVXConn name>", fields...}. Without
    // `include_secrets` passwords, secret keys and tokens are left out. An
    // in-memory frame has no JSON form and is never written.
    QJsonObject to_json(bool include_secrets = true) const;
    // True when the configuration holds a secret (a password, a secret key
    // or a token).
    bool has_secrets() const;
    // A copy without its secrets; the configuration itself when it holds
    // none.
    static ConnConfPtr without_secrets(const ConnConfPtr& conn_conf);
    // Rebuilds a configuration of the kind that "conn_type" names. Throws
    // LVXException for an unknown kind or a malformed field.
    static ConnConfPtr from_json(const QJsonObject& obj);

    // Value equality: same class and same fields (the sampling method compared
    // without regard to case).
    bool operator==(const ConnConf& o) const;
    bool operator!=(const ConnConf& o) const { return !(*this == o); }

protected:
    explicit ConnConf(LVXConn conn_type) : _conn_type(conn_type) {}
    ConnConf(const ConnConf&) = default;
    ConnConf& operator=(const ConnConf&) = default;

    // Subclasses add their fields after calling the base.
    virtual void _write_json(QJsonObject& obj, bool include_secrets) const;
    virtual void _read_json(const QJsonObject& obj);
    virtual ConnConfValidation _validate() const;
    // Fields without a JSON form (compared after the JSON forms are equal).
    virtual bool _equals_extra(const ConnConf& o) const;

    // " (Top 1,000 rows)", " (all rows)" or "" when no sampling is set.
    QString _sampling_desc() const;

private:
    friend class ConnConfFactory;
    LVXConn _conn_type;
};

// Equality of two shared configurations by value; two null handles are equal.
bool same_conn_conf(const ConnConfPtr& a, const ConnConfPtr& b);

// Makes configurations of every kind that has a class.
class ConnConfFactory {
public:
    using Creator = std::function<ConnConfPtr()>;
    // Makes `creator` the maker of empty configurations of `kind`.
    static void register_kind(LVXConn kind, Creator creator);
    static bool is_registered(LVXConn kind);
    // An empty configuration of `kind`; throws LVXException when the kind has
    // no class.
    static ConnConfPtr create(LVXConn kind);

    // The configuration a recorded value stands for: the object itself, or a
    // new one from its JSON form.
    static ConnConfPtr create_or_get(const ConnConfPtr& conf) { return conf; }
    static ConnConfPtr create_or_get(const QJsonObject& obj) { return ConnConf::from_json(obj); }
    // A recorded step value: a configuration, or the JSON text of one; null
    // for a null or empty value. Throws LVXException for any other value.
    static ConnConfPtr create_or_get(const StepValue& value);
};

} // namespace lumivorexcore
