#include "lumivorexcore/cloud/CloudInstances.h"

#include "lumivorexcore/conf/CoreDef.h"

namespace lumivorexcore {

namespace {

struct FamilyRow {
    CloudInstanceFamily::Value family;
    const char* text;
};

const FamilyRow kFamilies[] = {
    {CloudInstanceFamily::GENERAL_PURPOSE, "General purpose"},
    {CloudInstanceFamily::COMPUTE_OPTIMIZED, "Compute optimized"},
    {CloudInstanceFamily::MEMORY_OPTIMIZED, "Memory optimized"},
    {CloudInstanceFamily::GPU, "GPU"},
};

// The catalogue. `regions`: the region codes that offer the type, "" for all.
struct TypeRow {
    CloudInstanceFamily::Value family;
    const char* instance_type;
    double power;
    int cpu_cores;
    int gpu_cores;
    double memory_gb;
    int local_ssd;
    const char* network;
    bool is_development;
    const char* regions;
};

const TypeRow kTypes[] = {
    {CloudInstanceFamily::GENERAL_PURPOSE, "t3.micro", 0.25, 2, 0, 1, 0, "~5", true, ""},
    {CloudInstanceFamily::GENERAL_PURPOSE, "t3.small", 0.5, 2, 0, 2, 0, "~5", false, ""},
    {CloudInstanceFamily::GENERAL_PURPOSE, "t3.large", 1, 2, 0, 8, 0, "~5", false, ""},
    {CloudInstanceFamily::GENERAL_PURPOSE, "m5.large", 1, 2, 0, 8, 0, "~10", false, ""},
    {CloudInstanceFamily::GENERAL_PURPOSE, "m5.xlarge", 2, 4, 0, 16, 0, "~10", false, ""},
    {CloudInstanceFamily::GENERAL_PURPOSE, "m5.2xlarge", 4, 8, 0, 32, 0, "~10", false, ""},
    {CloudInstanceFamily::GENERAL_PURPOSE, "m5d.4xlarge", 8, 16, 0, 64, 600, "~10", false, ""},
    {CloudInstanceFamily::COMPUTE_OPTIMIZED, "c5.xlarge", 2, 4, 0, 8, 0, "~10", false, ""},
    {CloudInstanceFamily::COMPUTE_OPTIMIZED, "c5.2xlarge", 4, 8, 0, 16, 0, "~10", false, ""},
    {CloudInstanceFamily::COMPUTE_OPTIMIZED, "c5.4xlarge", 8, 16, 0, 32, 0, "~10", false, ""},
    {CloudInstanceFamily::COMPUTE_OPTIMIZED, "c5d.9xlarge", 18, 36, 0, 72, 900, "10", false, ""},
    {CloudInstanceFamily::MEMORY_OPTIMIZED, "r5.large", 1, 2, 0, 16, 0, "~10", false, ""},
    {CloudInstanceFamily::MEMORY_OPTIMIZED, "r5.xlarge", 2, 4, 0, 32, 0, "~10", false, ""},
    {CloudInstanceFamily::MEMORY_OPTIMIZED, "r5.2xlarge", 4, 8, 0, 64, 0, "~10", false, ""},
    {CloudInstanceFamily::MEMORY_OPTIMIZED, "r5d.4xlarge", 8, 16, 0, 128, 600, "~10", false, ""},
    {CloudInstanceFamily::GPU, "g4dn.xlarge", 2, 4, 1, 16, 125, "~25", false, ""},
    {CloudInstanceFamily::GPU, "g4dn.2xlarge", 4, 8, 1, 32, 225, "~25", false, ""},
    {CloudInstanceFamily::GPU, "p3.2xlarge", 4, 8, 1, 61, 0, "~10",
     false, "us-east-1 us-east-2 us-west-2 eu-west-1 eu-west-2 eu-central-1 ap-northeast-1 ap-northeast-2 "
            "ap-southeast-1 ap-southeast-2 ca-central-1"},
    {CloudInstanceFamily::GPU, "p3.8xlarge", 16, 32, 4, 244, 0, "10",
     false, "us-east-1 us-east-2 us-west-2 eu-west-1 eu-central-1 ap-northeast-1"},
};

bool offered_in(const TypeRow& row, const QString& region_name)
{
    const QString regions = QString::fromLatin1(row.regions);
    return regions.isEmpty() || regions.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(region_name);
}

} // namespace

QString CloudInstanceFamily::value() const
{
    for (const auto& f : kFamilies)
        if (f.family == _v)
            return QString::fromLatin1(f.text);
    return {};
}

QList<CloudInstanceFamily> CloudInstanceFamily::to_list()
{
    QList<CloudInstanceFamily> out;
    for (const auto& f : kFamilies)
        out << CloudInstanceFamily(f.family);
    return out;
}

CloudInstanceFamily CloudInstanceFamily::from_text(const QString& text)
{
    for (const auto& f : kFamilies)
        if (text == QLatin1String(f.text))
            return CloudInstanceFamily(f.family);
    return CloudInstanceFamily(GENERAL_PURPOSE);
}

const QList<CloudInstanceTypeDefPtr>& CloudInstances::all()
{
    static const QList<CloudInstanceTypeDefPtr> list = [] {
        QList<CloudInstanceTypeDefPtr> out;
        for (const auto& row : kTypes) {
            auto t = std::make_shared<CloudInstanceTypeDef>();
            t->family = CloudInstanceFamily(row.family).value();
            t->instance_type = QString::fromLatin1(row.instance_type);
            t->power = row.power;
            t->cpu_cores = row.cpu_cores;
            t->gpu_cores = row.gpu_cores;
            t->memory_gb = row.memory_gb;
            t->local_ssd = row.local_ssd;
            t->network = QString::fromLatin1(row.network);
            t->is_development = row.is_development;
            out << t;
        }
        return out;
    }();
    return list;
}

QList<CloudInstanceTypeDefPtr> CloudInstances::filter(CloudInstanceFamily family, const QString& region_name,
                                                      bool include_development_instances)
{
    QList<CloudInstanceTypeDefPtr> out;
    const QList<CloudInstanceTypeDefPtr>& types = all();
    for (int i = 0; i < types.size(); ++i) {
        const auto& t = types.at(i);
        if (kTypes[i].family != family.get() || !offered_in(kTypes[i], region_name))
            continue;
        if (t->cloud.startsWith(QLatin1String("local"), Qt::CaseInsensitive))
            continue;
        if (t->is_development && !include_development_instances)
            continue;
        out << t;
    }
    return out;
}

CloudInstanceTypeDefPtr CloudInstances::find(const QString& instance_type)
{
    for (const auto& t : all())
        if (t->instance_type == instance_type)
            return t;
    return nullptr;
}

QString CloudInstances::default_instance_type()
{
    return CoreDef::DEBUG ? QStringLiteral("t3.small") : QStringLiteral("m5.large");
}

} // namespace lumivorexcore
