/*
 * Maps icon enumerators to bundled image paths through two constant tables and hands out QIcon
 * copies. The eager icons are all built by reset_icons, while a lazy icon is built when first
 * asked for and then kept in its cache. Both kinds read is_dark_mode at the moment they are built,
 * so after a theme change reset_icons has to run again, or icons already built keep their old
 * image. Until its first run both getters throw std::logic_error. One global instance, created
 * during static initialization after the image bundle is registered, serves the program.
 */
#include "lumivorex/icon_store/IconManager.h"

#include <iterator>
#include <stdexcept>
#include <string>

#include <QtCore/QSize>
#include <QtCore/QString>

#include "lumivorex/resources/resources_rc.h"

namespace {

// The image of an icon: `dark` is null when one image serves both themes.
struct IconImage {
    // Used only in the text of the exceptions the getters throw; no icon is looked up by it.
    const char* name;
    // Shown in light mode, and in dark mode too when `dark` is null, so it must not be null
    // itself.
    const char* light;
    // The image shown in dark mode, whatever its file name says: _formula_math_icon has
    // calculator_light.png here, the picture meant for a dark background.
    const char* dark;
};

// In the order of IconManager::Eager, which is the build order of reset_icons.
constexpr IconImage EAGER_IMAGES[] = {
    {"lumivorex_icon", ":/rc/img/lumivorex.png", nullptr},
    {"open_icon", ":/rc/img/toolbar/open.png", nullptr},
    {"save_icon", ":/rc/img/toolbar/save.png", nullptr},
    {"export_data_icon", ":/rc/img/toolbar/export.png", nullptr},
    {"close_icon", ":/rc/img/toolbar/close.png", nullptr},
    {"cloud_icon", ":/rc/img/toolbar/cloud.png", nullptr},
    {"explore_icon", ":/rc/img/toolbar/data_lake.png", nullptr},
    {"settings_icon", ":/rc/img/toolbar/settings.png", nullptr},
    {"help_icon", ":/rc/img/toolbar/help.png", nullptr},
    {"txt_icon", ":/rc/img/mini/abc.png", ":/rc/img/mini/abc_dark.png"},
    {"int_icon", ":/rc/img/mini/hashtag.png", ":/rc/img/mini/hashtag_dark.png"},
    {"float_icon", ":/rc/img/mini/hashtag2.png", ":/rc/img/mini/hashtag2_dark.png"},
    {"date_icon", ":/rc/img/mini/clock.png", ":/rc/img/mini/clock_dark.png"},
    {"bool_icon", ":/rc/img/mini/check.png", ":/rc/img/mini/check_dark.png"},
    {"sampling_all_icon", ":/rc/img/mini/sampling-all.png", ":/rc/img/mini/sampling-all_dark.png"},
    {"sampling_top_icon", ":/rc/img/mini/sampling-top.png", ":/rc/img/mini/sampling-top_dark.png"},
    {"sampling_bottom_icon", ":/rc/img/mini/sampling-bottom.png",
     ":/rc/img/mini/sampling-bottom_dark.png"},
    {"sampling_random_icon", ":/rc/img/mini/sampling-random.png",
     ":/rc/img/mini/sampling-random_dark.png"},
};

// In the order of IconManager::Lazy; `name` is the cache's name.
constexpr IconImage LAZY_IMAGES[] = {
    {"_err_icon", ":/rc/img/error.png", nullptr},
    {"_analyze_icon", ":/rc/img/toolbar/bar-chart.png", nullptr},
    {"_graph_icon", ":/rc/img/toolbar/line-chart.png", nullptr},
    {"_data_prep_icon", ":/rc/img/toolbar/dataprep.png", nullptr},
    {"_back_icon", ":/rc/img/toolbar/back.png", nullptr},
    {"_steps_icon", ":/rc/img/toolbar/steps.png", nullptr},
    {"_delete_columns_icon", ":/rc/img/toolbar/delete_column.png", nullptr},
    {"_rename_columns_icon", ":/rc/img/toolbar/rename_column.png", nullptr},
    {"_join_icon", ":/rc/img/toolbar/join.png", nullptr},
    {"_activity_log_icon", ":/rc/img/toolbar/activity_log.png", nullptr},
    {"_formula_icon", ":/rc/img/toolbar/function.png", nullptr},
    {"_groupby_columns_icon", ":/rc/img/toolbar/tree.png", nullptr},
    {"_split_column_icon", ":/rc/img/toolbar/split_column.png", nullptr},
    {"_move_left_column_icon", ":/rc/img/toolbar/move_left.png", nullptr},
    {"_move_right_column_icon", ":/rc/img/toolbar/move_right.png", nullptr},
    {"_one_hot_icon", ":/rc/img/toolbar/one_hot.png", nullptr},
    {"_categorical_map_icon", ":/rc/img/toolbar/categorical.png", nullptr},
    {"_missing_icon", ":/rc/img/toolbar/missing.png", nullptr},
    {"_convert_column_type_icon", ":/rc/img/toolbar/convert-type.png", nullptr},
    {"_copy_icon", ":/rc/img/toolbar/copy.png", nullptr},
    {"_paste_icon", ":/rc/img/toolbar/paste.png", nullptr},
    {"_delete_icon", ":/rc/img/toolbar/delete.png", nullptr},
    {"_reload_icon", ":/rc/img/toolbar/refresh.png", nullptr},
    {"_launch_icon", ":/rc/img/toolbar/launch.png", nullptr},
    {"_start_icon", ":/rc/img/toolbar/play.png", nullptr},
    {"_restart_icon", ":/rc/img/toolbar/restart.png", nullptr},
    {"_reset_icon", ":/rc/img/toolbar/reset.png", nullptr},
    {"_stop_icon", ":/rc/img/toolbar/stop.png", nullptr},
    {"_terminate_icon", ":/rc/img/toolbar/delete.png", nullptr},
    {"_node_log_icon", ":/rc/img/toolbar/activity_log.png", nullptr},
    {"_replicate_icon", ":/rc/img/toolbar/replicate.png", nullptr},
    {"_ssh_icon", ":/rc/img/toolbar/ssh.png", nullptr},
    {"_toggle_visible_column_icon", ":/rc/img/toolbar/hide_column.png", nullptr},
    {"_filter_column_icon", ":/rc/img/toolbar/filter.png", nullptr},
    {"_filter_to_show_icon", ":/rc/img/mini/filter_green.png", nullptr},
    {"_filter_to_remove_icon", ":/rc/img/mini/filter_red.png", nullptr},
    {"_sort_column_icon", ":/rc/img/toolbar/sort.png", nullptr},
    {"_sort_asc_icon", ":/rc/img/mini/sort_asc.png", nullptr},
    {"_sort_desc_icon", ":/rc/img/mini/sort_desc.png", nullptr},
    {"_change_value_icon", ":/rc/img/mini/pencil.png", nullptr},
    {"_undo_icon", ":/rc/img/mini/undo.png", nullptr},
    {"_redo_icon", ":/rc/img/mini/redo.png", nullptr},
    {"_profile_icon", ":/rc/img/toolbar/profile.png", nullptr},
    {"_quick_stats_icon", ":/rc/img/toolbar/bellcurve.png", nullptr},
    {"_quick_pivot_icon", ":/rc/img/toolbar/pivot-table.png", nullptr},
    {"_model_icon", ":/rc/img/toolbar/crystal-ball.png", nullptr},
    {"_predict_icon", ":/rc/img/toolbar/wizard.png", nullptr},
    {"_code_icon", ":/rc/img/logos/python_logo.png", nullptr},
    {"_export_code_icon", ":/rc/img/toolbar/python.png", nullptr},
    {"_xl_prep_icon", ":/rc/img/toolbar/excel.png", nullptr},
    {"_test_icon", ":/rc/img/toolbar/play.png", nullptr},
    {"_checked_icon", ":/rc/img/toolbar/checked.png", nullptr},
    {"_cancel_icon", ":/rc/img/toolbar/cancel.png", nullptr},
    {"_upload_icon", ":/rc/img/toolbar/upload.png", nullptr},
    {"_download_icon", ":/rc/img/toolbar/download.png", nullptr},
    {"_run_script_icon", ":/rc/img/toolbar/script.png", nullptr},
    {"_new_folder_icon", ":/rc/img/toolbar/new_folder.png", nullptr},
    {"_install_driver_icon", ":/rc/img/toolbar/install_driver.png", nullptr},
    {"_jupyter_icon", ":/rc/img/logos/jupyter_logo.png", nullptr},
    {"_mlflow_icon", ":/rc/img/toolbar/mlflow.png", nullptr},
    {"_airflow_icon", ":/rc/img/logos/airflow_logo.png", nullptr},
    {"_table_mini_icon", ":/rc/img/mini/table_black.png", ":/rc/img/mini/table_white.png"},
    {"_folder_mini_icon", ":/rc/img/mini/folder.png", nullptr},
    {"_notebook_mini_icon", ":/rc/img/mini/notebook.png", nullptr},
    {"_script_mini_icon", ":/rc/img/mini/script.png", nullptr},
    {"_python_mini_icon", ":/rc/img/mini/python.png", nullptr},
    {"_other_mini_icon", ":/rc/img/mini/other.png", nullptr},
    {"_browser_icon", ":/rc/img/browser.png", nullptr},
    {"_formula_math_icon", ":/rc/img/formula/calculator.png", ":/rc/img/formula/calculator_light.png"},
    {"_formula_text_icon", ":/rc/img/formula/text.png", ":/rc/img/formula/text_light.png"},
    {"_formula_statistics_icon", ":/rc/img/formula/statistics.png",
     ":/rc/img/formula/statistics_light.png"},
    {"_formula_datetime_icon", ":/rc/img/formula/calendar.png", ":/rc/img/formula/calendar_light.png"},
    {"_formula_logic_icon", ":/rc/img/formula/logical.png", ":/rc/img/formula/logical_light.png"},
    {"_formula_udf_icon", ":/rc/img/formula/udf.png", ":/rc/img/formula/udf_light.png"},
    {"_graph_plot_icon", ":/rc/img/graph/plot.png", nullptr},
    {"_graph_bar_icon", ":/rc/img/graph/bar.png", nullptr},
    {"_graph_barh_icon", ":/rc/img/graph/barh.png", nullptr},
    {"_graph_hist_icon", ":/rc/img/graph/histogram.png", nullptr},
    {"_graph_scatter_icon", ":/rc/img/graph/scatter.png", nullptr},
    {"_mini_check_icon", ":/rc/img/mini/check.png", ":/rc/img/mini/check_dark.png"},
    {"_mini_link_icon", ":/rc/img/mini/link.png", ":/rc/img/mini/link_dark.png"},
    {"_cloud_connect_icon", ":/rc/img/toolbar/cloud_connect.png", nullptr},
};

// Turns an enumerator into a table row and slot number. There is no range check, so the
// enumerators have to count up from 0 in the same order as the table rows.
template <typename Enum>
constexpr std::size_t index_of(Enum e)
{
    return static_cast<std::size_t>(e);
}

// Picks the path for the theme. For txt_icon, dark mode gives abc_dark.png and light mode abc.png;
// open_icon has no dark image, so both modes give open.png.
QString image_path(const IconImage& image, bool dark_mode)
{
    return QString::fromLatin1(dark_mode && image.dark ? image.dark : image.light);
}

// Registers one image for the normal mode and the off state, at no particular size.
void add_image(QIcon& icon, const QString& path)
{
    // Only the normal mode gets a file; Qt derives the look of the others, such as disabled, from
    // it.
    icon.addFile(path, QSize(), QIcon::Normal, QIcon::Off);
}

} // namespace

