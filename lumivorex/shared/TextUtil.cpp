/*
 * Turns sizes, counts, times and names into short display texts and scores how alike two texts
 * are. The size and count texts pick a unit by range and share two rounding helpers that settle
 * ties toward the even digit. Matching converts both texts to code points and hands them to a
 * matcher, which adds up the common blocks and relates them to the combined length; the multi-word
 * search runs it once per word and keeps the best score. Nothing is kept between calls, so the
 * functions depend on their arguments and on one constant for the status-bar time.
 */
#include "lumivorex/shared/TextUtil.h"

#include "lumivorex/shared/AppDef.h"

#include <QDateTime>
#include <QVector>

#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace {

using CodePoints = QVector<uint>;

// Nearest integer, an exact half going to the even integer.
QString round_to_integer(double value)
{
    // nearbyint follows the current rounding mode, which is half-to-even by default: 2560 bytes
    // are 2.5 KB and give "2", 3584 bytes are 3.5 KB and give "4".
    return QString::number(qint64(std::nearbyint(value)));
}

// One decimal, an exact tie going to the even digit; "2" rather than "2.0".
QString round_to_one_decimal(double value)
{
    // The largest double has 309 digits before the point, so 400 bytes hold any finite value with
    // its sign and decimal, and the conversion cannot run out of room.
    char buffer[400];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 1);
    QByteArray text(buffer, int(result.ptr - buffer));
    if (text.endsWith(".0"))
        text.chop(2);
    return QString::fromLatin1(text);
}

bool is_white_space(uint code_point)
{
    // The range 0x1c to 0x1f holds the ASCII separator controls, which QChar::isSpace does not
    // count as space; here they split words too.
    return QChar::isSpace(code_point) || (code_point >= 0x1c && code_point <= 0x1f);
}

// UTF-16 index just after the first `count` code points of `text`.
int index_after_code_points(const QString& text, int count)
{
    // A surrogate pair advances two units and counts once, an unpaired surrogate counts as one. A
    // count beyond the text's length stops at its end.
    int index = 0;
    for (int seen = 0; seen < count && index < text.size(); ++seen) {
        if (text.at(index).isHighSurrogate() && index + 1 < text.size()
            && text.at(index + 1).isLowSurrogate())
            index += 2;
        else
            index += 1;
    }
    return index;
}

int code_point_count(const QString& text)
{
    int count = 0;
    for (int index = 0; index < text.size(); ++index, ++count) {
        if (text.at(index).isHighSurrogate() && index + 1 < text.size()
            && text.at(index + 1).isLowSurrogate())
            ++index;
    }
    return count;
}

struct Block {
    int i;
    int j;
    int size;
};

// Ratcliff-Obershelp similarity of a to b, matching blocks found as by the
// longest-matching-block recursion with popular characters of long texts left
// out of b's index.
class Matcher {
public:
    // The matcher keeps references to both texts, so they must outlive it. Positions are added in
    // rising order, which lets longest_match stop at the first one past its range.
    Matcher(const CodePoints& a, const CodePoints& b) : _a(a), _b(b)
    {
        for (int j = 0; j < _b.size(); ++j)
            _b2j[_b[j]].push_back(j);
        const int n = _b.size();
        if (n >= 200) {
            // For 200 code points the limit is 3, so a character occurring four times or more
            // leaves the index. It can no longer start a block, but longest_match can still take
            // it in when it widens one.
            const size_t ntest = size_t(n / 100 + 1);
            for (auto it = _b2j.begin(); it != _b2j.end();) {
                if (it->second.size() > ntest)
                    it = _b2j.erase(it);
                else
                    ++it;
            }
        }
    }

    double ratio() const
    {
        const int total = _a.size() + _b.size();
        // Two empty texts count as equal, which also keeps the division below away from zero.
        if (total == 0)
            return 1.0;
        // "abcd" against "bcde" shares "bcd", so the result is 2 * 3 / 8 = 0.75.
        return 2.0 * matches() / total;
    }

private:
    // Takes the longest common block, then treats what lies left and right of it in the same way.
    // Pending ranges sit on an explicit stack instead of the call stack; their order does not
    // matter because only the sizes are summed.
    int matches() const
    {
        int matched = 0;
        struct Range {
            int alo, ahi, blo, bhi;
        };
        std::vector<Range> stack{{0, int(_a.size()), 0, int(_b.size())}};
        while (!stack.empty()) {
            const Range r = stack.back();
            stack.pop_back();
            const Block block = longest_match(r.alo, r.ahi, r.blo, r.bhi);
            if (block.size == 0)
                continue;
            matched += block.size;
            if (r.alo < block.i && r.blo < block.j)
                stack.push_back({r.alo, block.i, r.blo, block.j});
            if (block.i + block.size < r.ahi && block.j + block.size < r.bhi)
                stack.push_back(
                    {block.i + block.size, r.ahi, block.j + block.size, r.bhi});
        }
        return matched;
    }

