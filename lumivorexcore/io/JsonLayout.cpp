#include "lumivorexcore/io/JsonLayout.h"

#include <QChar>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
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
        return each_element([&](Span v) {
            elements->push_back(v);
            return true;
        });
    }
    // Calls `f` with each element of the array starting here, in turn; stops
    // when it returns false.
    template <typename F>
    bool each_element(F f)
    {
        return sequence('[', ']', [&]() {
            Span v;
            return value(&v) && f(v);
        });
    }
    // Calls `f` with the key and value of each member of the object starting
    // here, in turn.
    template <typename F>
    bool each_member(F f)
    {
        return sequence('{', '}', [&]() {
            Span k, v;
            if (peek() != '"' || !value(&k) || peek() != ':')
                return false;
            ++_i;
            return value(&v) && f(k, v);
        });
    }
    int position() const { return _i; }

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

QByteArray key_of(const QString& name)
{
    return QJsonDocument(QJsonArray{name}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// A column name as a JSON key: a string as written, anything else (split's
// columns may be numbers) as its text in quotes.
QByteArray key_text(const QByteArray& text, Span s)
{
    const QByteArray raw = text.mid(s.begin, s.end - s.begin);
    if (raw.startsWith('"'))
        return raw;
    return key_of(QString::fromUtf8(raw));
}

QString key_name(const QByteArray& key)
{
    return QJsonDocument::fromJson("[" + key + "]").array().at(0).toString();
}

// The keys of the columns named by `names` (a layout's list of them), as
// JSON strings.
QList<QByteArray> name_keys(const QByteArray& text, const std::vector<Span>& names)
{
    QList<QByteArray> keys;
    for (const Span& s : names)
        keys << key_text(text, s);
    return keys;
}

// The column keys `keys`, in order; a name given twice numbered as
// dedup_column_names numbers names read from a file, the new names in
// `out->numbered`.
QList<QByteArray> column_keys(QList<QByteArray> keys, Restructured* out)
{
    QStringList decoded;
    QSet<QString> seen;
    bool twice = false;
    for (const QByteArray& k : keys) {
        decoded << key_name(k);
        twice = twice || seen.contains(decoded.last());
        seen.insert(decoded.last());
        out->name_holds_nul = out->name_holds_nul || decoded.last().contains(QChar(0));
    }
    if (!twice)
        return keys;
    const QStringList renamed = dedup_column_names(decoded);
    for (int i = 0; i < keys.size(); ++i)
        if (renamed[i] != decoded[i] && !decoded[i].isEmpty()) {
            keys[i] = key_of(renamed[i]);
            out->numbered << renamed[i];
        }
    return keys;
}

bool is_plain(char c) { return c != '{' && c != '['; }

char first_char(const QByteArray& text, Span s) { return text.at(s.begin); }

QByteArray span_text(const QByteArray& text, Span s) { return text.mid(s.begin, s.end - s.begin); }

// The hashes of an object's keys, to tell whether one is given twice.
class KeyHashes {
public:
    // False when `h` was added before.
    bool add(uint64_t h)
    {
        if (_many.empty() && _few.size() < 32) {
            if (std::find(_few.cbegin(), _few.cend(), h) != _few.cend())
                return false;
            _few.push_back(h);
            return true;
        }
        if (_many.empty())
            _many.insert(_few.cbegin(), _few.cend());
        return _many.insert(h).second;
    }
    void clear()
    {
        _few.clear();
        if (!_many.empty())
            _many.clear();
    }

private:
    std::vector<uint64_t> _few;
    std::unordered_set<uint64_t> _many;
};

// FNV-1a, over a key's bytes as written.
constexpr uint64_t HASH_START = 14695981039346656037ull;
inline uint64_t hash_step(uint64_t h, char c) { return (h ^ uint8_t(c)) * 1099511628211ull; }

// Writes rows as one JSON object a line, values without the blanks between
// their parts (a value spread over lines would end its record), through a
// buffer of bounded size.
class LineWriter {
public:
    LineWriter(const QByteArray& text, QIODevice* out) : _text(text), _out(out) {}

    // Rows from here on lead with a column of key `key` (a JSON string).
    void lead_with(const QByteArray& key) { _lead_key = key; }

    // One row: the cells are (column, value) in column order, after `lead`
    // (the JSON value of the leading column, when there is one). A dense
    // row names every column, null where it has no cell: the first row is
    // written so, which gives the reader the columns in their order.
    bool row(const QList<QByteArray>& keys, const std::vector<std::pair<int, Span>>& cells, bool dense,
             const QByteArray& lead = {})
    {
        _buf += '{';
        std::size_t next = 0;
        bool first = true;
        if (!_lead_key.isEmpty()) {
            _buf += _lead_key;
            _buf += ':';
            _buf += lead;
            first = false;
        }
        for (int c = 0; c < keys.size(); ++c) {
            const bool has = next < cells.size() && cells[next].first == c;
            if (!has && !dense)
                continue;
            if (!first)
                _buf += ',';
            first = false;
            _buf += keys[c];
            _buf += ':';
            if (has)
                value(cells[next++].second);
            else
                _buf += "null";
        }
        _buf += "}\n";
        ++_rows;
        return _buf.size() < (1 << 20) || flush();
    }
    bool flush()
    {
        const bool ok = _buf.isEmpty() || _out->write(_buf) == _buf.size();
        _buf.clear();
        _ok = _ok && ok;
        return _ok;
    }
    bool ok() const { return _ok; }
    int64_t rows() const { return _rows; }

private:
    // A member of an object being written: its key and value in _buf.
    struct Member {
        int key_begin = 0, key_end = 0, value_begin = 0, value_end = 0;
    };
    // An array or object open in the value being written.
    struct Open {
        bool object = false;
        bool expect_key = false;
        bool key_twice = false; // maybe: by the hashes of its keys
        int begin = 0;
        std::vector<Member> members;
        KeyHashes hashes;
    };

    // `s` without the blanks between its parts, objects within it that
    // hold a key twice rewritten (see keep_last). Brackets that do not pair
    // are copied as they stand: the engine's reader refuses them.
    void value(Span s)
    {
        const char* p = _text.constData();
        bool in_string = false, in_key = false;
        std::size_t depth = 0;
        uint64_t hash = 0;
        for (int i = s.begin; i < s.end; ++i) {
            const char c = p[i];
            if (in_string) {
                _buf += c;
                if (in_key)
                    hash = hash_step(hash, c);
                if (c == '\\' && i + 1 < s.end) {
                    _buf += p[++i];
                    if (in_key)
                        hash = hash_step(hash, p[i]);
                } else if (c == '"') {
                    in_string = false;
                    if (in_key) {
                        Open& o = _open[depth - 1];
                        o.members.back().key_end = _buf.size();
                        o.key_twice = !o.hashes.add(hash) || o.key_twice;
                        in_key = false;
                    }
                }
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                continue;
            Open* top = depth > 0 ? &_open[depth - 1] : nullptr;
            if (c == '"') {
                in_string = true;
                if (top && top->object && top->expect_key) {
                    in_key = true;
                    hash = HASH_START;
                    top->members.push_back({_buf.size(), 0, 0, 0});
                }
            } else if (c == '{' || c == '[') {
                if (_open.size() <= depth)
                    _open.resize(depth + 1);
                Open& o = _open[depth++];
                o.object = c == '{';
                o.expect_key = o.object;
                o.key_twice = false;
                o.begin = _buf.size();
                o.members.clear();
                o.hashes.clear();
            } else if (top && top->object && c == ':') {
                top->expect_key = false;
                if (!top->members.empty())
                    top->members.back().value_begin = _buf.size() + 1;
            } else if (top && top->object && (c == ',' || c == '}')) {
                top->expect_key = true;
                if (!top->members.empty())
                    top->members.back().value_end = _buf.size();
                if (c == '}') {
                    if (top->key_twice)
                        keep_last(*top);
                    --depth;
                }
            } else if (top && !top->object && c == ']') {
                --depth;
            }
            _buf += c;
        }
    }
    // Rewrites the members of `o`, the object open at the end of _buf, a key
    // given twice keeping the place of its first and the value of its last.
    void keep_last(const Open& o)
    {
        QHash<QByteArray, int> at;
        std::vector<std::pair<QByteArray, int>> kept; // key, member of its value
        for (int m = 0; m < int(o.members.size()); ++m) {
            const Member& x = o.members[std::size_t(m)];
            if (x.value_begin == 0 || x.value_end < x.value_begin)
                return; // not an object of members: left as it stands
            const QByteArray key = _buf.mid(x.key_begin, x.key_end - x.key_begin);
            const auto it = at.constFind(key);
            if (it == at.constEnd()) {
                at.insert(key, int(kept.size()));
                kept.emplace_back(key, m);
            } else {
                kept[std::size_t(*it)].second = m;
            }
        }
        if (kept.size() == o.members.size())
            return;
        QByteArray out = "{";
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const Member& x = o.members[std::size_t(kept[k].second)];
            if (k)
                out += ',';
            out += kept[k].first;
            out += ':';
            out += QByteArray::fromRawData(_buf.constData() + x.value_begin, x.value_end - x.value_begin);
        }
        _buf.truncate(o.begin);
        _buf += out;
    }

    const QByteArray& _text;
    QIODevice* _out;
    QByteArray _lead_key;
    QByteArray _buf;
    std::vector<Open> _open; // kept between values, for their storage
    bool _ok = true;
    int64_t _rows = 0;
};

// A row label (a JSON value, or an object's key) as an integer, when it is
// one or a string of one, as pandas converts a frame's labels.
std::optional<qlonglong> label_integer(const QByteArray& label)
{
    QByteArray t = label;
    if (t.size() >= 2 && t.startsWith('"') && t.endsWith('"'))
        t = t.mid(1, t.size() - 2);
    const int digits_from = t.startsWith('-') ? 1 : 0;
    if (t.size() <= digits_from
        || !std::all_of(t.cbegin() + digits_from, t.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const qlonglong v = t.toLongLong(&ok);
    return ok ? std::optional<qlonglong>(v) : std::nullopt;
}

// The rows' labels (JSON values, or keys) as the values of a leading column,
// as pandas' reset_index() makes a frame's labels a column: integers (or
// strings of them) when all are, else as written. Empty when they are the
// rows' positions 0, 1, 2..., which the frame keeps as its own.
std::vector<QByteArray> label_values(const std::vector<QByteArray>& labels)
{
    std::vector<QByteArray> out;
    bool positions = true, integers = true;
    for (std::size_t i = 0; i < labels.size() && integers; ++i) {
        const std::optional<qlonglong> v = label_integer(labels[i]);
        integers = v.has_value();
        positions = positions && integers && *v == qlonglong(i);
        out.push_back(integers ? QByteArray::number(*v) : QByteArray());
    }
    if (positions)
        return {};
    if (!integers)
        return labels;
    return out;
}

// The key of the leading column of row labels beside columns of `keys`.
QByteArray label_key(const QList<QByteArray>& keys)
{
    QStringList names;
    for (const QByteArray& k : keys)
        names << key_name(k);
    return key_of(reset_index_names(1, names).first());
}

// The refusal of a layout of more cells than can be read.
bool too_many_cells(Restructured* out, int64_t rows, int64_t columns, int64_t max_cells)
{
    if (rows * columns <= max_cells && columns <= MAX_COLUMNS)
        return false;
    out->error = columns > MAX_COLUMNS
                     ? QStringLiteral("its layout makes %1 columns, more than the %2 that can be read")
                           .arg(NumberUtil::count_text(columns), NumberUtil::count_text(MAX_COLUMNS))
                     : QStringLiteral("its layout makes %1 rows by %2 columns (%3 cells), more than the %4 cells "
                                      "that can be read")
                           .arg(NumberUtil::count_text(rows), NumberUtil::count_text(columns),
                                NumberUtil::count_text(rows * columns), NumberUtil::count_text(max_cells));
    return true;
}

Restructured from_object(const QByteArray& text, const std::vector<std::pair<Span, Span>>& members, QIODevice* sink,
                         int64_t max_cells)
{
    Restructured out;
    LineWriter w(text, sink);
    QList<QByteArray> keys;
    std::size_t objects = 0, arrays = 0;
    for (const auto& [k, v] : members) {
        const char c = first_char(text, v);
        objects += c == '{';
        arrays += c == '[';
        keys << span_text(text, k);
    }
    const auto entry = [&](const char* key) {
        for (const auto& [k, v] : members)
            if (span_text(text, k) == key)
                return v;
        return Span{};
    };
    const auto done = [&](Layout layout) {
        out.layout = layout;
        out.written = w.flush();
        out.rows = w.rows();
        return out;
    };
    // Whether "data" is a list of rows (`what`) that fit in the cells
    // that can be read, in `columns` columns; else says why in `out`.
    const auto data_fits = [&](const QString& what, int64_t columns) {
        int64_t count = 0;
        if (!Scanner(text, entry("\"data\"").begin).each_element([&](Span) { return ++count, true; })) {
            out.error = QStringLiteral("its \"data\" entry is not a list of %1").arg(what);
            return false;
        }
        return !too_many_cells(&out, count, columns, max_cells);
    };
    const bool split = entry("\"columns\"").end && entry("\"data\"").end
                       && std::all_of(keys.cbegin(), keys.cend(), [](const QByteArray& k) {
                              return k == "\"columns\"" || k == "\"data\"" || k == "\"index\"";
                          });
    if (split) {
        out.layout = Layout::Split;
        std::vector<Span> names;
        if (!Scanner(text, entry("\"columns\"").begin).array(&names)) {
            out.error = QStringLiteral("its \"columns\" entry is not a list of names");
            return out;
        }
        const QList<QByteArray> split_keys = column_keys(name_keys(text, names), &out);
        if (!data_fits(QStringLiteral("rows"), split_keys.size()))
            return out;
        // Labels that are not the rows' positions lead as a column.
        std::vector<QByteArray> labels;
        if (entry("\"index\"").end) {
            const bool listed = Scanner(text, entry("\"index\"").begin).each_element([&](Span v) {
                labels.push_back(span_text(text, v));
                return true;
            });
            int64_t rows = 0;
            Scanner(text, entry("\"data\"").begin).each_element([&](Span) { return ++rows, true; });
            if (!listed || int64_t(labels.size()) != rows) {
                out.error = listed ? QStringLiteral("its \"index\" entry has %1 labels for %2 rows")
                                         .arg(labels.size())
                                         .arg(rows)
                                   : QStringLiteral("its \"index\" entry is not a list of labels");
                return out;
            }
            labels = label_values(labels);
            if (!labels.empty())
                w.lead_with(label_key(split_keys));
        }
        int64_t r = 0;
        std::vector<std::pair<int, Span>> cells;
        const bool rows_ok = Scanner(text, entry("\"data\"").begin).each_element([&](Span row) {
            ++r;
            cells.clear();
            Scanner at(text, row.begin);
            if (!at.each_element([&](Span v) {
                    cells.emplace_back(int(cells.size()), v);
                    return true;
                })) {
                out.error = QStringLiteral("row %1 of its \"data\" entry is not a list").arg(r);
                return false;
            }
            if (int(cells.size()) != split_keys.size()) {
                out.error = QStringLiteral("row %1 of its \"data\" entry has %2 values for %3 columns")
                                .arg(r)
                                .arg(cells.size())
                                .arg(split_keys.size());
                return false;
            }
            return w.row(split_keys, cells, true, labels.empty() ? QByteArray() : labels[std::size_t(r - 1)]);
        });
        if (!rows_ok && out.error.isEmpty())
            out.error = QStringLiteral("its \"data\" entry is not a list of rows");
        return out.error.isEmpty() ? done(Layout::Split) : out;
    }
    // pandas' orient="table": a schema naming the fields, records in "data".
    std::vector<Span> fields, primary_key;
    const bool table = entry("\"schema\"").end && entry("\"data\"").end && keys.size() == 2
                       && Scanner(text, entry("\"schema\"").begin).each_member([&](Span k, Span v) {
                              if (span_text(text, k) == "\"primaryKey\"")
                                  Scanner(text, v.begin).array(&primary_key);
                              return span_text(text, k) != "\"fields\"" || Scanner(text, v.begin).array(&fields);
                          })
                       && !fields.empty();
    if (table) {
        out.layout = Layout::Table;
        std::vector<Span> names;
        for (const Span& f : fields) {
            Span name;
            if (first_char(text, f) == '{')
                Scanner(text, f.begin).each_member([&](Span k, Span v) {
                    if (span_text(text, k) == "\"name\"")
                        name = v;
                    return true;
                });
            if (!name.end || !is_plain(first_char(text, name))) {
                out.error = QStringLiteral("field %1 of its schema has no name").arg(names.size() + 1);
                return out;
            }
            names.push_back(name);
        }
        QList<QByteArray> named = name_keys(text, names);
        // pandas names its index "index" in the schema, but writes it in the
        // records as reset_index() names it: "level_0" beside a column
        // "index". The key its records use names the column.
        const QByteArray index_key = key_of(QStringLiteral("index")), level_key = key_of(QStringLiteral("level_0"));
        if (primary_key.size() == 1 && key_text(text, primary_key.front()) == index_key && named.front() == index_key
            && named.count(index_key) > 1 && !named.contains(level_key)) {
            Span first_record;
            Scanner(text, entry("\"data\"").begin).each_element([&](Span v) {
                first_record = v;
                return false; // the first is enough
            });
            bool records_level_0 = false;
            if (first_record.end && first_char(text, first_record) == '{')
                Scanner(text, first_record.begin).each_member([&](Span k, Span) {
                    records_level_0 = records_level_0 || span_text(text, k) == level_key;
                    return true;
                });
            if (records_level_0)
                named.front() = level_key;
        }
        const QList<QByteArray> table_keys = column_keys(named, &out);
        // The columns of each key as the records write it (a name given
        // twice: its columns in turn), and of each name, for keys written
        // otherwise than the schema writes them.
        QHash<QByteArray, std::vector<int>> columns_of, columns_named;
        for (int c = 0; c < int(names.size()); ++c) {
            const QByteArray& k = named[c];
            columns_of[k].push_back(c);
            columns_named[key_name(k).toUtf8()].push_back(c);
        }
        const bool twice = int(columns_of.size()) < int(names.size());
        if (!data_fits(QStringLiteral("records"), table_keys.size()))
            return out;
        int64_t r = 0;
        std::vector<Span> row(names.size());
        std::vector<std::pair<int, Span>> cells;
        QHash<QByteArray, int> seen;
        const bool rows_ok = Scanner(text, entry("\"data\"").begin).each_element([&](Span record) {
            ++r;
            std::fill(row.begin(), row.end(), Span{});
            seen.clear();
            const bool ok = first_char(text, record) == '{'
                            && Scanner(text, record.begin).each_member([&](Span k, Span v) {
                                   const QByteArray key = span_text(text, k);
                                   auto it = columns_of.constFind(key);
                                   if (it == columns_of.constEnd()) {
                                       it = columns_named.constFind(key_name(key).toUtf8());
                                       if (it == columns_named.constEnd())
                                           return true; // a key no field names: pandas reads it not
                                   }
                                   // A key given twice: the next of its columns, the last past them.
                                   const std::size_t n = twice ? std::size_t(seen[key]++) : 0;
                                   row[std::size_t((*it)[std::min(n, it->size() - 1)])] = v;
                                   return true;
                               });
            if (!ok) {
                out.error = QStringLiteral("row %1 of its \"data\" entry is not a record").arg(r);
                return false;
            }
            cells.clear();
            for (int c = 0; c < int(row.size()); ++c)
                if (row[std::size_t(c)].end)
                    cells.emplace_back(c, row[std::size_t(c)]);
            return w.row(table_keys, cells, true);
        });
        if (!rows_ok && out.error.isEmpty())
            out.error = QStringLiteral("its \"data\" entry is not a list of records");
        return out.error.isEmpty() ? done(Layout::Table) : out;
    }
    if (objects > 0 && arrays == 0) {
        out.layout = Layout::Columns;
        // Row keys in order of first appearance, then each row's cells.
        QHash<QByteArray, int> row_of;
        QList<QByteArray> row_keys;
        for (const auto& m : members) {
            if (is_plain(first_char(text, m.second)))
                continue;
            const bool ok = Scanner(text, m.second.begin).each_member([&](Span k, Span) {
                const QByteArray rk = span_text(text, k);
                if (!row_of.contains(rk)) {
                    row_of.insert(rk, row_keys.size());
                    row_keys << rk;
                }
                return true;
            });
            if (!ok) {
                out.layout = Layout::Unknown;
                return out;
            }
        }
        if (too_many_cells(&out, row_keys.size(), int64_t(members.size()), max_cells))
            return out;
        std::vector<std::vector<std::pair<int, Span>>> rows(std::size_t(row_keys.size()));
        for (int c = 0; c < int(members.size()); ++c) {
            const Span v = members[std::size_t(c)].second;
            if (is_plain(first_char(text, v))) {
                // Plain values among objects are the same in every row.
                for (auto& row : rows)
                    row.emplace_back(c, v);
                continue;
            }
            Scanner(text, v.begin).each_member([&](Span k, Span cell) {
                auto& row = rows[std::size_t(row_of.value(span_text(text, k)))];
                if (!row.empty() && row.back().first == c)
                    row.back().second = cell; // a key given twice counts as written last
                else
                    row.emplace_back(c, cell);
                return true;
            });
        }
        // pandas sorts the row keys when one column holds them all (the
        // union of one index), by their text.
        std::vector<int> order(std::size_t(row_keys.size()));
        for (int i = 0; i < row_keys.size(); ++i)
            order[std::size_t(i)] = i;
        if (objects == 1) {
            std::vector<QByteArray> names;
            for (const QByteArray& k : row_keys)
                names.push_back(key_name(k).toUtf8());
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                return names[std::size_t(a)] < names[std::size_t(b)];
            });
        }
        // Row keys that are not the rows' positions lead as a column.
        std::vector<QByteArray> labels;
        for (const int r : order)
            labels.push_back(row_keys[r]);
        labels = label_values(labels);
        if (!labels.empty())
            w.lead_with(label_key(keys));
        bool first = true;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const int r = order[i];
            if (!w.row(keys, rows[std::size_t(r)], first, labels.empty() ? QByteArray() : labels[i]))
                break;
            first = false;
            rows[std::size_t(r)] = {};
        }
        return done(Layout::Columns);
    }
    if (arrays > 0 && objects == 0) {
        out.layout = Layout::Lists;
        std::vector<std::vector<Span>> columns(members.size());
        std::size_t length = 0;
        bool sized = false;
        for (std::size_t c = 0; c < members.size(); ++c) {
            if (is_plain(first_char(text, members[c].second)))
                continue;
            if (!Scanner(text, members[c].second.begin).array(&columns[c])) {
                out.layout = Layout::Unknown;
                return out;
            }
            if (sized && columns[c].size() != length) {
                out.error = QStringLiteral("its lists are of different lengths (%1 and %2 values)")
                                .arg(length)
                                .arg(columns[c].size());
                return out;
            }
            sized = true;
            length = columns[c].size();
        }
        if (too_many_cells(&out, int64_t(length), int64_t(members.size()), max_cells))
            return out;
        std::vector<std::pair<int, Span>> cells;
        for (std::size_t r = 0; r < length; ++r) {
            cells.clear();
            for (std::size_t c = 0; c < members.size(); ++c)
                cells.emplace_back(int(c), is_plain(first_char(text, members[c].second)) ? members[c].second
                                                                                          : columns[c][r]);
            if (!w.row(keys, cells, true))
                break;
        }
        return done(Layout::Lists);
    }
    out.layout = objects == 0 && arrays == 0 ? Layout::Single : Layout::Unknown;
    return out;
}

Restructured from_array(const QByteArray& text, const std::vector<Span>& elements, QIODevice* sink,
                        int64_t max_cells)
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
    int64_t width = 1;
    if (arrays)
        for (const Span& e : elements) {
            int64_t n = 0;
            if (!Scanner(text, e.begin).each_element([&](Span) { return ++n, true; })) {
                out.layout = Layout::Unknown;
                return out;
            }
            width = std::max(width, n);
        }
    if (too_many_cells(&out, int64_t(elements.size()), width, max_cells))
        return out;
    QList<QByteArray> keys;
    for (int64_t c = 0; c < width; ++c)
        keys << "\"" + QByteArray::number(qlonglong(c)) + '"';
    LineWriter w(text, sink);
    std::vector<std::pair<int, Span>> cells;
    bool first = true;
    for (const Span& e : elements) {
        cells.clear();
        if (arrays)
            Scanner(text, e.begin).each_element([&](Span v) {
                cells.emplace_back(int(cells.size()), v);
                return true;
            });
        else
            cells.emplace_back(0, e);
        if (!w.row(keys, cells, first))
            break;
        first = false;
    }
    out.written = w.flush();
    out.rows = w.rows();
    return out;
}

} // namespace

