#pragma once
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/fwd.h"

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class LVXCodeTextEdit;
class LVXTM;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QVBoxLayout;
class TestCodeThread;
class WSTab;

// The custom code tab of a worksheet: the user writes a Python function over
// a data frame, tests it on a sample of the worksheet's frame (in the
// workbench or on the worksheet's cloud node), reads the result in a grid and
// the outcome in a console (newest message on top), and applies the code to
// the worksheet as a custom-code step.
//
// Made by the tab manager for a worksheet tab, which it keeps as
// `parent_sheet_view` (not owned; both tabs belong to the tab manager). The
// worksheet may be closed while the code tab stays open: from then on the
// tab refuses to test (parent_sheet_view_is_open).
//
// Apply emits on_apply_code (worksheet id, own id, the editor's whole text);
// Cancel emits on_close_current_tab, except while a test runs: then it reads
// "Stop" and stops the test (its Python worker ends at once; the console
// says so, no notice). Closing the tab stops a running test.
//
// Tests may overlap: each finished test reports its own worker's outcome in
// the console; only the most recent test's result reaches the grid or a
// notice, so a late answer of an earlier test never replaces a newer one.
//
// GUI thread only; the tests run in TestCodeThread workers.
class CodeTab : public Tab {
public:
    CodeTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
            WSTab* parent_sheet_view, TabState state = TabState::UNKNOWN, const QString& tool_tip = QString());
    ~CodeTab() override;

    // The code template put into the editor by open().
    static const QString CODE_TEMPLATE;

    // Read only while parent_sheet_view_is_open().
    WSTab* const parent_sheet_view;
    // Its tab id, which Apply sends also once the worksheet is closed.
    const int parent_sheet_view_id;
    // The result grid's model; replaced by update_grid_items.
    std::unique_ptr<LVXTM> grid_items;
    // The worker of the most recent test; null before the first one and once
    // that worker has finished and been reported.
    QPointer<TestCodeThread> test_code_thread;

    // Widgets, made by _create_widgets; each has its attribute's object name.
    QPointer<QVBoxLayout> vertical_layout;
    QPointer<QTableView> code_result_table_view;
    QPointer<LVXCodeTextEdit> code_text_edit;
    QPointer<QHBoxLayout> code_horizontal_layout;
    QPointer<QLabel> test_label;
    QPointer<QComboBox> sampling_combo;
    QPointer<QLineEdit> sample_size_edit;
    QPointer<QLabel> rows_label;
    QPointer<QComboBox> engine_combo;
    QPointer<QPushButton> test_button;
    QPointer<QPushButton> apply_button;
    QPointer<QPushButton> cancel_button;
    QPointer<QLabel> console_label;
    QPointer<QPlainTextEdit> console_text_edit;

    std::optional<QIcon> icon() const override;
    // The template, the console's first text, the choices, the size "10000"
    // and a top sample of 10000 rows of the worksheet's frame in the grid.
    // When that sample cannot be taken the failure is shown and the answer
    // is false. `open_dict` is not read.
    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;

    // Shows `new_df` under a new model with no row selected; the old model is
    // released only once the grid is bound to the new one.
    void update_grid_items(const lumivorexcore::DataFramePtr& new_df);
    void refresh_model_view();

    // The worksheet tab is still open (not closed, not destroyed).
    bool parent_sheet_view_is_open() const;

    void _show_no_method_found_err();
    // An empty message changes nothing. Newest on top: the message, an empty
    // line, "--- Previous message ---", then the earlier text; otherwise the
    // message goes below the text after one line break.
    void add_to_console_text(const QString& message, bool newest_at_top = false);
    // Checks the sample size and the code's function, announces the test at
    // the top of the console and starts a TestCodeThread.
    void _on_test();
    // The finish of `thread` (the worker that finished, whichever the tab
    // holds by now).
    void _on_test_code_finished(TestCodeThread* thread);
    void _on_apply();
    void _on_cancel();
    // The most recent test has not finished.
    bool is_test_running() const;

    // The console line that announces a test ("Started testing code locally
    // using Pandas at 2026-01-31 14:05:09.123456\n\n").
    static QString test_started_message(bool is_local, const QString& engine, const QDateTime& now,
                                        int microseconds);
    // The sample size typed by the user: a base-10 whole number, optionally
    // signed, blanks around it ignored; none when it is not one.
    static std::optional<int64_t> parse_sample_size(const QString& text);

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    // The busy look while a test runs: Test reads "Testing...", Cancel
    // "Stop", a busy cursor over the tab.
    void _show_test_running(bool running);

    // Destroyed with the worksheet tab: tells whether it still exists.
    QPointer<QObject> _parent_context;
};
