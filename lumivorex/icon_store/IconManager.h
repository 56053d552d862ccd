#pragma once
// Every icon of the workbench by name.
//
// Each icon is a QIcon made from one image of the resource bundle (":/rc/img/...").
// Eighteen icons are built by reset_icons; the other 82 are built on their first
// read and cached until the next reset_icons. Some icons take another image while
// is_dark_mode is true: the eager ones when reset_icons runs, the lazily built ones
// when they are built. Between two calls of reset_icons every read of a name yields
// the same icon (same QIcon::cacheKey); an icon handed out earlier keeps its image
// after a reset. Reading any icon before the first reset_icons throws
// std::logic_error naming the icon or cache, and builds nothing. A missing image is
// not an error: the icon is built all the same and shows nothing.
//
// GUI thread only; there is no lock. Icons need a QGuiApplication, so reset_icons
// and the first read of a lazily built icon must come after it exists.
#include <array>
#include <cstddef>
#include <optional>

#include <QtGui/QIcon>

class IconManager {
public:
    IconManager();

    // Builds the 18 eager icons for the current is_dark_mode and empties the
    // caches of the 82 lazily built icons.
    void reset_icons();

    // Lazily built icons, in the order reset_icons empties their caches.
    QIcon err_icon() const { return lazy_icon(Lazy::err_icon); }
    QIcon analyze_icon() const { return lazy_icon(Lazy::analyze_icon); }
    QIcon graph_icon() const { return lazy_icon(Lazy::graph_icon); }
    QIcon data_prep_icon() const { return lazy_icon(Lazy::data_prep_icon); }
    QIcon back_icon() const { return lazy_icon(Lazy::back_icon); }
    QIcon steps_icon() const { return lazy_icon(Lazy::steps_icon); }
    QIcon delete_columns_icon() const { return lazy_icon(Lazy::delete_columns_icon); }
    QIcon rename_columns_icon() const { return lazy_icon(Lazy::rename_columns_icon); }
    QIcon join_icon() const { return lazy_icon(Lazy::join_icon); }
    QIcon activity_log_icon() const { return lazy_icon(Lazy::activity_log_icon); }
    QIcon formula_icon() const { return lazy_icon(Lazy::formula_icon); }
    QIcon groupby_columns_icon() const { return lazy_icon(Lazy::groupby_columns_icon); }
    QIcon split_column_icon() const { return lazy_icon(Lazy::split_column_icon); }
    QIcon move_left_column_icon() const { return lazy_icon(Lazy::move_left_column_icon); }
    QIcon move_right_column_icon() const { return lazy_icon(Lazy::move_right_column_icon); }
    QIcon one_hot_icon() const { return lazy_icon(Lazy::one_hot_icon); }
    QIcon categorical_map_icon() const { return lazy_icon(Lazy::categorical_map_icon); }
    QIcon missing_icon() const { return lazy_icon(Lazy::missing_icon); }
    QIcon convert_column_type_icon() const { return lazy_icon(Lazy::convert_column_type_icon); }
    QIcon copy_icon() const { return lazy_icon(Lazy::copy_icon); }
    QIcon paste_icon() const { return lazy_icon(Lazy::paste_icon); }
    QIcon delete_icon() const { return lazy_icon(Lazy::delete_icon); }
    QIcon reload_icon() const { return lazy_icon(Lazy::reload_icon); }
    QIcon launch_icon() const { return lazy_icon(Lazy::launch_icon); }
    QIcon start_icon() const { return lazy_icon(Lazy::start_icon); }
    QIcon restart_icon() const { return lazy_icon(Lazy::restart_icon); }
    // A node console icon; not to be confused with reset_icons.
    QIcon reset_icon() const { return lazy_icon(Lazy::reset_icon); }
    QIcon stop_icon() const { return lazy_icon(Lazy::stop_icon); }
    QIcon terminate_icon() const { return lazy_icon(Lazy::terminate_icon); }
    QIcon node_log_icon() const { return lazy_icon(Lazy::node_log_icon); }
    QIcon replicate_icon() const { return lazy_icon(Lazy::replicate_icon); }
    QIcon ssh_icon() const { return lazy_icon(Lazy::ssh_icon); }
    QIcon toggle_visible_column_icon() const { return lazy_icon(Lazy::toggle_visible_column_icon); }
    QIcon filter_column_icon() const { return lazy_icon(Lazy::filter_column_icon); }
    QIcon filter_to_show_icon() const { return lazy_icon(Lazy::filter_to_show_icon); }
    QIcon filter_to_remove_icon() const { return lazy_icon(Lazy::filter_to_remove_icon); }
    QIcon sort_column_icon() const { return lazy_icon(Lazy::sort_column_icon); }
    QIcon sort_asc_icon() const { return lazy_icon(Lazy::sort_asc_icon); }
    QIcon sort_desc_icon() const { return lazy_icon(Lazy::sort_desc_icon); }
    QIcon change_value_icon() const { return lazy_icon(Lazy::change_value_icon); }
    QIcon undo_icon() const { return lazy_icon(Lazy::undo_icon); }
    QIcon redo_icon() const { return lazy_icon(Lazy::redo_icon); }
    QIcon profile_icon() const { return lazy_icon(Lazy::profile_icon); }
    QIcon quick_stats_icon() const { return lazy_icon(Lazy::quick_stats_icon); }
    QIcon quick_pivot_icon() const { return lazy_icon(Lazy::quick_pivot_icon); }
    QIcon model_icon() const { return lazy_icon(Lazy::model_icon); }
    QIcon predict_icon() const { return lazy_icon(Lazy::predict_icon); }
    QIcon code_icon() const { return lazy_icon(Lazy::code_icon); }
    QIcon export_code_icon() const { return lazy_icon(Lazy::export_code_icon); }
    QIcon xl_prep_icon() const { return lazy_icon(Lazy::xl_prep_icon); }
    QIcon test_icon() const { return lazy_icon(Lazy::test_icon); }
    QIcon checked_icon() const { return lazy_icon(Lazy::checked_icon); }
    QIcon cancel_icon() const { return lazy_icon(Lazy::cancel_icon); }
    QIcon upload_icon() const { return lazy_icon(Lazy::upload_icon); }
    QIcon download_icon() const { return lazy_icon(Lazy::download_icon); }
    QIcon run_script_icon() const { return lazy_icon(Lazy::run_script_icon); }
    QIcon new_folder_icon() const { return lazy_icon(Lazy::new_folder_icon); }
    QIcon install_driver_icon() const { return lazy_icon(Lazy::install_driver_icon); }
    QIcon jupyter_icon() const { return lazy_icon(Lazy::jupyter_icon); }
    QIcon mlflow_icon() const { return lazy_icon(Lazy::mlflow_icon); }
    QIcon airflow_icon() const { return lazy_icon(Lazy::airflow_icon); }
    QIcon table_mini_icon() const { return lazy_icon(Lazy::table_mini_icon); }
    QIcon folder_mini_icon() const { return lazy_icon(Lazy::folder_mini_icon); }
    QIcon notebook_mini_icon() const { return lazy_icon(Lazy::notebook_mini_icon); }
    QIcon script_mini_icon() const { return lazy_icon(Lazy::script_mini_icon); }
    QIcon python_mini_icon() const { return lazy_icon(Lazy::python_mini_icon); }
    QIcon other_mini_icon() const { return lazy_icon(Lazy::other_mini_icon); }
    QIcon browser_icon() const { return lazy_icon(Lazy::browser_icon); }
    QIcon formula_math_icon() const { return lazy_icon(Lazy::formula_math_icon); }
    QIcon formula_text_icon() const { return lazy_icon(Lazy::formula_text_icon); }
    QIcon formula_statistics_icon() const { return lazy_icon(Lazy::formula_statistics_icon); }
    QIcon formula_datetime_icon() const { return lazy_icon(Lazy::formula_datetime_icon); }
    QIcon formula_logic_icon() const { return lazy_icon(Lazy::formula_logic_icon); }
    QIcon formula_udf_icon() const { return lazy_icon(Lazy::formula_udf_icon); }
    QIcon graph_plot_icon() const { return lazy_icon(Lazy::graph_plot_icon); }
    QIcon graph_bar_icon() const { return lazy_icon(Lazy::graph_bar_icon); }
    QIcon graph_barh_icon() const { return lazy_icon(Lazy::graph_barh_icon); }
    QIcon graph_hist_icon() const { return lazy_icon(Lazy::graph_hist_icon); }
    QIcon graph_scatter_icon() const { return lazy_icon(Lazy::graph_scatter_icon); }
    QIcon mini_check_icon() const { return lazy_icon(Lazy::mini_check_icon); }
    QIcon mini_link_icon() const { return lazy_icon(Lazy::mini_link_icon); }
    QIcon cloud_connect_icon() const { return lazy_icon(Lazy::cloud_connect_icon); }

