#include "lumivorexcore/io/JsonLayout.h"

#include <QChar>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

#include <vector>

namespace lumivorexcore::json {

namespace {

// A stretch of the text: one value, or one key with its quotes.
struct Span {
    int begin = 0, end = 0;
};

// Walks JSON text by its top-level structure, keeping values as spans of
// the text. Nested values are skipped by their brackets, not checked: the
// engine's reader checks the rows it is given.
class Scanner {
public:
    explicit Scanner(const QByteArray& text, int begin = 0) : _s(text.constData()), _n(text.size()), _i(begin) {}

    bool at_end()
    {
        skip_blanks();
        return _i >= _n;
    }
    char peek()
    {
        skip_blanks();
        return _i < _n ? _s[_i] : '\0';
    }
    bool value(Span* out)
    {
        skip_blanks();
        if (_i >= _n)
            return false;
        out->begin = _i;
        const char c = _s[_i];
        if (c == '"') {
            if (!string())
                return false;
        } else if (c == '{' || c == '[') {
            if (!nested())
                return false;
        } else {
            while (_i < _n && !is_blank(_s[_i]) && _s[_i] != ',' && _s[_i] != ']' && _s[_i] != '}' && _s[_i] != ':')
                ++_i;
            if (_i == out->begin)
                return false;
        }
        out->end = _i;
        return true;
    }
    // The members of the object starting here, as key and value spans.
    bool object(std::vector<std::pair<Span, Span>>* members)
    {
        return sequence('{', '}', [&]() {
            Span k, v;
            if (peek() != '"' || !value(&k) || peek() != ':')
                return false;
            ++_i;
            if (!value(&v))
                return false;
            members->emplace_back(k, v);
            return true;
        });
    }
    // The elements of the array starting here.
    bool array(std::vector<Span>* elements)
    {
        return sequence('[', ']', [&]() {
            Span v;
            if (!value(&v))
                return false;
            elements->push_back(v);
            return true;
        });
    }

private:
    // Items between `open` and `close`, apart by commas; `item` reads one.
    template <typename Item>
    bool sequence(char open, char close, Item item)
    {
        if (peek() != open)
            return false;
        ++_i;
        if (peek() == close) {
            ++_i;
            return true;
        }
        for (;;) {
            if (!item())
                return false;
            const char c = peek();
            ++_i;
            if (c == close)
                return true;
            if (c != ',')
                return false;
        }
    }
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skip_blanks()
    {
        while (_i < _n && is_blank(_s[_i]))
            ++_i;
    }
    bool string()
    {
        for (++_i; _i < _n; ++_i) {
            if (_s[_i] == '\\')
                ++_i;
            else if (_s[_i] == '"') {
                ++_i;
                return true;
            }
        }
        return false;
    }
    bool nested()
    {
        int depth = 0;
        for (; _i < _n; ++_i) {
            const char c = _s[_i];
            if (c == '"') {
                if (!string())
                    return false;
                --_i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    ++_i;
                    return true;
                }
            }
        }
        return false;
    }

