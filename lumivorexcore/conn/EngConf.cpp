#include "lumivorexcore/conn/EngConf.h"

#include "lumivorexcore/result/Err.h"

#include <typeinfo>

namespace lumivorexcore {

EngConfPtr EngConf::clone() const
{
    return std::make_shared<EngConf>(*this);
}

QJsonObject EngConf::to_json() const
{
    QJsonObject obj;
    obj.insert(QStringLiteral("eng_type"), enum_name(_eng_type));
    return obj;
}

EngConfPtr EngConf::from_json(const QJsonObject& obj)
{
    const QString name = obj.value(QStringLiteral("eng_type")).toString();
    const auto eng = enum_from_name<LVXEng>(name);
    if (!eng)
        throw LVXException(QStringLiteral("Unknown engine type '%1'").arg(name));
    return create(*eng);
}

EngConfPtr EngConf::create(LVXEng eng_type)
{
    if (eng_type == LVXEng::PANDAS)
        return std::make_shared<PandasEngConf>();
    return std::make_shared<EngConf>(eng_type);
}

bool EngConf::operator==(const EngConf& o) const
{
    return typeid(*this) == typeid(o) && _eng_type == o._eng_type && _equals(o);
}

bool EngConf::_equals(const EngConf&) const
{
    return true;
}

EngConfPtr PandasEngConf::clone() const
{
    return std::make_shared<PandasEngConf>(*this);
}

bool same_eng_conf(const EngConfPtr& a, const EngConfPtr& b)
{
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

} // namespace lumivorexcore
