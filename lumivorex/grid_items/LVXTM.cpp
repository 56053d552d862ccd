#include "lumivorex/grid_items/LVXTM.h"

#include "lumivorex/icon_store/IconManager.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QIcon>
#include <algorithm>
#include <climits>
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

} // namespace

LVXTM::LVXTM(WorksheetPtr ws_arg, DataFramePtr df, bool display_column_types_arg)
    : QAbstractTableModel(nullptr)
{
    ws = std::move(ws_arg);
    _data = ws ? ws->df() : std::move(df);
    if (!_data)
        throw std::invalid_argument("LVXTM needs a worksheet with a frame, or a frame");
    _cache_begin = 0;
    _cache_end = FIRST_WINDOW_ROWS;
    _cache = std::make_shared<const FrameWindow>(_data->window(_cache_begin, _cache_end));
    lvx_number_format_util = NumberFormatUtil();
    display_column_types = display_column_types_arg;
}

LVXTM::~LVXTM() = default;

void LVXTM::reset_view()
{
    beginResetModel();
    endResetModel();
}

void LVXTM::delete_()
{
    ws.reset();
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
    const ColViewStatList list = ws->col_view_stat_list();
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
        _cache = std::make_shared<const FrameWindow>(_data->window(begin, end));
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
        const bool generic = _cache->kind == FrameWindow::Kind::Generic;
        if (const double* d = std::get_if<double>(&v)) {
            // A 32-bit float element keeps its own text form.
            if (generic || _cache->element_dtype != dtype::FLOAT32)
                return lvx_number_format_util.format_float(*d);
            return _cache->text(r, c);
        }
        if (const bool* b = std::get_if<bool>(&v))
            return *b ? QStringLiteral("True") : QStringLiteral("False");
        if (std::holds_alternative<duck::Timedelta>(v)) {
            if (_duration_forms.empty())
                _duration_forms = time_forms(*_data, true);
            return time_form_text(v, _duration_forms[std::size_t(c)]);
        }
        if (generic) {
            // Plain integers go to the view as numbers.
            if (const int64_t* i = std::get_if<int64_t>(&v))
                return QVariant(qlonglong(*i));
            if (const uint64_t* u = std::get_if<uint64_t>(&v))
                return QVariant(qulonglong(*u));
        }
        return _cache->text(r, c);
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
    // A frame without rows still shows its columns' names and types.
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
