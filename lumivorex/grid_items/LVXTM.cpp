#include "lumivorex/grid_items/LVXTM.h"

#include "lumivorex/icon_store/IconManager.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QIcon>
#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <iterator>
#include <map>
#include <stdexcept>

using namespace lumivorexcore;

namespace {

// Type names of the columns whose cells are right-aligned.
bool is_right_aligned_type(const QString& t)
{
    return dtype::is_integer(t) || t == dtype::FLOAT64 || t == QLatin1String("float128") ||
           t == QLatin1String("longdouble");
}

int clamp_to_int(int64_t n) { return int(std::min<int64_t>(n, INT_MAX)); }

// Cells a block holds at most (rows of a block = this / columns, within the
// bounds below): a few blocks of a wide frame stay small. A read costs the
// engine about the same for 80 rows as for a thousand, so blocks are long:
// a scroll reads one every few dozen screens.
constexpr int64_t BLOCK_CELLS = 16384;
constexpr int64_t MIN_BLOCK_ROWS = 128;
constexpr int64_t MAX_BLOCK_ROWS = 1024;
// A window this close to its block's edge (a quarter of a block) wants the
// block beyond: read along with a jump's, else ahead in the background.
constexpr int64_t NEAR_EDGE_PARTS = 4;
// Blocks kept: the window's, the ones read ahead on either side and a few
// screens behind.
constexpr std::size_t KEPT_BLOCKS = 8;

} // namespace

struct LVXTM::Blocks {
    using Block = std::shared_ptr<const FrameWindow>;
    struct Entry {
        std::shared_future<Block> block; // null when the read failed
        uint64_t used = 0;
    };

    explicit Blocks(DataFramePtr frame)
        : df(std::move(frame)),
          rows(std::clamp<int64_t>(BLOCK_CELLS / std::max(1, df->column_count()), MIN_BLOCK_ROWS, MAX_BLOCK_ROWS))
    {
    }
    // Waits for the reads still running: they hold the frame.
    ~Blocks() { wait(); }
    void wait() const
    {
        for (const auto& [k, e] : entries)
            if (e.block.valid())
                e.block.wait();
    }

    // Blocks first..last, the ones missing read now in one query: after a
    // jump, the window's block (or two), with the block above when `above`
    // and the one below when `below` (those beside a window near its
    // block's edge) unless there, together. Waits for those on their way;
    // throws what the read throws.
    std::vector<Block> get(int64_t first, int64_t last, bool above, bool below)
    {
        std::vector<Block> out(std::size_t(last - first + 1));
        int64_t lo = -1, hi = -1; // the blocks to read now
        for (int64_t k = first; k <= last; ++k) {
            const auto it = entries.find(k);
            if (it != entries.end()) {
                it->second.used = ++clock;
                if (Block b = it->second.block.get()) {
                    out[std::size_t(k - first)] = std::move(b);
                    continue;
                }
                entries.erase(it); // a failed read ahead: read again now
            }
            if (lo < 0)
                lo = k;
            hi = k;
        }
        if (lo < 0)
            return out;
        if (above && lo == first && missing(first - 1))
            --lo;
        if (below && hi == last && missing(last + 1))
            ++hi;
        FrameWindow read = df->window(lo * rows, (hi + 1) * rows, {}, false);
        const std::size_t width = read.columns.size();
        for (int64_t k = lo; k <= hi; ++k) {
            const int64_t from = std::min(read.rows, (k - lo) * rows);
            const int64_t to = std::min(read.rows, from + rows);
            auto b = std::make_shared<FrameWindow>();
            b->kind = read.kind;
            b->element_dtype = read.element_dtype;
            b->columns = read.columns;
            b->column_dtypes = read.column_dtypes;
            b->first_row = read.first_row + from;
            b->rows = to - from;
            b->cells.assign(std::make_move_iterator(read.cells.begin() + std::ptrdiff_t(std::size_t(from) * width)),
                            std::make_move_iterator(read.cells.begin() + std::ptrdiff_t(std::size_t(to) * width)));
            Block block = std::move(b);
            const bool wanted = k >= first && k <= last;
            if (wanted && out[std::size_t(k - first)])
                continue; // there already
            if (!wanted && entries.count(k))
                continue; // read meanwhile, or on its way
            std::promise<Block> done;
            done.set_value(block);
            entries[k] = {done.get_future().share(), ++clock};
            if (wanted)
                out[std::size_t(k - first)] = std::move(block);
        }
        return out;
    }
    // True when block k lies in the frame and is neither read nor on its way.
    bool missing(int64_t k) const { return k >= 0 && k * rows < df->row_count() && !entries.count(k); }
    // Starts reading block k in the background unless it is there.
    void ahead(int64_t k)
    {
        if (k < 0 || k * rows >= df->row_count() || entries.count(k))
            return;
        const DataFramePtr frame = df;
        const int64_t begin = k * rows, end = begin + rows;
        entries[k] = {std::async(std::launch::async,
                                 [frame, begin, end]() -> Block {
                                     try {
                                         return std::make_shared<const FrameWindow>(frame->window(begin, end, {}, false));
                                     } catch (const std::exception&) {
                                         return nullptr; // read again when needed, and reported then
                                     }
                                 })
                          .share(),
                      ++clock};
    }
    // Drops the blocks used longest ago beyond the kept number.
    // (Reads still running stay: letting one go would wait for it.)
    void trim()
    {
        while (entries.size() > KEPT_BLOCKS) {
            auto oldest = entries.end();
            for (auto it = entries.begin(); it != entries.end(); ++it)
                if (it->second.block.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                    (oldest == entries.end() || it->second.used < oldest->second.used))
                    oldest = it;
            if (oldest == entries.end())
                return;
            entries.erase(oldest);
        }
    }

