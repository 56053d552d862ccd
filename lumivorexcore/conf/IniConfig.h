#pragma once
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumivorexcore {

class IniConfig;

// A view of one section of an IniConfig; reads and writes go to the parser.
class IniSection {
public:
    // The text under `key`; throws LVXException when the key is missing.
    QString operator[](const QString& key) const;
    std::optional<QString> get(const QString& key) const;
    void set(const QString& key, const QString& value);
    bool has(const QString& key) const;
    QStringList keys() const;
    const QString& name() const { return _name; }

private:
    friend class IniConfig;
    IniSection(IniConfig* owner, QString name) : _owner(owner), _name(std::move(name)) {}
    IniConfig* _owner;
    QString _name;
};

// INI text of named sections holding text keys. Sections and keys keep their
// order; section names are case-sensitive, key names are not (kept in lower
// case). A value may go on over indented continuation lines. Lines starting
// with '#' or ';' are comments. All operations are thread-safe.
class IniConfig {
public:
    IniConfig() = default;
    IniConfig(const IniConfig& o);
    IniConfig& operator=(const IniConfig& o);

    bool has_section(const QString& section) const;
    // Throws LVXException when the section exists already.
    void add_section(const QString& section);
    void remove_section(const QString& section);
    QStringList sections() const;
    // Throws LVXException when the section is missing.
    IniSection operator[](const QString& section);

    std::optional<QString> get(const QString& section, const QString& key) const;
    // Adds the section when missing.
    void set(const QString& section, const QString& key, const QString& value);
    bool remove_option(const QString& section, const QString& key);

    // Merges an INI text over the values held: new sections are added, keys
    // present in the text replace the held ones, all others stay. A malformed
    // text throws LVXException naming the line, and changes nothing.
    void read_string(const QString& text, const QString& source = QStringLiteral("<string>"));
    // The whole content as INI text.
    QString to_string() const;
    void clear();

private:
    friend class IniSection;
    using Keys = std::vector<std::pair<QString, QString>>;
    using Sections = std::vector<std::pair<QString, Keys>>;
    static Sections _parse(const QString& text, const QString& source);
    static Keys* _find(Sections& s, const QString& name);
    static const Keys* _find(const Sections& s, const QString& name);
    static QString _norm_key(const QString& k) { return k.trimmed().toLower(); }

    Sections _sections;
    mutable std::recursive_mutex _mutex;
};

} // namespace lumivorexcore