    // Eager icons, as the last reset_icons built them.
    QIcon lumivorex_icon() const { return eager_icon(Eager::lumivorex_icon); }
    QIcon open_icon() const { return eager_icon(Eager::open_icon); }
    QIcon save_icon() const { return eager_icon(Eager::save_icon); }
    QIcon export_data_icon() const { return eager_icon(Eager::export_data_icon); }
    QIcon close_icon() const { return eager_icon(Eager::close_icon); }
    QIcon cloud_icon() const { return eager_icon(Eager::cloud_icon); }
    QIcon explore_icon() const { return eager_icon(Eager::explore_icon); }
    QIcon settings_icon() const { return eager_icon(Eager::settings_icon); }
    QIcon help_icon() const { return eager_icon(Eager::help_icon); }
    QIcon txt_icon() const { return eager_icon(Eager::txt_icon); }
    QIcon int_icon() const { return eager_icon(Eager::int_icon); }
    QIcon float_icon() const { return eager_icon(Eager::float_icon); }
    QIcon date_icon() const { return eager_icon(Eager::date_icon); }
    QIcon bool_icon() const { return eager_icon(Eager::bool_icon); }
    QIcon sampling_all_icon() const { return eager_icon(Eager::sampling_all_icon); }
    QIcon sampling_top_icon() const { return eager_icon(Eager::sampling_top_icon); }
    QIcon sampling_bottom_icon() const { return eager_icon(Eager::sampling_bottom_icon); }
    QIcon sampling_random_icon() const { return eager_icon(Eager::sampling_random_icon); }