    const DataFramePtr df;
    const int64_t rows; // per block
    std::map<int64_t, Entry> entries;
    uint64_t clock = 0;
};

LVXTM::LVXTM(WorksheetPtr ws_arg, DataFramePtr df, bool display_column_types_arg)
    : QAbstractTableModel(nullptr)
{
    ws = std::move(ws_arg);
    _data = ws ? ws->df() : std::move(df);
    if (!_data)
        throw std::invalid_argument("LVXTM needs a worksheet with a frame, or a frame");
    _cache_begin = 0;
    _cache_end = FIRST_WINDOW_ROWS;
    _cache = std::make_shared<const FrameWindow>(_data->window(_cache_begin, _cache_end, {}, false));
    lvx_number_format_util = NumberFormatUtil();
    display_column_types = display_column_types_arg;
}

LVXTM::~LVXTM() = default;

void LVXTM::reset_view()
{
    beginResetModel();
    endResetModel();
}

void LVXTM::wait_for_blocks() const
{
    if (_blocks)
        _blocks->wait();
}

void LVXTM::delete_()
{
    ws.reset();
    _blocks.reset();
    _data.reset();
    _cache.reset();
}

int LVXTM::get_column_index(const QString& col_name) const
{
    if (!_data)
        return -1;
    return _data->column_index(col_name);
}

LVXTM::ColumnLookup LVXTM::lookup_column(int view_col) const
{
    ColumnLookup out{view_col, false, false};
    if (!ws)
        return out;
    // Each grid column shows one entry: the one last found there, while it
    // still does, is the answer.
    if (view_col >= 0 && std::size_t(view_col) < _entry_of_view.size()) {
        const EntryPlace place = _entry_of_view[std::size_t(view_col)];
        if (const ColViewStatPtr e = ws->col_view_stat(place.at);
            e && e.get() == place.entry && e->view_index == view_col)
            return {place.at, e->is_hidden, e->is_hidden};
    }
    const ColViewStatList list = ws->col_view_stat_list();
    // The places of the whole list, when each grid column shows one entry.
    _entry_of_view.assign(list.size(), {-1, nullptr});
    for (std::size_t i = 0; i < list.size() && !_entry_of_view.empty(); ++i) {
        const ColViewStatPtr& e = list[i];
        if (!e || e->view_index < 0 || std::size_t(e->view_index) >= list.size()
            || _entry_of_view[std::size_t(e->view_index)].entry)
            _entry_of_view.clear();
        else
            _entry_of_view[std::size_t(e->view_index)] = {int(i), e.get()};
    }
    bool found = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ColViewStatPtr& e = list[i];
        if (!e || e->view_index != view_col)
            continue;
        if (!found) {
            found = true;
            out.df_col_no = int(i);
            out.first_is_hidden = e->is_hidden;
        }
        out.any_is_hidden = out.any_is_hidden || e->is_hidden;
    }
    return out;
}

