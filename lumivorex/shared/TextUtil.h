#pragma once
#include <QString>

class QDateTime;

#include <optional>

// Short texts for byte sizes, row counts and tab names, and loose text matching.
// Lengths count code points.
struct TextUtil {
    TextUtil() = delete;

    // 1024-based: "512 bytes", "3 KB", "~12 MB", "1.5 GB"; zero or none gives "".
    static QString bytes_to_text(std::optional<qint64> byte_num, bool estimated = false);
    // 1000-based: "999", "12K" / "12 thousand", "1.2M" / "1.2 million", "3B" / "3 billion".
    static QString rows_to_text(qint64 row_count, bool estimated, bool long_text);
    // Similarity of `text` to `search_key` (Ratcliff-Obershelp), from 0 to 1.
    static double fuzzy_search(const QString& search_key, const QString& text);
    // The best fuzzy_search score of any white-space separated word of `text`.
    static double fuzzy_search_multi_word(const QString& search_key, const QString& text);
    // Names longer than 30 characters become their first 18, "..", and their last 10.
    static QString shorten_tab_name(const QString& tab_name);
    // "YYYY-MM-DD  HH:MM:SS (ZONE)", the time in its own zone (UTC, an
    // offset, a named zone); a local time has no zone name: "(...)" is "()".
    static QString date_time_text(const QDateTime& dt);
    // How long a status-bar message stays: `timeout_msec` when positive,
    // else AppDef::STATUS_DISPLAY_LETTER_PER_MSEC per character (code point).
    static int status_display_msecs(const QString& msg, std::optional<int> timeout_msec = std::nullopt);
};