Restructured restructure(const QByteArray& text, QIODevice* out, int64_t max_cells)
{
    Scanner s(text);
    const char c = s.peek();
    if (c == '[') {
        std::vector<Span> elements;
        if (!s.array(&elements) || !s.at_end())
            return {};
        return from_array(text, elements, out, max_cells);
    }
    if (c == '{') {
        std::vector<std::pair<Span, Span>> members;
        if (!s.object(&members) || !s.at_end())
            return {};
        return from_object(text, members, out, max_cells);
    }
    return {};
}

int64_t write_records(const QByteArray& text, QIODevice* out, QString* error)
{
    Scanner s(text);
    LineWriter w(text, out);
    QHash<QByteArray, int> at;
    QList<QByteArray> keys;
    std::vector<std::pair<int, Span>> cells;
    int64_t n = 0;
    // One record: its keys in order of first appearance, each with the
    // value written last.
    const auto record = [&](Scanner& from) {
        ++n;
        at.clear();
        keys.clear();
        cells.clear();
        const bool ok = from.each_member([&](Span k, Span v) {
            const QByteArray key = span_text(text, k);
            const auto it = at.constFind(key);
            if (it != at.constEnd()) {
                cells[std::size_t(*it)].second = v;
            } else {
                at.insert(key, keys.size());
                cells.emplace_back(keys.size(), v);
                keys << key;
            }
            return true;
        });
        if (!ok) {
            *error = QStringLiteral("record %1 is not a JSON object").arg(n);
            return false;
        }
        return w.row(keys, cells, true);
    };
    if (s.peek() == '[') {
        if (!s.each_element([&](Span e) {
                Scanner from(text, e.begin);
                return record(from);
            })) {
            if (error->isEmpty())
                *error = QStringLiteral("it is not a list of records");
            return -1;
        }
    } else {
        while (!s.at_end())
            if (!record(s))
                return -1;
    }
    if (!w.flush()) {
        *error = QStringLiteral("there is no room for a copy of its rows");
        return -1;
    }
    return w.rows();
}