void LVXTM::fill_cache(int64_t begin, int64_t end) const
{
    try {
        const int64_t stop = std::min(end, _data->row_count());
        // A frame read from its copy in memory gives any window at once.
        if (stop <= begin || _data->windows_by_position()) {
            _cache = std::make_shared<const FrameWindow>(_data->window(begin, end, {}, false));
        } else {
            if (!_blocks)
                _blocks = std::make_unique<Blocks>(_data);
            const int64_t first = begin / _blocks->rows, last = (stop - 1) / _blocks->rows;
            auto w = std::make_shared<FrameWindow>();
            const int64_t near = _blocks->rows / NEAR_EDGE_PARTS;
            const bool above = begin - first * _blocks->rows < near;
            const bool below = (last + 1) * _blocks->rows - stop < near;
            const std::vector<Blocks::Block> blocks = _blocks->get(first, last, above, below);
            for (int64_t k = first; k <= last; ++k) {
                const Blocks::Block& b = blocks[std::size_t(k - first)];
                if (k == first) {
                    w->kind = b->kind;
                    w->element_dtype = b->element_dtype;
                    w->columns = b->columns;
                    w->column_dtypes = b->column_dtypes;
                    w->first_row = begin;
                    w->rows = stop - begin;
                    w->cells.reserve(std::size_t(w->rows) * w->columns.size());
                }
                const int64_t from = std::max(begin, b->first_row) - b->first_row;
                const int64_t to = std::min(stop, b->first_row + b->rows) - b->first_row;
                const std::size_t width = b->columns.size();
                if (to > from)
                    w->cells.insert(w->cells.end(), b->cells.begin() + std::ptrdiff_t(std::size_t(from) * width),
                                    b->cells.begin() + std::ptrdiff_t(std::size_t(to) * width));
            }
            if (int64_t(w->cells.size()) != w->rows * int64_t(w->columns.size()))
                throw std::runtime_error("the blocks do not hold the window's rows");
            _cache = std::move(w);
            if (above)
                _blocks->ahead(first - 1);
            if (below)
                _blocks->ahead(last + 1);
            _blocks->trim();
        }
    } catch (const std::exception&) {
        // The rows of this window show nothing until the window moves again;
        // one log record per failed read, not one per cell.
        log_manager_glbl().get_logger().error(
            QStringLiteral("Could not read rows %1 to %2 of the frame for the grid").arg(begin).arg(end), true);
        auto failed = std::make_shared<FrameWindow>();
        failed->first_row = begin;
        _cache = failed;
    }
    _cache_begin = begin;
    _cache_end = end;
}

QVariant LVXTM::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole && role != Qt::TextAlignmentRole)
        return {};
    if (!_data || !index.isValid())
        return {};
    const int64_t row = index.row();
    const int view_col = index.column();
    const ColumnLookup col = lookup_column(view_col);

    if (row + 1 > _cache_end || (row >= 0 && row < _cache_begin))
        fill_cache(std::max<int64_t>(row - ROWS_ABOVE, 0), std::min(row + ROWS_BELOW_END, _data->row_count()));

    if (role == Qt::DisplayRole) {
        if (col.any_is_hidden)
            return QString();
        const int64_t r = row - _cache_begin;
        const int c = col.df_col_no;
        if (!_cache || r < 0 || r >= _cache->rows || c < 0 || c >= int(_cache->columns.size()))
            return {};
        const CellValue& v = _cache->at(r, c);
        if (is_na(v))
            return QString();
        if (const double* d = std::get_if<double>(&v))
            return lvx_number_format_util.format_float(*d);
        if (const bool* b = std::get_if<bool>(&v))
            return *b ? QStringLiteral("True") : QStringLiteral("False");
        if (std::holds_alternative<duck::Timedelta>(v)) {
            if (_duration_forms.empty())
                _duration_forms = time_forms(*_data, true);
            return time_form_text(v, _duration_forms[std::size_t(c)]);
        }
        // Integers go to the view as numbers.
        if (const int64_t* i = std::get_if<int64_t>(&v))
            return QVariant(qlonglong(*i));
        if (const uint64_t* u = std::get_if<uint64_t>(&v))
            return QVariant(qulonglong(*u));
        QString text = _cache->text(r, c);
        if (text.size() > MAX_SHOWN_CHARS) {
            // (Not between the two halves of a surrogate pair.)
            const int cut = text.at(MAX_SHOWN_CHARS - 1).isHighSurrogate() ? MAX_SHOWN_CHARS - 1 : MAX_SHOWN_CHARS;
            text = text.left(cut) + QChar(0x2026);
        }
        return text;
    }

    // Qt::TextAlignmentRole
    if (_data->row_count() == 0)
        return {};
    if (col.df_col_no < 0 || col.df_col_no >= _data->column_count())
        return {};
    const Qt::Alignment horizontal = is_right_aligned_type(_data->dtype(col.df_col_no)) ? Qt::AlignRight
                                                                                         : Qt::AlignLeft;
    return int(Qt::AlignVCenter | horizontal);
}

