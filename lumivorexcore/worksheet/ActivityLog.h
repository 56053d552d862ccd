#pragma once
// A worksheet's activity log: what was loaded, run, saved and what failed.
#include <QDateTime>
#include <QJsonArray>
#include <QString>
#include <memory>
#include <mutex>
#include <vector>

namespace lumivorexcore {

// Entries are added from any thread and read from any thread.
class ActivityLog {
public:
    struct Entry {
        QDateTime time; // UTC
        bool is_error = false;
        QString text;
        bool operator==(const Entry& o) const { return time == o.time && is_error == o.is_error && text == o.text; }
    };

    void add(const QString& text, bool is_error = false);
    std::vector<Entry> entries() const;
    void set_entries(std::vector<Entry> entries);

    // Plain text: one entry per line, "yyyy-MM-dd HH:mm:ss  text" in local
    // time, errors marked "ERROR: "; the further lines of a multi-line text
    // are indented. Markdown: a heading and a two-column table, texts escaped
    // so that nothing in them changes the layout.
    QString text(bool use_markdown) const;

    // [{"time": ISO-8601 UTC, "error": bool, "text": ...}, ...]
    QJsonArray to_json() const;
    static QJsonArray to_json(const std::vector<Entry>& entries);
    // Throws LVXException for a malformed form.
    static std::vector<Entry> from_json(const QJsonArray& arr);

private:
    mutable std::mutex _mutex;
    std::vector<Entry> _entries;
};

using ActivityLogPtr = std::shared_ptr<ActivityLog>;

} // namespace lumivorexcore
