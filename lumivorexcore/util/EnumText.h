#pragma once
// Names of the engine's enumerations: each enumeration specialises EnumTable
// with its members in declaration order and their identifiers. The helpers
// below give the identifier of a member ("name"), the member of an identifier
// and the member of a value in any form that travels through widgets and files.
#include "lumivorexcore/result/Err.h"

#include <QString>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

namespace lumivorexcore {

// Specialised per enumeration:
//   static const char* type_name();                       e.g. "LVXConn"
//   static const std::vector<std::pair<E, const char*>>& entries();
template <typename E>
struct EnumTable;

// The members in declaration order.
template <typename E>
std::vector<E> enum_members()
{
    std::vector<E> out;
    for (const auto& entry : EnumTable<E>::entries())
        out.push_back(entry.first);
    return out;
}

// The member's identifier, e.g. "LOCAL_FILE".
template <typename E>
QString enum_name(E member)
{
    for (const auto& entry : EnumTable<E>::entries()) {
        if (entry.first == member)
            return QString::fromLatin1(entry.second);
    }
    return {};
}

// The member whose identifier is `text`; nothing when none is.
template <typename E>
std::optional<E> enum_from_name(const QString& text, Qt::CaseSensitivity cs = Qt::CaseSensitive)
{
    for (const auto& entry : EnumTable<E>::entries()) {
        if (text.compare(QLatin1String(entry.second), cs) == 0)
            return entry.first;
    }
    return std::nullopt;
}

// The member of a value: a member (in a QVariant), its identifier, or its
// position in declaration order. Throws LVXException "<value> is not a valid
// <type>" for anything else.
template <typename E>
E enum_from_value(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<E>())
        return value.value<E>();
    const auto& entries = EnumTable<E>::entries();
    if (value.userType() == QMetaType::QString) {
        if (auto m = enum_from_name<E>(value.toString()))
            return *m;
    } else {
        bool ok = false;
        const qlonglong pos = value.toLongLong(&ok);
        if (ok && pos >= 0 && pos < static_cast<qlonglong>(entries.size()))
            return entries[static_cast<size_t>(pos)].first;
    }
    throw LVXException(QStringLiteral("%1 is not a valid %2")
                           .arg(value.toString(), QString::fromLatin1(EnumTable<E>::type_name())));
}

template <typename E>
E enum_from_value(E member)
{
    return member;
}

} // namespace lumivorexcore
