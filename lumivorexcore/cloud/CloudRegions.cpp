#include "lumivorexcore/cloud/CloudRegions.h"

#include <utility>

namespace lumivorexcore {

CloudRegionDef::CloudRegionDef(QString cloud_, QString name_, QString long_name_)
    : cloud(std::move(cloud_)), name(std::move(name_)), long_name(std::move(long_name_))
{
}

const QList<CloudRegionDef>& CloudRegions::region_list()
{
    static const QList<CloudRegionDef> regions = [] {
        const QString aws = QString::fromLatin1(AWS);
        const std::pair<const char*, const char*> list[] = {
            {"us-east-1", "US East (N. Virginia)"},
            {"us-east-2", "US East (Ohio)"},
            {"us-west-1", "US West (N. California)"},
            {"us-west-2", "US West (Oregon)"},
            {"ca-central-1", "Canada (Central)"},
            {"eu-west-1", "Europe (Ireland)"},
            {"eu-west-2", "Europe (London)"},
            {"eu-west-3", "Europe (Paris)"},
            {"eu-central-1", "Europe (Frankfurt)"},
            {"eu-north-1", "Europe (Stockholm)"},
            {"ap-south-1", "Asia Pacific (Mumbai)"},
            {"ap-northeast-1", "Asia Pacific (Tokyo)"},
            {"ap-northeast-2", "Asia Pacific (Seoul)"},
            {"ap-southeast-1", "Asia Pacific (Singapore)"},
            {"ap-southeast-2", "Asia Pacific (Sydney)"},
            {"sa-east-1", "South America (Sao Paulo)"},
        };
        QList<CloudRegionDef> out;
        for (const auto& r : list)
            out << CloudRegionDef(aws, QString::fromLatin1(r.first), QString::fromLatin1(r.second));
        return out;
    }();
    return regions;
}

std::optional<CloudRegionDef> CloudRegions::find_by_name(const QString& name)
{
    for (const auto& r : region_list())
        if (r.name == name)
            return r;
    return std::nullopt;
}

} // namespace lumivorexcore
