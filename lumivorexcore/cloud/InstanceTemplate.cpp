/*
 * Builds the launch record of a new node, whose const fields are fixed at construction, and the
 * ordered list of files the node receives.
 */
#include "lumivorexcore/cloud/InstanceTemplate.h"

#include <QUuid>

namespace lumivorexcore {

// The uuid is made without braces because it becomes a folder name, and InstanceFilesManager
// refuses braces there.
CloudInstanceConfig::CloudInstanceConfig(Args a)
    : launch_instance_settings(std::move(a.launch_instance_settings)), disk_size(a.disk_size),
      key_pair_name(std::move(a.key_pair_name)), name(std::move(a.name)),
      instance_template(std::move(a.instance_template)), instance_profile_name(std::move(a.instance_profile_name)),
      uuid(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

CloudInstanceConfig::LaunchSettings CloudInstanceConfig::make_launch_settings(const QString& app_ca_pem,
                                                                              const QString& user_node_conf_text)
{
    return {{QStringLiteral("app_ca.crt"), app_ca_pem}, {QStringLiteral("user_node.conf"), user_node_conf_text}};
}

} // namespace lumivorexcore
