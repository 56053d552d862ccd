#pragma once
#include "lumivorexcore/conf/IniConfig.h"

#include <QString>
#include <mutex>
#include <optional>

namespace lumivorexcore {

// Base of a configuration file. A subclass names the file through the two
// hooks and calls _load() at the end of its constructor (the hooks cannot be
// called from this constructor).
class ConfBase {
public:
    ConfBase() = default;
    virtual ~ConfBase() = default;
    ConfBase(const ConfBase&) = delete;
    ConfBase& operator=(const ConfBase&) = delete;

    virtual QString get_default_config_dir() const = 0;
    virtual QString get_conf_file_name() const = 0;
    QString get_conf_file_path() const;

    // The file's sections and keys.
    IniConfig config;

    // The text under `key` in `section`, converted to T (bool, int, qint64,
    // double or QString). Throws LVXException when the section or key is
    // missing or the text does not convert. Booleans accept 1/yes/true/on and
    // 0/no/false/off in any case.
    template <class T>
    T _get(const QString& section, const QString& key) const;
    // The same value, or nothing when the section or key is missing or the
    // text does not convert. For settings with a default: no exception is
    // made (and its stack taken) on each read of an unset key.
    template <class T>
    std::optional<T> _find(const QString& section, const QString& key) const;

    // Writes the whole content to the file, replacing it atomically; the file
    // is readable by its owner only. Throws LVXException on failure.
    void _save();

    // Text form of a boolean as the file stores it.
    static QString bool_text(bool v) { return v ? QStringLiteral("True") : QStringLiteral("False"); }

    // Why the file could not be read by _load_or_set_aside() (it was then
    // kept aside as "<file>.unreadable" and an empty configuration used); ""
    // when it was read or did not exist.
    const QString& load_error() const { return _load_error; }

protected:
    // Reads the file when it exists; a missing file leaves the content empty.
    // Throws LVXException when the file cannot be read or is malformed.
    void _load();
    // Like _load(), but a file that cannot be read is moved aside as
    // "<file>.unreadable" (never overwritten later), the content left empty
    // and the failure logged with `what` naming the file's role; the
    // failure's text is kept as load_error().
    void _load_or_set_aside(const QString& what);

private:
    QString _get_text(const QString& section, const QString& key) const;
    QString _load_error;
    std::mutex _save_mutex;
};

extern template QString ConfBase::_get<QString>(const QString&, const QString&) const;
extern template bool ConfBase::_get<bool>(const QString&, const QString&) const;
extern template int ConfBase::_get<int>(const QString&, const QString&) const;
extern template qint64 ConfBase::_get<qint64>(const QString&, const QString&) const;
extern template double ConfBase::_get<double>(const QString&, const QString&) const;
extern template std::optional<QString> ConfBase::_find<QString>(const QString&, const QString&) const;
extern template std::optional<bool> ConfBase::_find<bool>(const QString&, const QString&) const;
extern template std::optional<int> ConfBase::_find<int>(const QString&, const QString&) const;
extern template std::optional<qint64> ConfBase::_find<qint64>(const QString&, const QString&) const;
extern template std::optional<double> ConfBase::_find<double>(const QString&, const QString&) const;

} // namespace lumivorexcore
