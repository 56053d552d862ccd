#pragma once
#include <QList>
#include <QString>
#include <optional>

namespace lumivorexcore {

// One region of a cloud. Two definitions are equal when their cloud, name and
// long name are equal, wherever they were made.
class CloudRegionDef {
public:
    CloudRegionDef() = default;
    CloudRegionDef(QString cloud, QString name, QString long_name);

    QString cloud;     // "aws"
    QString name;      // the cloud's region code, "us-east-1"
    QString long_name; // the text shown to the user

    bool operator==(const CloudRegionDef& o) const
    {
        return cloud == o.cloud && name == o.name && long_name == o.long_name;
    }
    bool operator!=(const CloudRegionDef& o) const { return !(*this == o); }
};

// The regions offered to the user.
struct CloudRegions {
    static constexpr const char* AWS = "aws";
    // In display order; the first is the fallback when no region is chosen.
    static const QList<CloudRegionDef>& region_list();
    // The listed region of that code, or none.
    static std::optional<CloudRegionDef> find_by_name(const QString& name);
};

} // namespace lumivorexcore