// Starts in dark mode and builds no icon, so the object can be made during static initialization,
// before there is a Qt application. The icons wait for reset_icons.
IconManager::IconManager()
    : is_dark_mode(true)
{
    // Adding an icon means changing the enum, the table and this number together, or the build
    // stops. Only the counts are compared: two rows swapped by mistake still compile and show each
    // other's image.
    static_assert(std::size(EAGER_IMAGES) == EAGER_COUNT && EAGER_COUNT == 18);
    static_assert(std::size(LAZY_IMAGES) == LAZY_COUNT && LAZY_COUNT == 82);
}

// Builds the eager icons for the current theme and empties the lazy caches. Call it once before
// any icon is requested and again after each change of is_dark_mode. Copies handed out earlier
// keep their old image, so widgets have to fetch their icons anew.
void IconManager::reset_icons()
{
    // The application icon is made straight from its file; every other icon is
    // stored empty first and then given its image.
    _eager[0] = QIcon(QString::fromLatin1(EAGER_IMAGES[0].light));
    // Starts at 1 because slot 0 was filled above, from its light path in either theme; a dark
    // image entered for row 0 would not be used.
    for (std::size_t i = 1; i < EAGER_COUNT; ++i) {
        // A fresh icon on every run: adding to the one from an earlier run would leave the old
        // theme's image in it beside the new one.
        _eager[i] = QIcon();
        add_image(*_eager[i], image_path(EAGER_IMAGES[i], is_dark_mode));
    }
    // Nothing is rebuilt here; each lazy icon takes the new theme when it is next requested.
    for (auto& cache : _caches)
        cache.reset();
    // Stays true from here on, so lazy_icon throws only before the first run.
    _caches_exist = true;
}

