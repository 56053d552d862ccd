/*
 * Turns edits made in an exported workbook back into worksheet steps. The export stores the sample
 * twice, once to edit and once as a reference, next to a small key/value sheet that identifies the
 * format, the worksheet and its step count. Reading checks that sheet first, then compares the
 * first tab with the reference: columns by name and then by content, cells by row position. The
 * result is a list of steps in the order delete, rename, update values, with warnings for what is
 * not carried over. When a column match is unclear, only questions come back, and the caller reads
 * again with the answers.
 */
#include "lumivorexcore/worksheet/XlPrep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/XlsxReader.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <cmath>

namespace lumivorexcore::xl_prep {

namespace {

// Python text of a value for messages.
QString shown(const CellValue& v, const QString& dt) { return is_na(v) ? QStringLiteral("(blank)") : cell_text(v, dt); }

// Blanks, booleans and timestamps give false. A text that fails to parse also overwrites *out, so
// use the number only when the result is true.
bool number_of(const CellValue& v, double* out)
{
    if (const int64_t* i = std::get_if<int64_t>(&v))
        *out = double(*i);
    else if (const uint64_t* u = std::get_if<uint64_t>(&v))
        *out = double(*u);
    else if (const double* d = std::get_if<double>(&v))
        *out = *d;
    else if (const QString* s = std::get_if<QString>(&v)) {
        bool ok = false;
        *out = s->trimmed().toDouble(&ok);
        return ok;
    } else
        return false;
    return true;
}

// Whether an edited cell still holds the value written: a column that took
// text in one cell reads back as text, so numbers and booleans are also
// compared with their text.
bool same_value(const CellValue& a, const QString& at, const CellValue& b, const QString& bt)
{
    // A blank equals only another blank, so filling or clearing a cell counts as an edit.
    if (is_na(a) || is_na(b))
        return is_na(a) && is_na(b);
    if (a == b)
        return true;
    const bool a_text = std::holds_alternative<QString>(a), b_text = std::holds_alternative<QString>(b);
    // Two differing texts are an edit even when they name the same number: "007" changed to "7"
    // must not reach the numeric comparison below.
    if (a_text && b_text)
        return false;
    double x = 0, y = 0;
    // Values of different types are never equal in the comparison above, so the whole number 5,
    // the double 5.0 and the text "5.0" meet here as numbers.
    if (!std::holds_alternative<bool>(a) && !std::holds_alternative<bool>(b) && number_of(a, &x) && number_of(b, &y))
        return x == y;
    // Letter case is ignored only when one side is text, so a boolean that reads back as text in
    // another case still matches.
    return cell_text(a, at).compare(cell_text(b, bt), a_text || b_text ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

// Converts a cell to the type that step parameters hold. A blank becomes an empty StepValue, and a
// type without a branch of its own is passed on as text.
StepValue step_value(const CellValue& v)
{
    if (is_na(v))
        return {};
    if (const bool* b = std::get_if<bool>(&v))
        return *b;
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return static_cast<long long>(*i);
    // StepValue takes signed whole numbers here, so anything above INT64_MAX goes in as a double:
    // 9223372036854775808 no longer fits a long long.
    if (const uint64_t* u = std::get_if<uint64_t>(&v))
        return *u <= uint64_t(INT64_MAX) ? StepValue(static_cast<long long>(*u)) : StepValue(double(*u));
    if (const double* d = std::get_if<double>(&v))
        return *d;
    if (const duck::Timestamp* t = std::get_if<duck::Timestamp>(&v))
        return StepTimestamp{t->micros};
    if (const QString* s = std::get_if<QString>(&v))
        return *s;
    return cell_text(v, dtype::OBJECT);
}

// The value to write into a column of type `dt` for an edited cell: a number
// typed into a numeric column that now reads as text stays a number.
CellValue new_value(const CellValue& edited, const QString& dt)
{
    const QString* s = std::get_if<QString>(&edited);
    // Only text going into a numeric column needs converting; everything else is returned as read.
    if (!s || !dtype::is_numeric(dt))
        return edited;
    bool ok = false;
    // Whole numbers are tried first, so "42" stays an integer and does not pass through a double.
    // "42.5" fails here and becomes the double 42.5 below.
    if (dtype::is_integer(dt)) {
        const qlonglong n = s->trimmed().toLongLong(&ok);
        if (ok)
            return int64_t(n);
    }
    const double d = s->trimmed().toDouble(&ok);
    if (ok)
        return d;
    // Text that is no number, such as "abc", is kept as text even for a numeric column.
    return edited;
}

// How alike a column of the reference and one of the workbook are, 0 to 1:
// with the rows in place, the share of rows holding the same value; else the
// share of values (by text, with their counts) the two have in common.
double likeness(const DataFrame& orig, int oc, const DataFrame& edited, int ec)
{
    const int64_t rows = orig.row_count();
    const QString ot = orig.dtype(oc), et = edited.dtype(ec);
    const FrameWindow ow = orig.window(0, rows, {oc}, false);
    const FrameWindow ew = edited.window(0, edited.row_count(), {ec}, false);
    // Two empty columns count as alike; without this return the share below would divide zero by
    // zero.
    if (rows == 0 && ew.rows == 0)
        return 1;
    if (rows == ew.rows) {
        int64_t same = 0;
        for (int64_t r = 0; r < rows; ++r)
            same += same_value(ow.at(r, 0), ot, ew.at(r, 0), et) ? 1 : 0;
        return double(same) / double(rows);
    }
    // The row counts differ, so position says nothing and values are counted instead. Reference a,
    // a, b against workbook a, b, b, c: one a and one b are shared, the second b finds its count
    // used up, and c is unknown, which gives 2 of 4, or 0.5.
    QHash<QString, int64_t> counts;
    for (int64_t r = 0; r < ow.rows; ++r)
        ++counts[is_na(ow.at(r, 0)) ? QString() : cell_text(ow.at(r, 0), ot)];
    int64_t common = 0;
    for (int64_t r = 0; r < ew.rows; ++r) {
        auto it = counts.find(is_na(ew.at(r, 0)) ? QString() : cell_text(ew.at(r, 0), et));
        if (it != counts.end() && it.value() > 0) {
            // Each match uses up one reference value, so a value repeated more often in the
            // workbook than in the reference is not counted beyond its reference count.
            --it.value();
            ++common;
        }
    }
    // The divisor is at least 1, because equal row counts, including two empty columns, have
    // returned above.
    return double(common) / double(std::max(ow.rows, ew.rows));
}

// A pair at or above SURE, with no other pair of either column at or above
// MAYBE, is a rename; a column with pairs at or above MAYBE otherwise is
// asked about; below MAYBE the two are unrelated.
constexpr double SURE = 0.8;
constexpr double MAYBE = 0.3;

// A gone column found neither in `renamed` nor in `questions` is treated as deleted by the caller.
struct Matches {
    QHash<QString, QString> renamed; // gone name -> new name
    QSet<QString> taken;             // new names that are renames
    std::vector<Question> questions;
};

// Scores each gone column against each new one, applies the answers, then settles the rest. A new
// name is given to one gone column at most, which `taken` ensures.
Matches match_columns(const DataFrame& orig, const DataFrame& edited, const QStringList& gone, const QStringList& fresh,
                      const QHash<QString, QString>& answers)
{
    Matches m;
    QHash<QString, QHash<QString, double>> score;
    QHash<QString, int> rivals; // per new name: gone columns that may be it
    for (const QString& g : gone)
        for (const QString& n : fresh) {
            const double s = likeness(orig, orig.column_index(g), edited, edited.column_index(n));
            score[g][n] = s;
            if (s >= MAYBE)
                ++rivals[n];
        }
    // Answers first, then the sure pairs.
    for (const QString& g : gone) {
        if (!answers.contains(g))
            continue;
        const QString n = answers.value(g);
        // An answer that names no new column, or one already taken, adds no rename. Since answered
        // columns are skipped in the next loop, that column then counts as deleted.
        if (fresh.contains(n) && !m.taken.contains(n)) {
            m.renamed.insert(g, n);
            m.taken.insert(n);
        }
    }
    for (const QString& g : gone) {
        if (answers.contains(g))
            continue;
        QStringList candidates;
        for (const QString& n : fresh)
            if (score[g][n] >= MAYBE && !m.taken.contains(n))
                candidates << n;
        if (candidates.isEmpty())
            continue; // deleted
        // The best match comes first in the question; the stable sort keeps equal scores in
        // workbook column order.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](const QString& a, const QString& b) { return score[g][a] > score[g][b]; });
        const QString& best = candidates.first();
        // All three conditions are needed. If gone columns A and B score 0.9 and 0.35 against the
        // new column X, X has two rivals, so A is asked about despite its high score, and so is B.
        // The rival count comes from the scores alone, and answers do not lower it.
        if (candidates.size() == 1 && score[g][best] >= SURE && rivals.value(best) == 1) {
            m.renamed.insert(g, best);
            m.taken.insert(best);
        } else {
            m.questions.push_back({g, candidates});
        }
    }
    return m;
}

// Validates the workbook before any data are compared, and returns the key/value pairs. Throws
// UserError when the sheets, the format name or the version do not fit.
QHash<QString, QString> read_info(const QString& path)
{
    if (!XlsxReader::has_sheet(path, QString())) {
        XlsxReader::read_first_sheet(path); // throws the reader's own message
        // Reached only if the reader returns normally after all; the call must not go on without a
        // usable workbook.
        throw UserError(QStringLiteral("Could not read the file '%1'.").arg(QDir::toNativeSeparators(path)));
    }
    if (!XlsxReader::has_sheet(path, QString::fromLatin1(INFO_SHEET))
        || !XlsxReader::has_sheet(path, QString::fromLatin1(ORIGINAL_SHEET)))
        throw UserError(QStringLiteral("The workbook '%1' was not written by the Excel preparation export: the data it "
                                       "needs to recognise the edits is missing.")
                            .arg(QDir::toNativeSeparators(path)));
    const DataFramePtr info = XlsxReader::read_sheet(path, QString::fromLatin1(INFO_SHEET));
    QHash<QString, QString> out;
    // With fewer than two columns the map stays empty, and the format check below rejects the
    // workbook. For a repeated key the last row wins.
    if (info->column_count() >= 2) {
        const FrameWindow w = info->window(0, info->row_count(), {0, 1}, false);
        for (int64_t r = 0; r < w.rows; ++r)
            out.insert(w.text(r, 0), w.text(r, 1));
    }
    if (out.value(QStringLiteral("format")) != QLatin1String(FORMAT))
        throw UserError(QStringLiteral("The workbook '%1' holds no readable preparation data.")
                            .arg(QDir::toNativeSeparators(path)));
    bool ok = false;
    const int version = out.value(QStringLiteral("version")).toInt(&ok);
    // Equal and older versions are accepted; a missing or non-numeric version is refused just like
    // a higher one.
    if (!ok || version > VERSION)
        throw UserError(QStringLiteral("The workbook '%1' was written by a newer version of Lumivorex (preparation "
                                       "format %2); please update to read it.")
                            .arg(QDir::toNativeSeparators(path), out.value(QStringLiteral("version"))));
    return out;
}

} // namespace

// The sample is both the first sheet, which the user edits, and the reference sheet that read()
// compares it with.
OPResult write(const DataFramePtr& sample, const QString& path, const QString& ws_uuid, int step_count)
{
    if (!sample)
        return OPResult::make_error(QStringLiteral("There is no data to export"));
    const QStringList names{QStringLiteral("key"), QStringLiteral("value")};
    // Both columns hold text, so read() compares the step count as text and parses the version
    // itself.
    const QStringList types{dtype::OBJECT, dtype::OBJECT};
    const DataFramePtr info = DataFrame::from_rows(
        names, types,
        {{QStringLiteral("format"), QString::fromLatin1(FORMAT)},
         {QStringLiteral("version"), QString::number(VERSION)},
         {QStringLiteral("ws_uuid"), ws_uuid},
         {QStringLiteral("step_count"), QString::number(step_count)}});
    return XlsxWriter::write(sample, path,
                             {{QString::fromLatin1(ORIGINAL_SHEET), sample}, {QString::fromLatin1(INFO_SHEET), info}});
}

// `answers` maps a gone column name to the new name chosen for it. Throws UserError for a workbook
// that cannot be used.
Detected read(const QString& path, const QString& ws_uuid, int step_count, const QHash<QString, QString>& answers)
{
    const QHash<QString, QString> info = read_info(path);
    Detected out;
    QStringList warn;
    // An empty `ws_uuid` skips the worksheet check. The step count is compared only when the
    // worksheet is not already known to differ, as it would mean nothing for another one.
    if (!ws_uuid.isEmpty() && info.value(QStringLiteral("ws_uuid")) != ws_uuid)
        warn << QStringLiteral("The workbook was exported from another worksheet; the detected steps may not fit this "
                               "one.");
    else if (info.value(QStringLiteral("step_count")) != QString::number(step_count))
        warn << QStringLiteral("The worksheet has changed since the export; please check the detected steps.");

    // The reference comes from the workbook, not from the live worksheet, so steps added since the
    // export are not mistaken for edits.
    const DataFramePtr orig = XlsxReader::read_sheet(path, QString::fromLatin1(ORIGINAL_SHEET));
    // The edited data are the first tab's: when the user emptied it, the
    // reader passes over it to one of the export's own sheets.
    QString edited_sheet;
    const DataFramePtr edited = XlsxReader::read_first_sheet(path, nullptr, &edited_sheet);
    if (edited_sheet == QLatin1String(ORIGINAL_SHEET) || edited_sheet == QLatin1String(INFO_SHEET))
        throw UserError(QStringLiteral("The workbook '%1' holds no edited data: its tabs before the sheet '%2' hold "
                                       "no cells.")
                            .arg(QDir::toNativeSeparators(path), edited_sheet));
    const QStringList onames = orig->columns(), enames = edited->columns();

    // Columns: kept by name; a name that is gone is matched with a new one
    // by content (the reference rows), never by position.
    const QSet<QString> oset(onames.begin(), onames.end()), eset(enames.begin(), enames.end());
    QStringList gone, fresh;
    for (const QString& n : onames)
        if (!eset.contains(n))
            gone << n;
    for (const QString& n : enames)
        if (!oset.contains(n))
            fresh << n;
    const Matches m = match_columns(*orig, *edited, gone, fresh, answers);
    // Steps built on an undecided match could name the wrong column, so only the questions are
    // returned here, without steps or the warnings gathered so far.
    if (!m.questions.empty()) {
        out.questions = m.questions;
        return out;
    }
    QHash<QString, QString> renamed; // original name -> name in the workbook
    QStringList deleted;
    for (const QString& g : gone) {
        const QString to = m.renamed.value(g);
        if (to.isEmpty())
            deleted << g;
        else
            renamed.insert(g, to);
    }
    for (const QString& n : fresh)
        if (!m.taken.contains(n))
            warn << QStringLiteral("Column '%1' was added in the workbook; new columns are not carried over.").arg(n);

    // Deletions and renames use the original names and come first; the value updates that follow
    // use the new names. Changing this order would make steps refer to columns that do not exist
    // at that point.
    if (!deleted.isEmpty())
        out.steps.push_back(std::make_shared<Step>(StepType::DELETE_COLUMNS,
                                                   StepParams{{StepParam::COLUMN_LIST, deleted}}));
    for (const QString& g : gone)
        if (renamed.contains(g))
            out.steps.push_back(std::make_shared<Step>(
                StepType::RENAME_COLUMN,
                StepParams{{StepParam::FROM_COLUMN_NAME, g}, {StepParam::TO_COLUMN_NAME, renamed.value(g)}}));

    // The kept columns in their original order, under their workbook names.
    QStringList kept_orig, kept_new;
    // Both lists share one index. With A, B, C exported, B deleted and C renamed to D, they are A,
    // C and A, D.
    for (const QString& n : onames)
        if (!deleted.contains(n)) {
            kept_orig << n;
            kept_new << renamed.value(n, n);
        }
    // Added columns are left out before comparing, so inserting one does not count as a move. For
    // the example above, a workbook order of D, X, A gives D, A, which differs from A, D.
    QStringList order_now;
    for (const QString& n : enames)
        if (kept_new.contains(n))
            order_now << n;
    if (order_now != kept_new)
        warn << QStringLiteral("Columns were moved in the workbook; column order is not carried over.");

    if (edited->row_count() != orig->row_count()) {
        warn << QStringLiteral("The workbook holds %1 rows where %2 were exported: rows added or removed are not "
                               "carried over, and cell edits are read only while the rows stay in place.")
                    .arg(edited->row_count())
                    .arg(orig->row_count());
    } else if (orig->row_count() > 0) {
        // Row counts are equal here, so row r of the workbook is compared with row r of the
        // reference.
        for (int k = 0; k < kept_orig.size(); ++k) {
            const int oc = orig->column_index(kept_orig[k]);
            const int ec = edited->column_index(kept_new[k]);
            const QString ot = orig->dtype(oc), et = edited->dtype(ec);
            const FrameWindow ow = orig->window(0, orig->row_count(), {oc}, false);
            const FrameWindow ew = edited->window(0, edited->row_count(), {ec}, false);
            // Per old value (by its text): the rows left alone, and the new
            // values with their counts, in the order first seen.
            struct Change {
                CellValue old;
                int64_t unchanged = 0;
                std::vector<std::pair<CellValue, int64_t>> to;
            };
            std::vector<Change> changes;
            QHash<QString, std::size_t> index;
            // The two prefixes keep a blank apart from every text, whatever a cell holds.
            auto key_of = [&](const CellValue& v) {
                return is_na(v) ? QStringLiteral("\x01na") : QStringLiteral("v") + cell_text(v, ot);
            };
            // Counts every row per old value, including those skipped below because no change to
            // that value has been seen yet.
            QHash<QString, int64_t> totals;
            for (int64_t r = 0; r < ow.rows; ++r) {
                const CellValue& a = ow.at(r, 0);
                const CellValue& b = ew.at(r, 0);
                const QString key = key_of(a);
                ++totals[key];
                const bool same = same_value(a, ot, b, et);
                auto it = index.find(key);
                if (it == index.end()) {
                    if (same)
                        continue; // only values that change somewhere matter
                    // The entry stores the position the new element is about to get, so it must be
                    // set before the push_back.
                    it = index.insert(key, changes.size());
                    changes.push_back({a, 0, {}});
                }
                Change& ch = changes[it.value()];
                if (same)
                    continue;
                // Equal new values are grouped by same_value, so 5 typed as a number in one row
                // and as text in another counts as one value.
                auto to = std::find_if(ch.to.begin(), ch.to.end(),
                                       [&](const auto& p) { return same_value(p.first, et, b, et); });
                if (to == ch.to.end())
                    ch.to.emplace_back(b, 1);
                else
                    ++to->second;
            }
            for (Change& ch : changes) {
                int64_t changed = 0;
                for (const auto& p : ch.to)
                    changed += p.second;
                ch.unchanged = totals.value(key_of(ch.old)) - changed;
            }
            for (const Change& ch : changes) {
                // `to` is never empty, since a Change is created only at a row that differs. On a
                // tie the value seen first wins.
                auto best = std::max_element(ch.to.begin(), ch.to.end(),
                                             [](const auto& x, const auto& y) { return x.second < y.second; });
                const CellValue nv = new_value(best->first, ot);
                const auto step = std::make_shared<Step>(
                    StepType::UPDATE_VALUES, StepParams{{StepParam::COLUMN_NAME, kept_new[k]},
                                                        {StepParam::OLD_VALUE, step_value(ch.old)},
                                                        {StepParam::NEW_VALUE, step_value(nv)}});
                // One step per old value replaces it throughout the column, so only the most
                // frequent new value can be carried over.
                out.steps.push_back(step);
                // Rows the step changes although the user did not edit them that way. If a, a, a
                // becomes x, x, a, the total is 3 and x has 2, so 1 other row is reported.
                const int64_t other = totals.value(key_of(ch.old)) - best->second;
                if (other > 0) {
                    // Holds the same Step object as `out.steps`, so a caller can tell which step
                    // the spread belongs to.
                    SpreadChange spread{step, kept_new[k], shown(ch.old, ot), shown(nv, ot), best->second, other};
                    warn << QStringLiteral("Column '%1': %2 was changed to %3 in some rows only (or to several "
                                           "values); the step changes it to %3 in every row: %4 more row(s) "
                                           "than the %5 edited.")
                                .arg(spread.column, spread.old_text, spread.new_text,
                                     NumberUtil::count_text(spread.other_rows),
                                     NumberUtil::count_text(spread.edited_rows));
                    // Moved only now, because the warning above still reads its fields.
                    out.spread_changes.push_back(std::move(spread));
                }
            }
        }
    }
    // Added columns, moved columns and changed row counts produce warnings but no steps, so this
    // text can follow theirs.
    if (out.steps.empty())
        warn << QStringLiteral("No changes were found in the workbook.");
    out.warnings = warn.join(QLatin1Char('\n'));
    return out;
}

} // namespace lumivorexcore::xl_prep
