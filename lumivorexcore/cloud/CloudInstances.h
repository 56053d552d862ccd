#pragma once
// The instance catalogue: the machine types offered for a node, read from the
// catalogue table shipped with the engine (one row per type and region set).
#include "lumivorexcore/cloud/CloudInstanceTypeDef.h"

#include <QList>
#include <QString>
#include <memory>

namespace lumivorexcore {

using CloudInstanceTypeDefPtr = std::shared_ptr<CloudInstanceTypeDef>;

// A family of machine types, shown as a choice in the launch dialog.
class CloudInstanceFamily {
public:
    enum Value { GENERAL_PURPOSE, COMPUTE_OPTIMIZED, MEMORY_OPTIMIZED, GPU };
    constexpr CloudInstanceFamily(Value v = GENERAL_PURPOSE) : _v(v) {}

    // The display text ("General purpose", ...).
    QString value() const;
    // Every family in display order.
    static QList<CloudInstanceFamily> to_list();
    // The family of that display text, or GENERAL_PURPOSE.
    static CloudInstanceFamily from_text(const QString& text);

    constexpr Value get() const { return _v; }
    constexpr bool operator==(CloudInstanceFamily o) const { return _v == o._v; }
    constexpr bool operator!=(CloudInstanceFamily o) const { return _v != o._v; }

private:
    Value _v;
};

class CloudInstances {
public:
    // The family's types offered in the region, in display order (catalogue
    // order). Types whose cloud starts with "local" (any case) are never
    // offered; development types only with include_development_instances.
    static QList<CloudInstanceTypeDefPtr> filter(CloudInstanceFamily family, const QString& region_name,
                                                 bool include_development_instances = false);
    // The catalogue record of that type, or none.
    static CloudInstanceTypeDefPtr find(const QString& instance_type);
    // The type selected by default: "m5.large", in debug mode "t3.small".
    static QString default_instance_type();
    // Every record of the catalogue, in catalogue order.
    static const QList<CloudInstanceTypeDefPtr>& all();
};

} // namespace lumivorexcore