int LVXTM::rowCount(const QModelIndex& parent) const
{
    if (!_data || parent.isValid())
        return 0;
    return clamp_to_int(_data->row_count());
}

int LVXTM::columnCount(const QModelIndex& parent) const
{
    if (!_data || parent.isValid())
        return 0;
    return _data->column_count();
}

QString LVXTM::sort_indicator(const QString& col_name) const
{
    if (!ws)
        return {};
    const StepList steps = ws->step_list();
    for (const StepPtr& step : steps) {
        if (!step || step->step_type != StepType::SORT)
            continue;
        // Only the first SORT step counts, whether or not it names the column.
        const QStringList arr_sorted_columns = step->step_params.value(StepParam::COLUMN_LIST).to_text_list();
        const std::vector<bool> arr_asc = step->step_params.contains(StepParam::ASCENDING_LIST)
                                              ? step->step_params.value(StepParam::ASCENDING_LIST).to_bool_list()
                                              : std::vector<bool>();
        const int i = arr_sorted_columns.indexOf(col_name);
        if (i < 0)
            return {};
        const bool ascending = arr_asc.size() != std::size_t(arr_sorted_columns.size()) || arr_asc[std::size_t(i)];
        return QString(i + 1, ascending ? QChar(0x2193) : QChar(0x2191));
    }
    return {};
}

QVariant LVXTM::headerData(int section, Qt::Orientation orientation, int role) const
{
    // A frame without rows still shows its columns' names and types: a filter
    // that keeps no row must leave the sheet's columns on screen, to be seen,
    // selected and acted on (a blank header reads as a sheet that lost them).
    if (!_data)
        return {};

    if (role == Qt::DisplayRole) {
        if (_data->column_count() == 0)
            return QString();
        if (orientation == Qt::Horizontal) {
            const ColumnLookup col = lookup_column(section);
            if (col.any_is_hidden)
                return QString();
            if (section < 0 || section >= _data->column_count())
                return QString();
            if (col.df_col_no < 0 || col.df_col_no >= _data->column_count())
                return {};
            const QString col_name = _data->column_name(col.df_col_no);
            return sort_indicator(col_name) + col_name;
        }
        if (orientation == Qt::Vertical) {
            // Frames have no index: a row's label is its position.
            if (section >= 0 && section < _data->row_count())
                return QString::number(section);
            return QString();
        }
        return {};
    }

    if (role == Qt::DecorationRole && orientation == Qt::Horizontal) {
        const ColumnLookup col = lookup_column(section);
        if (!display_column_types || col.first_is_hidden || col.df_col_no < 0 ||
            col.df_col_no >= _data->column_count())
            return {};
        // Read from the provider at each request: a theme switch replaces the icons.
        const QString type_str = _data->dtype(col.df_col_no);
        if (type_str.startsWith(QLatin1String("object")))
            return icons_glbl.txt_icon();
        if (type_str.startsWith(QLatin1String("int")) || type_str.startsWith(QLatin1String("uint")))
            return icons_glbl.int_icon();
        if (type_str.startsWith(QLatin1String("float")))
            return icons_glbl.float_icon();
        if (type_str.startsWith(QLatin1String("datetime")))
            return icons_glbl.date_icon();
        if (type_str.startsWith(QLatin1String("bool")))
            return icons_glbl.bool_icon();
        return {};
    }

    if (role == Qt::TextAlignmentRole && orientation == Qt::Horizontal)
        return int(Qt::AlignLeft);

    return {};
}
