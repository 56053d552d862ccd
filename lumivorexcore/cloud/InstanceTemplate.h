#pragma once
// Instance templates (machine images prepared for nodes) and the launch
// configuration of a new node.
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>

namespace lumivorexcore {

// A machine image a node can be launched from, as the cloud lists it.
class InstanceTemplate {
public:
    QString image_id;        // the cloud's image id ("ami-...")
    QString name;            // the cloud's image name
    QString friendly_name;   // the text shown to the user
    bool is_gpu = false;     // made for GPU types
    bool is_public = true;   // false for a development image
    QDateTime created_date;  // lists are ordered newest first
    QString min_app_version; // dotted versions, compared with the application's
    QString rec_app_version;
};
using InstanceTemplatePtr = std::shared_ptr<InstanceTemplate>;

// The launch configuration of one new node. `uuid` is made by the record and
// names the node's local files (certificates, key path, SSH script).
class CloudInstanceConfig {
public:
    // The files the node receives at launch, in order: "app_ca.crt" (the CA
    // of the user certificates it accepts) and "user_node.conf". Nothing in
    // it is secret: it travels as the machine's user data, which others with
    // rights on the account can read. The node makes its own server key.
    using LaunchSettings = QList<QPair<QString, QString>>;
    static LaunchSettings make_launch_settings(const QString& app_ca_pem, const QString& user_node_conf_text);
    struct Args {
        LaunchSettings launch_instance_settings;
        std::optional<int> disk_size; // GB; none: the template's own size
        QString key_pair_name;
        QString name;
        InstanceTemplatePtr instance_template;
        std::optional<QString> instance_profile_name;
    };
    explicit CloudInstanceConfig(Args args);

    const LaunchSettings launch_instance_settings;
    const std::optional<int> disk_size;
    const QString key_pair_name;
    const QString name;
    const InstanceTemplatePtr instance_template;
    const std::optional<QString> instance_profile_name;
    const QString uuid;
};
using CloudInstanceConfigPtr = std::shared_ptr<CloudInstanceConfig>;

} // namespace lumivorexcore
