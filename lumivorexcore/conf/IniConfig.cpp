/*
 * Parses INI text into ordered vectors of sections and keys, lets callers look up and edit them,
 * and writes them back as text. An IniSection holds just a pointer to its IniConfig and a section
 * name, so the config must outlive it. Text comes in through _parse, which builds a separate
 * result that read_string then merges in under the lock. Parsing, lookup and editing all pass key
 * names through _norm_key, so plain string equality is enough to match them.
 */
#include "lumivorexcore/conf/IniConfig.h"

#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {

using Lock = std::lock_guard<std::recursive_mutex>;

// --- IniSection -------------------------------------------------------------

QString IniSection::operator[](const QString& key) const
{
    const auto v = get(key);
    if (!v)
        throw LVXException(QStringLiteral("No option '%1' in section '%2'").arg(key, _name));
    return *v;
}

std::optional<QString> IniSection::get(const QString& key) const { return _owner->get(_name, key); }

void IniSection::set(const QString& key, const QString& value) { _owner->set(_name, key, value); }

bool IniSection::has(const QString& key) const { return get(key).has_value(); }

QStringList IniSection::keys() const
{
    // Reads the owner's vectors directly instead of through a locking method, so it takes the
    // owner's lock itself. A section that has been removed gives an empty list.
    Lock g(_owner->_mutex);
    QStringList out;
    if (const auto* k = IniConfig::_find(_owner->_sections, _name))
        for (const auto& kv : *k)
            out << kv.first;
    return out;
}

// --- IniConfig --------------------------------------------------------------

IniConfig::IniConfig(const IniConfig& o)
{
    // The source must be locked while its vectors are copied, so the copy happens in the body and
    // not in an initialiser. The new object gets a mutex of its own.
    Lock g(o._mutex);
    _sections = o._sections;
}

IniConfig& IniConfig::operator=(const IniConfig& o)
{
    if (this != &o) {
        // The two locks are taken one after the other, never together: with both held, a = b on
        // one thread and b = a on another could deadlock.
        Sections copy;
        {
            Lock g(o._mutex);
            copy = o._sections;
        }
        Lock g(_mutex);
        _sections = std::move(copy);
    }
    return *this;
}

// The pointer refers to an element inside the vector, so adding or removing sections can
// invalidate it. Callers working on _sections hold the lock for as long as they use it.
IniConfig::Keys* IniConfig::_find(Sections& s, const QString& name)
{
    for (auto& sec : s)
        if (sec.first == name)
            return &sec.second;
    return nullptr;
}

const IniConfig::Keys* IniConfig::_find(const Sections& s, const QString& name)
{
    for (const auto& sec : s)
        if (sec.first == name)
            return &sec.second;
    return nullptr;
}

bool IniConfig::has_section(const QString& section) const
{
    Lock g(_mutex);
    return _find(_sections, section) != nullptr;
}

void IniConfig::add_section(const QString& section)
{
    // Trimming serves the emptiness test only; the name is stored as given, surrounding spaces
    // included. A ']' or a line break is refused because the name is written between brackets on
    // one line.
    if (section.trimmed().isEmpty() || section.contains(QLatin1Char(']')) || section.contains(QLatin1Char('\n')))
        throw LVXException(QStringLiteral("Invalid section name '%1'").arg(section));
    Lock g(_mutex);
    if (_find(_sections, section))
        throw LVXException(QStringLiteral("Section '%1' already exists").arg(section));
    _sections.emplace_back(section, Keys{});
}

void IniConfig::remove_section(const QString& section)
{
    Lock g(_mutex);
    _sections.erase(std::remove_if(_sections.begin(), _sections.end(),
                                   [&](const auto& s) { return s.first == section; }),
                    _sections.end());
}

QStringList IniConfig::sections() const
{
    Lock g(_mutex);
    QStringList out;
    for (const auto& s : _sections)
        out << s.first;
    return out;
}

// The view keeps the name, not a pointer to the keys. If the section is removed later, get on the
// view returns nothing and set creates the section again.
IniSection IniConfig::operator[](const QString& section)
{
    if (!has_section(section))
        throw LVXException(QStringLiteral("No section '%1'").arg(section));
    return IniSection(this, section);
}

std::optional<QString> IniConfig::get(const QString& section, const QString& key) const
{
    Lock g(_mutex);
    const Keys* keys = _find(_sections, section);
    if (!keys)
        return std::nullopt;
    const QString k = _norm_key(key);
    for (const auto& kv : *keys)
        if (kv.first == k)
            return kv.second;
    return std::nullopt;
}

void IniConfig::set(const QString& section, const QString& key, const QString& value)
{
    // The checks run on the normalised name, so " Port " is stored as "port" and " [x" is refused
    // for its bracket. A '=' or ':' in a name would move the point where _parse splits the line,
    // and a leading '[' would make it a section header.
    const QString k = _norm_key(key);
    if (k.isEmpty() || k.contains(QLatin1Char('=')) || k.contains(QLatin1Char(':')) || k.contains(QLatin1Char('\n'))
        || k.startsWith(QLatin1Char('[')))
        throw LVXException(QStringLiteral("Invalid option name '%1'").arg(key));
    Lock g(_mutex);
    Keys* keys = _find(_sections, section);
    if (!keys) {
        // add_section locks the same mutex again, which works only because it is recursive. It
        // also applies the section name checks, and the lookup is repeated because the vector has
        // grown.
        add_section(section);
        keys = _find(_sections, section);
    }
    for (auto& kv : *keys)
        if (kv.first == k) {
            kv.second = value;
            return;
        }
    // A new key goes to the end, while a replaced one keeps its place, so to_string keeps a stable
    // order.
    keys->emplace_back(k, value);
}

