#pragma once
// Connection configurations of relational databases and search services: one
// class per kind, all derived from RelationalConnConf. A kind declares its
// connection fields once (name plus display metadata, in a fixed order); the
// connection form of the workbench is built from these descriptions and the
// configuration is rebuilt from the texts the user typed.
#include "lumivorexcore/conn/ConnConf.h"

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace lumivorexcore {

// Display metadata of one connection field.
struct UIMap {
    QString visible_name;
    bool is_required = false;
    QString default_value;
    QString tip;
    bool is_password = false;
    bool auto_display = true;
};

// One field of a configuration class: its name and its metadata, which holds
// the field's UIMap under the key "ui_map".
struct ConnFieldDesc {
    QString name;
    std::map<QString, QVariant> metadata;
};

// Field values by field name, as typed.
using ConnFieldValues = std::vector<std::pair<QString, QString>>;

class RelationalConnConf;
using RelationalConnConfPtr = std::shared_ptr<RelationalConnConf>;

class RelationalConnConf : public ConnConf {
public:
    // The query that is previewed or loaded.
    QString sql_query;
    // The table a save writes to (a new table).
    QString target_table_name;

    // The kind's fields, in declaration order.
    virtual const std::vector<ConnFieldDesc>& fields() const = 0;

    // The text of a field; empty when unset.
    QString value(const QString& field_name) const;
    // Sets a field; throws LVXException for a name the kind does not declare.
    void set_value(const QString& field_name, const QString& text);

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    // What a read of this configuration reaches and runs, for the user to
    // review before a file's step runs it: the kind, one "Label: value" line
    // per field that is set (no password; a password inside an ODBC
    // connection string masked) and the query.
    QString review_text() const;

    // True for the kinds of this family.
    static bool is_relational(LVXConn kind);

protected:
    explicit RelationalConnConf(LVXConn kind) : ConnConf(kind) {}
    void _write_json(QJsonObject& obj, bool include_secrets) const override;
    void _read_json(const QJsonObject& obj) override;
    ConnConfValidation _validate() const override;

private:
    std::map<QString, QString> _values;
};

// A configuration class, as the workbench hands it around: makes
// configurations of one kind and describes its fields.
class ConnConfClass {
public:
    ConnConfClass() = default;
    ConnConfClass(LVXConn kind, std::function<RelationalConnConfPtr()> make);

    LVXConn kind() const { return _kind; }
    // The field descriptions of the class, in declaration order.
    const std::vector<ConnFieldDesc>& fields() const;
    // A configuration from named values. Without `bypass_validation` an
    // invalid configuration throws UserError naming the field.
    RelationalConnConfPtr operator()(bool bypass_validation, const QString& sql_query = QString(),
                                     const ConnFieldValues& values = {}) const;

    // The class of a relational kind; throws LVXException for another kind.
    static ConnConfClass of(LVXConn kind);

private:
    LVXConn _kind = LVXConn::SQLITE;
    std::function<RelationalConnConfPtr()> _make;
};

#define LVX_RELATIONAL_CONN_CONF(Class)                                 \
    class Class : public RelationalConnConf {                           \
    public:                                                             \
        Class();                                                        \
        const std::vector<ConnFieldDesc>& fields() const override;      \
        ConnConfPtr clone() const override;                             \
    };

LVX_RELATIONAL_CONN_CONF(SqLiteConnConf)
LVX_RELATIONAL_CONN_CONF(MYSQLConnConf)
LVX_RELATIONAL_CONN_CONF(PostgreSQLConnConf)
LVX_RELATIONAL_CONN_CONF(RedshiftConnConf)
LVX_RELATIONAL_CONN_CONF(SnowflakeConnConf)
LVX_RELATIONAL_CONN_CONF(MSSQLConnConf)
LVX_RELATIONAL_CONN_CONF(OracleConnConf)
LVX_RELATIONAL_CONN_CONF(HiveHadoopConnConf)
LVX_RELATIONAL_CONN_CONF(AthenaConnConf)
LVX_RELATIONAL_CONN_CONF(ElasticSearchConnConf)
LVX_RELATIONAL_CONN_CONF(AWSElasticSearchConnConf)
LVX_RELATIONAL_CONN_CONF(CustomDBConnConf)

#undef LVX_RELATIONAL_CONN_CONF

} // namespace lumivorexcore

Q_DECLARE_METATYPE(lumivorexcore::UIMap)