    const char* _s;
    int _n;
    int _i;
};

// A column name as a JSON key: a string as written, anything else (split's
// columns may be numbers) as its text in quotes.
QByteArray key_text(const QByteArray& text, Span s)
{
    const QByteArray raw = text.mid(s.begin, s.end - s.begin);
    if (raw.startsWith('"'))
        return raw;
    return QJsonDocument(QJsonArray{QString::fromUtf8(raw)}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

QString key_name(const QByteArray& key)
{
    return QJsonDocument::fromJson("[" + key + "]").array().at(0).toString();
}

bool is_plain(char c) { return c != '{' && c != '['; }

// Rows of `width` columns (their keys in `keys`) as one object a line; a
// cell of span end 0 is missing.
QByteArray as_lines(const QByteArray& text, const QList<QByteArray>& keys, const std::vector<std::vector<Span>>& rows)
{
    QByteArray out;
    for (const auto& row : rows) {
        out += '{';
        for (int c = 0; c < keys.size(); ++c) {
            if (c)
                out += ',';
            out += keys[c];
            out += ':';
            const Span v = std::size_t(c) < row.size() ? row[std::size_t(c)] : Span{};
            if (v.end == 0)
                out += "null";
            else
                out += QByteArray::fromRawData(text.constData() + v.begin, v.end - v.begin);
        }
        out += "}\n";
    }
    return out;
}

char first_char(const QByteArray& text, Span s) { return text.at(s.begin); }

QByteArray span_text(const QByteArray& text, Span s) { return text.mid(s.begin, s.end - s.begin); }

Restructured from_object(const QByteArray& text, const std::vector<std::pair<Span, Span>>& members)
{
    Restructured out;
    QList<QByteArray> keys;
    std::size_t objects = 0, arrays = 0;
    for (const auto& [k, v] : members) {
        const char c = first_char(text, v);
        objects += c == '{';
        arrays += c == '[';
        keys << span_text(text, k);
    }
    // Plain values among objects or lists are the same in every row.
    const auto broadcast = [&](std::vector<std::vector<Span>>* rows) {
        for (std::size_t c = 0; c < members.size(); ++c)
            if (is_plain(first_char(text, members[c].second)))
                for (auto& row : *rows) {
                    row.resize(members.size());
                    row[c] = members[c].second;
                }
    };
    const auto entry = [&](const char* key) {
        for (const auto& [k, v] : members)
            if (span_text(text, k) == key)
                return v;
        return Span{};
    };
    const bool split = entry("\"columns\"").end && entry("\"data\"").end
                       && std::all_of(keys.cbegin(), keys.cend(), [](const QByteArray& k) {
                              return k == "\"columns\"" || k == "\"data\"" || k == "\"index\"";
                          });
    if (split) {
        out.layout = Layout::Split;
        std::vector<Span> names, data;
        if (!Scanner(text, entry("\"columns\"").begin).array(&names)) {
            out.error = QStringLiteral("its \"columns\" entry is not a list of names");
            return out;
        }
        if (!Scanner(text, entry("\"data\"").begin).array(&data)) {
            out.error = QStringLiteral("its \"data\" entry is not a list of rows");
            return out;
        }
        QList<QByteArray> split_keys;
        for (const Span& s : names)
            split_keys << key_text(text, s);
        std::vector<std::vector<Span>> rows;
        for (std::size_t r = 0; r < data.size(); ++r) {
            std::vector<Span> row;
            if (!Scanner(text, data[r].begin).array(&row)) {
                out.error = QStringLiteral("row %1 of its \"data\" entry is not a list").arg(r + 1);
                return out;
            }
            if (int(row.size()) != split_keys.size()) {
                out.error = QStringLiteral("row %1 of its \"data\" entry has %2 values for %3 columns")
                                .arg(r + 1)
                                .arg(row.size())
                                .arg(split_keys.size());
                return out;
            }
            rows.push_back(std::move(row));
        }
        out.lines = as_lines(text, split_keys, rows);
        return out;
    }
    if (objects > 0 && arrays == 0) {
        out.layout = Layout::Columns;
        QHash<QByteArray, std::size_t> row_of;
        std::vector<std::vector<Span>> rows;
        for (std::size_t c = 0; c < members.size(); ++c) {
            if (is_plain(first_char(text, members[c].second)))
                continue;
            std::vector<std::pair<Span, Span>> cells;
            if (!Scanner(text, members[c].second.begin).object(&cells)) {
                out.layout = Layout::Unknown;
                return out;
            }
            for (const auto& [k, v] : cells) {
                const QByteArray rk = span_text(text, k);
                auto it = row_of.find(rk);
                if (it == row_of.end()) {
                    it = row_of.insert(rk, rows.size());
                    rows.emplace_back();
                }
                auto& row = rows[*it];
                row.resize(members.size());
                row[c] = v;
            }
        }
        // pandas sorts the row keys when one column holds them all (the
        // union of one index), by their text.
        if (objects == 1) {
            std::vector<std::pair<QByteArray, std::size_t>> order;
            for (auto it = row_of.cbegin(); it != row_of.cend(); ++it)
                order.emplace_back(key_name(it.key()).toUtf8(), *it);
            std::sort(order.begin(), order.end());
            std::vector<std::vector<Span>> sorted;
            for (const auto& o : order)
                sorted.push_back(std::move(rows[o.second]));
            rows = std::move(sorted);
        }
        broadcast(&rows);
        out.lines = as_lines(text, keys, rows);
        return out;
    }
    if (arrays > 0 && objects == 0) {
        out.layout = Layout::Lists;
        std::vector<std::vector<Span>> rows;
        bool sized = false;
        for (std::size_t c = 0; c < members.size(); ++c) {
            if (is_plain(first_char(text, members[c].second)))
                continue;
            std::vector<Span> column;
            if (!Scanner(text, members[c].second.begin).array(&column)) {
                out.layout = Layout::Unknown;
                return out;
            }
            if (sized && column.size() != rows.size()) {
                out.error = QStringLiteral("its lists are of different lengths (%1 and %2 values)")
                                .arg(rows.size())
                                .arg(column.size());
                return out;
            }
            sized = true;
            rows.resize(column.size());
            for (std::size_t r = 0; r < column.size(); ++r) {
                rows[r].resize(members.size());
                rows[r][c] = column[r];
            }
        }
        broadcast(&rows);
        out.lines = as_lines(text, keys, rows);
        return out;
    }
    out.layout = objects == 0 && arrays == 0 ? Layout::Single : Layout::Unknown;
    return out;
}

Restructured from_array(const QByteArray& text, const std::vector<Span>& elements)
{
    Restructured out;
    if (elements.empty() || first_char(text, elements.front()) == '{') {
        out.layout = Layout::Records;
        return out;
    }
    bool arrays = true, plain = true;
    for (const Span& e : elements) {
        const char c = first_char(text, e);
        arrays = arrays && c == '[';
        plain = plain && is_plain(c);
    }
    if (!arrays && !plain)
        return out; // a mix of objects and other values
    out.layout = Layout::Values;
    std::vector<std::vector<Span>> rows;
    std::size_t width = 1;
    for (const Span& e : elements) {
        std::vector<Span> row;
        if (arrays) {
            if (!Scanner(text, e.begin).array(&row)) {
                out.layout = Layout::Unknown;
                return out;
            }
        } else {
            row.push_back(e);
        }
        width = std::max(width, row.size());
        rows.push_back(std::move(row));
    }
    QList<QByteArray> keys;
    for (std::size_t c = 0; c < width; ++c)
        keys << "\"" + QByteArray::number(qulonglong(c)) + '"';
    out.lines = as_lines(text, keys, rows);
    return out;
}

} // namespace

Restructured restructure(const QByteArray& text)
{
    Scanner s(text);
    const char c = s.peek();
    if (c == '[') {
        std::vector<Span> elements;
        if (!s.array(&elements))
            return {};
        if (!s.at_end())
            return Restructured{Layout::Lines, {}, {}};
        return from_array(text, elements);
    }
    if (c == '{') {
        std::vector<std::pair<Span, Span>> members;
        if (!s.object(&members))
            return {};
        if (!s.at_end())
            return Restructured{Layout::Lines, {}, {}};
        return from_object(text, members);
    }
    return {};
}

QStringList record_keys(const QByteArray& text, int max_records)
{
    Scanner s(text);
    const bool array = s.peek() == '[';
    std::vector<Span> elements;
    if (array && !s.array(&elements))
        return {};
    QStringList out;
    QSet<QByteArray> seen;
    const auto add = [&](Scanner& at) {
        std::vector<std::pair<Span, Span>> members;
        if (!at.object(&members))
            return false;
        for (const auto& m : members) {
            const QByteArray k = span_text(text, m.first);
            if (!seen.contains(k)) {
                seen.insert(k);
                out << key_name(k);
            }
        }
        return true;
    };
    if (array) {
        for (std::size_t i = 0; i < elements.size() && int(i) < max_records; ++i) {
            Scanner at(text, elements[i].begin);
            if (!add(at))
                return {};
        }
    } else {
        for (int i = 0; i < max_records && !s.at_end(); ++i)
            if (!add(s))
                return {};
    }
    return out;
}

// Whether arrays and objects in the file nest deeper than `limit`: one pass
// over the bytes, skipping quoted text.
bool nests_deeper_than(const QString& path, int limit)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false; // the read that follows reports it
    char buf[65536];
    qint64 got;
    int depth = 0;
    bool in_string = false, escaped = false;
    while ((got = f.read(buf, sizeof buf)) > 0)
        for (qint64 i = 0; i < got; ++i) {
            const char c = buf[i];
            if (in_string) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                if (++depth > limit)
                    return true;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
        }
    return false;
}

// Whether a JSON file is laid out other than as records (an array of
// objects, or one object a line), judged on its start.
bool needs_restructure(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > MAX_RESTRUCTURE_BYTES)
        return false;
    const QByteArray start = f.peek(65536);
    int i = 0;
    const auto skip_blanks = [&]() {
        while (i < start.size() && QChar::isSpace(uint(static_cast<unsigned char>(start[i]))))
            ++i;
    };
    skip_blanks();
    if (i >= start.size())
        return false;
    if (start[i] == '[') {
        ++i;
        skip_blanks();
        return i < start.size() && start[i] != '{' && start[i] != ']';
    }
    if (start[i] != '{')
        return false;
    // One object a line: the first line holds a whole object and more follows.
    const QByteArray first = f.readLine(qint64(64) << 20);
    const Restructured one = restructure(first);
    if (one.layout == Layout::Unknown || one.layout == Layout::Lines)
        return true;
    while (!f.atEnd()) {
        const QByteArray rest = f.read(65536);
        for (const char c : rest)
            if (!QChar::isSpace(uint(static_cast<unsigned char>(c))))
                return false;
    }
    return true;
}

} // namespace lumivorexcore::json