bool IniConfig::remove_option(const QString& section, const QString& key)
{
    Lock g(_mutex);
    Keys* keys = _find(_sections, section);
    if (!keys)
        return false;
    const QString k = _norm_key(key);
    const auto before = keys->size();
    // The size before and after tells whether the key was there, which becomes the return value.
    keys->erase(std::remove_if(keys->begin(), keys->end(), [&](const auto& kv) { return kv.first == k; }),
                keys->end());
    return keys->size() != before;
}

IniConfig::Sections IniConfig::_parse(const QString& text, const QString& source)
{
    Sections out;
    // cur and last_value point into vectors that grow during the loop. Each is set again right
    // after the emplace_back that could move its target, and last_value is cleared before a new
    // section is added.
    Keys* cur = nullptr;
    QString* last_value = nullptr;
    int last_indent = -1;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // The split is on '\n' alone, so text with Windows line ends still carries a '\r' here.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString stripped = line.trimmed();
        // Indentation is a count of whitespace characters, so a tab weighs the same as one space.
        int indent = 0;
        while (indent < line.size() && line[indent].isSpace())
            ++indent;
        if (stripped.isEmpty()) {
            // A blank line inside a multi-line value is kept only if more follows.
            if (last_value)
                last_value->append(QLatin1Char('\n'));
            continue;
        }
        // Comment lines leave last_value alone, so a value can continue after one: "a = 1", "#
        // note", "  2" gives "1\n2".
        if (stripped.startsWith(QLatin1Char('#')) || stripped.startsWith(QLatin1Char(';')))
            continue;
        const auto fail = [&](const QString& why) {
            return LVXException(QStringLiteral("%1, line %2: %3: %4").arg(source, QString::number(i + 1), why, line));
        };
        // Only a line indented deeper than its key's line continues the value. For "a = x", an
        // empty line and "  y", the empty line adds one '\n' and this step adds "\ny", giving
        // "x\n\ny".
        if (last_value && indent > last_indent) {
            // Continuation of the previous value (blank lines before it stay).
            last_value->append(QLatin1Char('\n') + stripped);
            continue;
        }
        // The value ends here, so line breaks added for blank lines that turned out to be trailing
        // are taken off again.
        if (last_value)
            while (last_value->endsWith(QLatin1Char('\n')))
                last_value->chop(1);
        last_value = nullptr;
        if (stripped.startsWith(QLatin1Char('['))) {
            // The size test refuses "[]", which would give an empty name.
            if (!stripped.endsWith(QLatin1Char(']')) || stripped.size() < 3)
                throw fail(QStringLiteral("malformed section header"));
            const QString name = stripped.mid(1, stripped.size() - 2);
            if (_find(out, name))
                throw fail(QStringLiteral("section '%1' appears twice").arg(name));
            out.emplace_back(name, Keys{});
            cur = &out.back().second;
            continue;
        }
        if (!cur)
            throw fail(QStringLiteral("option outside of any section"));
        // The first '=' or ':' splits the line, so "k = a:b" gives the key "k" and the value
        // "a:b". A position of -1 means no separator and 0 means an empty key; both are refused
        // below.
        int pos = -1;
        for (int c = 0; c < stripped.size(); ++c)
            if (stripped[c] == QLatin1Char('=') || stripped[c] == QLatin1Char(':')) {
                pos = c;
                break;
            }
        if (pos <= 0)
            throw fail(QStringLiteral("expected 'key = value'"));
        const QString key = _norm_key(stripped.left(pos));
        for (const auto& kv : *cur)
            if (kv.first == key)
                throw fail(QStringLiteral("option '%1' appears twice").arg(key));
        cur->emplace_back(key, stripped.mid(pos + 1).trimmed());
        last_value = &cur->back().second;
        last_indent = indent;
    }
    // The loop trims a value only when a later line ends it, so the last one is trimmed here. Text
    // ending in '\n' needs this, as the split yields a final empty line.
    if (last_value)
        while (last_value->endsWith(QLatin1Char('\n')))
            last_value->chop(1);
    return out;
}

void IniConfig::read_string(const QString& text, const QString& source)
{
    // Parsing needs no lock, since it works on its arguments and a local result.
    const Sections parsed = _parse(text, source); // throws before anything changes
    Lock g(_mutex);
    for (const auto& sec : parsed) {
        Keys* keys = _find(_sections, sec.first);
        if (!keys) {
            // Sections from the text are added directly, without the name checks of add_section.
            // The pointer is taken after the vector has grown.
            _sections.emplace_back(sec.first, Keys{});
            keys = &_sections.back().second;
        }
        for (const auto& kv : sec.second) {
            bool replaced = false;
            for (auto& held : *keys)
                if (held.first == kv.first) {
                    held.second = kv.second;
                    replaced = true;
                    break;
                }
            if (!replaced)
                keys->push_back(kv);
        }
    }
}

QString IniConfig::to_string() const
{
    Lock g(_mutex);
    QString out;
    for (const auto& sec : _sections) {
        out += QLatin1Char('[') + sec.first + QStringLiteral("]\n");
        for (const auto& kv : sec.second) {
            QString v = kv.second;
            // The tab makes each further line of a value deeper than its key, which starts at
            // column 0, so _parse sees a continuation: "x\ny" is written as "k = x", then a tab
            // and "y".
            v.replace(QLatin1Char('\n'), QStringLiteral("\n\t"));
            out += kv.first + QStringLiteral(" = ") + v + QLatin1Char('\n');
        }
        out += QLatin1Char('\n');
    }
    return out;
}

void IniConfig::clear()
{
    Lock g(_mutex);
    _sections.clear();
}

} // namespace lumivorexcore