QByteArray with_nul_in_keys_as(const QByteArray& records, const QByteArray& stand_in)
{
    QByteArray out;
    out.reserve(records.size());
    Scanner s(records);
    while (!s.at_end()) {
        bool first = true;
        out += '{';
        const bool ok = s.each_member([&](Span k, Span v) {
            if (!first)
                out += ',';
            first = false;
            const char* p = records.constData();
            for (int i = k.begin; i < k.end; ++i) {
                if (p[i] == '\\' && i + 5 < k.end && std::memcmp(p + i + 1, "u0000", 5) == 0) {
                    out += stand_in;
                    i += 5;
                } else {
                    out += p[i];
                    if (p[i] == '\\')
                        out += p[++i];
                }
            }
            out += ':';
            out += QByteArray::fromRawData(p + v.begin, v.end - v.begin);
            return true;
        });
        if (!ok)
            return {};
        out += "}\n";
    }
    return out;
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

// One pass over the bytes, skipping quoted text.
Outline outline(const QString& path, int depth_limit)
{
    Outline o;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return o; // the read that follows reports it
    char buf[65536];
    qint64 got, offset = 0;
    int depth = 0;
    bool in_string = false, escaped = false, in_word = false, first_open = false;
    // The arrays and objects open, for the keys of objects within objects.
    struct Open {
        bool object = false, expect_key = false;
        int objects_around = 0;
        KeyHashes keys;
    };
    std::vector<Open> open;
    bool in_key = false, hashing = false;
    uint64_t hash = 0;
    int zeros = -1; // the digits 0 after \u in a key, -1 elsewhere
    const auto start_value = [&](char c, qint64 at) {
        if (++o.values == 2)
            o.second_at = at;
        if (o.values == 1)
            o.first = c;
        o.all_objects = o.all_objects && c == '{';
    };
    while ((got = f.read(buf, sizeof buf)) > 0) {
        const bool bom = offset == 0 && got >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0;
        for (qint64 i = bom ? 3 : 0; i < got; ++i) {
            if (in_string && !escaped && !in_key) {
                // The text of a value, up to its end or an escape.
                while (i < got && buf[i] != '"' && buf[i] != '\\')
                    ++i;
                if (i == got)
                    break;
            }
            const char c = buf[i];
            const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            if (first_open && !blank) {
                // The first non-blank byte inside the first value.
                o.first_inner = c;
                o.first_empty = c == ']' || c == '}';
                first_open = false;
            }
            if (in_string) {
                if (escaped) {
                    escaped = false;
                    zeros = in_key && c == 'u' ? 0 : -1;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    in_string = false;
                } else if (zeros >= 0) {
                    zeros = c == '0' ? zeros + 1 : -1;
                    if (zeros == 4)
                        o.key_holds_nul = true;
                }
                if (hashing && in_string)
                    hash = hash_step(hash, c);
                else if (hashing && !open[std::size_t(depth - 1)].keys.add(hash))
                    o.nested_key_twice = true;
                if (!in_string)
                    in_key = hashing = false;
                continue;
            }
            if ((c == '"' || c == ':' || c == ',') && depth > 0 && open[std::size_t(depth - 1)].object) {
                Open& top = open[std::size_t(depth - 1)];
                if (c == '"' && top.expect_key) {
                    in_key = true;
                    hashing = top.objects_around > 0 && !o.nested_key_twice;
                    hash = HASH_START;
                    zeros = -1;
                } else if (c == ':' || c == ',') {
                    top.expect_key = c == ',';
                }
            }
            if (depth == 0 && !blank && !in_word) {
                start_value(c, offset + i);
                if (o.values == 1 && (c == '[' || c == '{'))
                    first_open = true;
            }
            in_word = depth == 0 && !blank && c != '"' && c != '[' && c != '{' && c != ']' && c != '}';
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                if (++depth > depth_limit) {
                    o.too_deep = true;
                    return o;
                }
                if (open.size() < std::size_t(depth))
                    open.resize(std::size_t(depth));
                Open& inner = open[std::size_t(depth - 1)];
                inner.object = inner.expect_key = c == '{';
                inner.objects_around = depth > 1 ? open[std::size_t(depth - 2)].objects_around + open[std::size_t(depth - 2)].object : 0;
                inner.keys.clear();
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
        }
        offset += got;
    }
    return o;
}

} // namespace lumivorexcore::json