    // Works row by row over a, with the run ending at (i, j) being one longer than the run ending
    // at (i - 1, j - 1). The strict comparison keeps the earliest block among equally long ones.
    Block longest_match(int alo, int ahi, int blo, int bhi) const
    {
        Block best{alo, blo, 0};
        // Length of the common run ending at (i - 1, j), by j.
        std::unordered_map<int, int> run_by_j;
        std::unordered_map<int, int> next_run_by_j;
        for (int i = alo; i < ahi; ++i) {
            next_run_by_j.clear();
            const auto found = _b2j.find(_a[i]);
            if (found != _b2j.end()) {
                for (const int j : found->second) {
                    if (j < blo)
                        continue;
                    if (j >= bhi)
                        break;
                    const auto previous = run_by_j.find(j - 1);
                    const int k = (previous == run_by_j.end() ? 0 : previous->second) + 1;
                    next_run_by_j[j] = k;
                    if (k > best.size)
                        best = {i - k + 1, j - k + 1, k};
                }
            }
            // The swap also happens when a[i] is not in the index; the new row is then empty,
            // which ends the runs so far.
            run_by_j.swap(next_run_by_j);
        }
        // Both loops compare the texts directly and so pick up neighbours left out of the index.
        // If no indexed character matched, the second loop can still grow a block from the start
        // of both ranges.
        while (best.i > alo && best.j > blo && _a[best.i - 1] == _b[best.j - 1]) {
            --best.i;
            --best.j;
            ++best.size;
        }
        while (best.i + best.size < ahi && best.j + best.size < bhi
               && _a[best.i + best.size] == _b[best.j + best.size])
            ++best.size;
        return best;
    }

    const CodePoints& _a;
    const CodePoints& _b;
    std::unordered_map<uint, std::vector<int>> _b2j;
};

double similarity(const QString& first, const QString& second)
{
    const CodePoints a = first.toUcs4();
    const CodePoints b = second.toUcs4();
    return Matcher(a, b).ratio();
}

} // namespace

QString TextUtil::bytes_to_text(std::optional<qint64> byte_num, bool estimated)
{
    const QString prefix = estimated ? QStringLiteral("~") : QString();
    if (!byte_num || *byte_num == 0)
        return QString();
    // Counts below 1024 are shown exactly and therefore carry no "~", even when estimated.
    const qint64 count = *byte_num;
    if (count < 1024)
        return QStringLiteral("%1 bytes").arg(count);
    if (count < 1048576)
        return prefix + round_to_integer(double(count) / 1024) + QStringLiteral(" KB");
    if (count < 1073741824)
        return prefix + round_to_integer(double(count) / 1048576) + QStringLiteral(" MB");
    return prefix + round_to_one_decimal(double(count) / 1073741824) + QStringLiteral(" GB");
}

QString TextUtil::rows_to_text(qint64 row_count, bool estimated, bool long_text)
{
    const QString prefix = estimated ? QStringLiteral("~") : QString();
    if (row_count < 1000)
        return QString::number(row_count);
    // An exact half goes to the even digit here as well: 12500 rows give "12K" and 1250000 rows
    // give "1.2M".
    if (row_count < 1000000)
        return prefix + round_to_integer(double(row_count) / 1000)
               + (long_text ? QStringLiteral(" thousand") : QStringLiteral("K"));
    if (row_count < 1000000000)
        return prefix + round_to_one_decimal(double(row_count) / 1000000)
               + (long_text ? QStringLiteral(" million") : QStringLiteral("M"));
    return prefix + round_to_one_decimal(double(row_count) / 1000000000)
           + (long_text ? QStringLiteral(" billion") : QStringLiteral("B"));
}

double TextUtil::fuzzy_search(const QString& search_key, const QString& text)
{
    // The order matters: the second argument is the one that gets indexed and loses its frequent
    // characters when long, so swapping the two can change the score.
    return similarity(text, search_key);
}

double TextUtil::fuzzy_search_multi_word(const QString& search_key, const QString& text)
{
    const CodePoints key = search_key.toUcs4();
    const CodePoints all = text.toUcs4();
    double best = 0.0;
    int start = 0;
    while (start < all.size()) {
        while (start < all.size() && is_white_space(all[start]))
            ++start;
        int end = start;
        while (end < all.size() && !is_white_space(all[end]))
            ++end;
        // The word is empty only when trailing white space has carried start to the end of the
        // text.
        if (end > start) {
            const CodePoints word = all.mid(start, end - start);
            const double score = Matcher(word, key).ratio();
            if (score > best)
                best = score;
        }
        start = end;
    }
    return best;
}

QString TextUtil::shorten_tab_name(const QString& tab_name)
{
    const int length = code_point_count(tab_name);
    if (length <= 30)
        return tab_name;
    // 18 + 2 + 10 makes the result exactly 30 code points. A name of 31 keeps its first 18 and
    // resumes at code point 21, dropping three; going through code points keeps surrogate pairs
    // whole.
    const int head_end = index_after_code_points(tab_name, 18);
    const int tail_start = index_after_code_points(tab_name, length - 10);
    return tab_name.left(head_end) + QStringLiteral("..") + tab_name.mid(tail_start);
}

QString TextUtil::date_time_text(const QDateTime& dt)
{
    QString zone;
    switch (dt.timeSpec()) {
    case Qt::UTC:
        zone = QStringLiteral("UTC");
        break;
    case Qt::OffsetFromUTC:
    case Qt::TimeZone:
        zone = dt.timeZoneAbbreviation();
        break;
    case Qt::LocalTime:
        break;
    }
    // A time without a zone (local time) names none: "()".
    return dt.toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")) + QStringLiteral(" (") + zone + QLatin1Char(')');
}

int TextUtil::status_display_msecs(const QString& msg, std::optional<int> timeout_msec)
{
    // A timeout of zero or less is treated like none and falls back to the length-based time.
    if (timeout_msec && *timeout_msec > 0)
        return *timeout_msec;
    return AppDef::STATUS_DISPLAY_LETTER_PER_MSEC * code_point_count(msg);
}