QIcon IconManager::eager_icon(Eager which) const
{
    const auto& icon = _eager[index_of(which)];
    // An empty slot here can only mean that reset_icons has not filled it yet.
    if (!icon) {
        throw std::logic_error(std::string("IconManager: icon '") + EAGER_IMAGES[index_of(which)].name
                               + "' does not exist before the first reset_icons");
    }
    return *icon;
}

// Returns the cached icon, building it on the first request after a reset. It writes to the cache
// although it is const, so calls belong on one thread.
QIcon IconManager::lazy_icon(Lazy which) const
{
    const std::size_t i = index_of(which);
    // A flag is needed because an empty cache is normal for a lazy icon and says nothing about
    // whether reset_icons has run.
    if (!_caches_exist) {
        throw std::logic_error(std::string("IconManager: cache '") + LAZY_IMAGES[i].name
                               + "' does not exist before the first reset_icons");
    }
    auto& cache = _caches[i];
    if (!cache) {
        // Stored before its image is added: the theme flag is read only here.
        cache.emplace();
        // The choice of theme sticks: _table_mini_icon first requested in dark mode keeps
        // table_white.png until the next reset_icons, even if is_dark_mode changes in between.
        add_image(*cache, image_path(LAZY_IMAGES[i], is_dark_mode));
    }
    return *cache;
}

// The bundle is registered before the provider exists, so every path resolves.
IconManager& icons_glbl = []() -> IconManager& {
    lvx_init_resources();
    // Never deleted, so the icons are not destroyed during static destruction at exit, when the Qt
    // application may already be gone.
    return *new IconManager();
}();