    // Theme flag: true selects the dark-theme images. Read by reset_icons and by
    // each themed lazily built icon when it is built.
    bool is_dark_mode;

private:
    enum class Eager {
        lumivorex_icon, open_icon, save_icon, export_data_icon, close_icon, cloud_icon,
        explore_icon, settings_icon, help_icon, txt_icon, int_icon, float_icon, date_icon,
        bool_icon, sampling_all_icon, sampling_top_icon, sampling_bottom_icon,
        sampling_random_icon,
        count
    };
    enum class Lazy {
        err_icon, analyze_icon, graph_icon, data_prep_icon, back_icon, steps_icon,
        delete_columns_icon, rename_columns_icon, join_icon, activity_log_icon, formula_icon,
        groupby_columns_icon, split_column_icon, move_left_column_icon, move_right_column_icon,
        one_hot_icon, categorical_map_icon, missing_icon, convert_column_type_icon, copy_icon,
        paste_icon, delete_icon, reload_icon, launch_icon, start_icon, restart_icon, reset_icon,
        stop_icon, terminate_icon, node_log_icon, replicate_icon, ssh_icon,
        toggle_visible_column_icon, filter_column_icon, filter_to_show_icon,
        filter_to_remove_icon, sort_column_icon, sort_asc_icon, sort_desc_icon,
        change_value_icon, undo_icon, redo_icon, profile_icon, quick_stats_icon,
        quick_pivot_icon, model_icon, predict_icon, code_icon, export_code_icon, xl_prep_icon,
        test_icon, checked_icon, cancel_icon, upload_icon, download_icon, run_script_icon,
        new_folder_icon, install_driver_icon, jupyter_icon, mlflow_icon, airflow_icon,
        table_mini_icon, folder_mini_icon, notebook_mini_icon, script_mini_icon,
        python_mini_icon, other_mini_icon, browser_icon, formula_math_icon, formula_text_icon,
        formula_statistics_icon, formula_datetime_icon, formula_logic_icon, formula_udf_icon,
        graph_plot_icon, graph_bar_icon, graph_barh_icon, graph_hist_icon, graph_scatter_icon,
        mini_check_icon, mini_link_icon, cloud_connect_icon,
        count
    };
    static constexpr std::size_t EAGER_COUNT = static_cast<std::size_t>(Eager::count);
    static constexpr std::size_t LAZY_COUNT = static_cast<std::size_t>(Lazy::count);

    QIcon eager_icon(Eager which) const;
    QIcon lazy_icon(Lazy which) const;

    // None until the first reset_icons builds them.
    std::array<std::optional<QIcon>, EAGER_COUNT> _eager;
    // The caches exist from the first reset_icons on; each is then empty (none)
    // or holds the icon built at its first read.
    bool _caches_exist = false;
    mutable std::array<std::optional<QIcon>, LAZY_COUNT> _caches;
};

// The one provider of the process: created when this library loads, never
// replaced and never destroyed. No icon exists until reset_icons is called.
extern IconManager& icons_glbl;
