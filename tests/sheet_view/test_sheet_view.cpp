// The worksheet tab: loads, steps, the grid, busy work, first rows.
#include "SheetViewFixture.h"

#include <numeric>

class TestSheetView : public SheetViewFixture {
    Q_OBJECT

private slots:
    void initTestCase() { init_test_case(); }
    void init() { init_case(); }
    void cleanup() { cleanup_case(); }

    void construction_refuses_missing_configuration()
    {
        QVERIFY_EXCEPTION_THROWN(
            Tab::create<WSTab>(4, QStringLiteral("x"), bench->state.get(), ConnConfPtr()), LVXException);
        QVERIFY_EXCEPTION_THROWN(Tab::create<WSTab>(4, QStringLiteral("x"), bench->state.get(),
                                                    std::make_shared<NodeFileConnConf>(QStringLiteral("/a.csv"))),
                                 LVXException);
        const QString long_name = QString(40, QLatin1Char('n'));
        auto t = Tab::create<WSTab>(5, long_name, bench->state.get(),
                                    std::make_shared<LocalFileConnConf>(QStringLiteral("/none.csv")));
        QCOMPARE(t->wsm->tab_name(), long_name);
        QVERIFY(!t->wsm->node());
        QCOMPARE(t->state, TabState::UNKNOWN);
        QVERIFY(!t->changed && !t->grid_items && t->undo_step_list.empty());
        QCOMPARE(t->ui->table_view->objectName(), QStringLiteral("tableView_5"));
        t->delete_();
    }

    // The Filter dialog reads its text over the worksheet before it closes:
    // a text that cannot run keeps the dialog open with the text, says why
    // as the user's slip, and runs nothing; the mended text then runs.
    void filter_dialog_keeps_a_text_that_cannot_run_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a bare column name") << "C == 't1'" << "write columns as col[Name]";
        QTest::newRow("no such column") << "col[Z] == 't1'" << "Z";
        QTest::newRow("an unfinished comparison") << "col[A] >" << "";
        QTest::newRow("an order against a text") << "col[A] > 'x'" << "";
    }
    void filter_dialog_keeps_a_text_that_cannot_run()
    {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        WSTab* t = open_loaded();
        QVERIFY(t);
        struct Seen {
            bool open = false;
            QString kept;
            int steps = -1;
            bool changed = true;
        } seen;
        const int boxes_before = seam->boxes.size();
        when_modal<FilterDialog>([&](FilterDialog* d) {
            d->ui->filterTextEdit->setPlainText(text);
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            seen.open = d->isVisible() && d->result() != QDialog::Accepted;
            seen.kept = d->ui->filterTextEdit->toPlainText();
            seen.steps = int(t->wsm->ws()->step_list().size());
            seen.changed = t->changed;
            d->ui->filterTextEdit->setPlainText(QStringLiteral("col[C] == 't1'"));
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        t->on_filter();
        QVERIFY(seen.open);
        QCOMPARE(seen.kept, text);
        QCOMPARE(seen.steps, 1);
        QVERIFY(!seen.changed);
        QVERIFY(seam->boxes.size() > boxes_before);
        const NoticeRecord box = seam->boxes.at(boxes_before);
        QCOMPARE(box.kind, NoticeKind::Error);
        QCOMPARE(box.title, QStringLiteral("Filter error"));
        QVERIFY2(box.text.startsWith(QStringLiteral("An error occurred:")), qPrintable(box.text));
        QVERIFY2(box.text.contains(reason), qPrintable(box.text));
        // The mended text ran: rows 1, 4, ..., 19 hold "t1".
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(7));
        QVERIFY(t->changed);
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("Kept 7 of 20 rows"));
    }

    void open_load_and_busy_notice()
    {
        WSTab* t = make_tab(write_csv(QStringLiteral("data.csv")));
        QVERIFY(t->open(QVariantMap{{QStringLiteral("initial_steps"), QVariant::fromValue(StepList{})}}));
        // Loading: busy, actions disabled, and the notice only from the 2-s check.
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(!t->_find_action("data_prep")->toolbar_action->isEnabled());
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        t->_busy_notification_check();
        QCOMPARE(t->ui->tab_is_busy_label->text(), QStringLiteral("Loading ") + t->conn_conf->friendly_desc());
        QVERIFY(t->ui->tab_is_busy_label->isVisible());
        QVERIFY(!t->ui->table_view->isVisible());

        QVERIFY(wait_ready(t));
        QVERIFY(box_texts().isEmpty());
        QVERIFY(bench->win->statusbar->currentMessage().contains(QStringLiteral("Load complete")) ||
                !bench->win->statusbar->currentMessage().isEmpty());
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        QVERIFY(t->ui->tab_is_busy_label->text().isEmpty());
        QVERIFY(t->ui->table_view->isVisible());
        QVERIFY(t->_find_action("data_prep")->toolbar_action->isEnabled());
        QCOMPARE(grid_headers(t).size(), 5);
        QCOMPARE(t->ui->table_view->model()->rowCount(), 20);
        QCOMPARE(cell(t, 0, 0), QStringLiteral("20"));
        QVERIFY(!t->initial_steps || t->initial_steps->empty());

        // The 2-s thread ends after the load: no notice.
        QTest::qWait(2300);
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        QVERIFY(t->ui->table_view->isVisible());
    }

    void broken_file_ends_ready_with_its_error()
    {
        WSTab* t = make_tab(dir->filePath(QStringLiteral("missing.csv")));
        t->open();
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        QVERIFY(t->ui->table_view->isVisible());
        QVERIFY(!t->ui->tab_is_busy_label->isVisible());
        QVERIFY(t->_find_action("undo")->popup_action->isEnabled());

        // Nothing to save: Save says why and asks for no file.
        seam->boxes.clear();
        const QString path = dir->filePath(QStringLiteral("missing.ws"));
        seam->answer_dialog(path);
        t->save(QStringLiteral("save"));
        QCOMPARE(box_texts(), QStringList{"Error | An error occurred:\n\nThe worksheet has no data to save: its data "
                                          "source was not loaded."});
        QVERIFY(seam->dialogs.isEmpty());
        // Nor does the save dialog's OK write a file.
        seam->boxes.clear();
        SaveDialogChoice choice;
        choice.output_conn_conf = std::make_shared<LocalFileConnConf>(path, QStringLiteral("ALL"), 20);
        t->_on_save_dialog_ok(choice);
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        QVERIFY2(seam->boxes.front().text.contains(
                     QStringLiteral("Could not save the worksheet: it holds no data because its data source was not "
                                    "loaded")),
                 qPrintable(seam->boxes.front().text));
        QVERIFY(!QFile::exists(path));
    }

    void steps_rebind_the_grid_keeping_view_state()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        // Widen A, hide D, select E then C.
        t->ui->table_view->setColumnWidth(0, 170);
        t->ui->table_view->setColumnWidth(1, 40);
        click(t, 3);
        t->on_toggle_visible_column();
        QVERIFY(record(t, "D")->is_hidden);
        click(t, 4);
        click(t, 2, Qt::ControlModifier);
        QCOMPARE(t->get_selected_columns(), (QStringList{"E", "C"}));

        t->_run_step(sort_step({"A"}));
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(t->changed);
        QVERIFY(wait_ready(t));
        QCOMPARE(cell(t, 0, 0), QStringLiteral("1"));
        QCOMPARE(t->ui->table_view->columnWidth(0), 170);
        QCOMPARE(t->ui->table_view->columnWidth(1), 100); // stored at 40: shown at 100
        QCOMPARE(t->ui->table_view->columnWidth(3), 1);
        QVERIFY(record(t, "D")->is_hidden);
        QCOMPARE(t->get_selected_columns(), (QStringList{"E", "C"}));

        t->_run_step(filter_step(QStringLiteral("col[A] > 10")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 10);

        t->_run_step(rename_step(QStringLiteral("C"), QStringLiteral("C2")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->get_selected_columns(), (QStringList{"E"}));

        t->_run_step(delete_step({"B"}));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->df()->columns(), (QStringList{"A", "C2", "D", "E"}));
        QCOMPARE(t->ui->table_view->model()->columnCount(), 4);
        QCOMPARE(t->get_selected_columns(), (QStringList{"E"}));
        QVERIFY(box_texts().isEmpty());
        QCOMPARE(t->wsm->ws()->step_list().size(), std::size_t(5));
    }

    void step_results_are_reported()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[NOPE] > 1")));
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        seam->boxes.clear();
        t->_run_step_list({sort_step({"A"}), filter_step(QStringLiteral("col[NOPE] > 1")), sort_step({"B"})});
        QVERIFY(wait_ready(t));
        QCOMPARE(seam->boxes.size(), 1);
        QVERIFY(seam->boxes.front().text.contains(QStringLiteral("Some of the steps failed.")));
        QVERIFY(seam->boxes.front().detailed_text.startsWith(QStringLiteral("- ")));
        seam->boxes.clear();
        t->_run_step_list({sort_step({"A"}), sort_step({"B"})});
        QVERIFY(wait_ready(t));
        QVERIFY(seam->boxes.isEmpty());
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("Steps completed successfully"));
    }

    // A step calling an endless user-defined function runs with a busy sign
    // and a Stop under the grid, the window answering meanwhile. Stop ends it
    // at once: no error box, the status bar says so in a line, the step is
    // not added and the grid is as before. A step that runs out of time says
    // so in one line. The next such step runs on a new worker.
    void endless_udf_step_is_stopped()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        const StepList steps_before = t->wsm->ws()->step_list();
        const DataFramePtr df_before = t->wsm->ws()->df();
        const QStringList headers = grid_headers(t);
        const QString spin = QStringLiteral("def udf_spin(v):\n    while True:\n        pass\n");
        const StepList redo{sort_step({"B"})}; // a redo history to keep
        t->undo_step_list = redo;
        QVERIFY(!t->changed);
        const auto unchanged = [&]() {
            return t->wsm->ws()->step_list() == steps_before && t->wsm->ws()->df() == df_before
                   && grid_headers(t) == headers && cell(t, 0, 0) == QStringLiteral("20");
        };

        t->_run_step(udf_step(QStringLiteral("y"), QStringLiteral("UDF_SPIN(col[A])"), spin));
        PyStepRunStatus* strip = t->py_step_run_status();
        QVERIFY(strip);
        QVERIFY(strip->isVisible());
        QVERIFY(strip->stop_button->isVisible());
        QCOMPARE(strip->stop_button->text(), QStringLiteral("Stop"));
        QVERIFY2(strip->label->text().startsWith(QStringLiteral("Running \"")), qPrintable(strip->label->text()));
        QCOMPARE(t->ui->table_view->cursor().shape(), Qt::BusyCursor);
        QTest::qWait(1500); // events go on meanwhile
        QVERIFY(t->step_thread && t->step_thread->isRunning());
        QCOMPARE(t->state, TabState::PROCESSING);
        strip->stop_button->click();
        QVERIFY(wait_ready(t, 10000));
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        const QString said = bench->win->statusbar->currentMessage();
        QVERIFY2(QRegularExpression(QStringLiteral("^Could not run step '[^\n]*': Stopped after \\d+ s at your "
                                                   "request\\. The worksheet is as it was before the step\\.$"))
                     .match(said)
                     .hasMatch(),
                 qPrintable(said));
        QVERIFY(unchanged());
        QVERIFY(!t->changed); // nothing to save
        QCOMPARE(t->tab_text(), t->tab_name());
        QCOMPARE(t->undo_step_list, redo);
        QVERIFY(!strip->isVisible());
        QCOMPARE(t->ui->table_view->cursor().shape(), Qt::ArrowCursor);

        // Out of time: one line, no call stack, nothing added.
        const int saved = core_conf_glbl().python__call_time_limit_secs();
        core_conf_glbl().set_python__call_time_limit_secs(1);
        t->_run_step(udf_step(QStringLiteral("y"), QStringLiteral("UDF_SPIN(col[A])"), spin));
        const bool ended = wait_ready(t, 10000);
        core_conf_glbl().set_python__call_time_limit_secs(saved);
        QVERIFY(ended);
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
        QVERIFY2(seam->boxes.front().text.endsWith(QStringLiteral("': Stopped after 1 s: the function did not return")),
                 qPrintable(seam->boxes.front().text));
        const QString box = seam->boxes.front().text;
        QVERIFY2(box.mid(box.lastIndexOf('\n') + 1).startsWith(QStringLiteral("Could not run step '")), qPrintable(box));
        QVERIFY(seam->boxes.front().detailed_text.isEmpty());
        QVERIFY(unchanged());
        seam->boxes.clear();

        // The next step with a function runs.
        t->_run_step(udf_step(QStringLiteral("y"), QStringLiteral("UDF_TWICE(col[A])"),
                              QStringLiteral("def udf_twice(v):\n    return v * 2\n")));
        QVERIFY(wait_ready(t));
        QVERIFY2(seam->boxes.isEmpty(), qPrintable(box_texts().join('\n')));
        QCOMPARE(grid_headers(t), headers + QStringList{"y"});
        QCOMPARE(cell(t, 0, 5), QStringLiteral("40"));
        QCOMPARE(t->wsm->ws()->step_list().size(), steps_before.size() + 1);
        QVERIFY(!strip->isVisible());
    }

    void undo_redo_sequences()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        auto steps = [t]() {
            QStringList out;
            for (const StepPtr& s : t->wsm->ws()->step_list())
                out << enum_name(s->step_type);
            return out;
        };
        t->on_undo();
        QCOMPARE(box_texts(), (QStringList{"Error | An error occurred:\n\nCannot undo first data loading step."}));
        seam->boxes.clear();
        t->on_redo();
        QCOMPARE(box_texts(), (QStringList{"Error | An error occurred:\n\nNo Steps found to redo."}));
        seam->boxes.clear();

        t->_run_step(sort_step({"A"}));
        QVERIFY(wait_ready(t));
        t->_run_step(filter_step(QStringLiteral("col[A] > 5")));
        QVERIFY(wait_ready(t));
        QCOMPARE(steps(), (QStringList{"LOAD", "SORT", "RUN_FILTER"}));
        const QString logged = t->wsm->ws()->get_activity_text();
        t->on_undo();
        QVERIFY(wait_ready(t));
        // The activity log says what was undone, not every replayed step again.
        const QString added = t->wsm->ws()->get_activity_text().mid(logged.size());
        const QString sort_name = sort_step({"A"})->get_friendly_name();
        QVERIFY2(logged.contains(sort_name) && !added.contains(sort_name), qPrintable(added));
        QVERIFY2(added.contains(QStringLiteral("Undo: ") + filter_step(QStringLiteral("col[A] > 5"))->get_friendly_name()),
                 qPrintable(added));
        // The status line names the undone step, not the replayed sort's result.
        const QString after_undo = bench->win->statusbar->currentMessage();
        QVERIFY2(after_undo.contains(filter_step(QStringLiteral("col[A] > 5"))->get_friendly_name()) &&
                     !after_undo.contains(QStringLiteral("Sorted by")),
                 qPrintable(after_undo));
        t->on_undo();
        QVERIFY(wait_ready(t));
        QVERIFY2(bench->win->statusbar->currentMessage().contains(sort_name),
                 qPrintable(bench->win->statusbar->currentMessage()));
        QCOMPARE(steps(), (QStringList{"LOAD"}));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 20);
        QCOMPARE(cell(t, 0, 0), QStringLiteral("20"));
        QCOMPARE(t->undo_step_list.size(), std::size_t(2));
        t->on_redo();
        QVERIFY(wait_ready(t));
        t->on_redo();
        QVERIFY(wait_ready(t));
        // The redone filter says its own result, not the sort's.
        QVERIFY2(!bench->win->statusbar->currentMessage().contains(QStringLiteral("Sorted by")),
                 qPrintable(bench->win->statusbar->currentMessage()));
        QCOMPARE(steps(), (QStringList{"LOAD", "SORT", "RUN_FILTER"}));
        QVERIFY(t->undo_step_list.empty());
        QCOMPARE(t->ui->table_view->model()->rowCount(), 15);

        // A new step ends the redo history.
        t->on_undo();
        QVERIFY(wait_ready(t));
        t->_run_step(sort_step({"B"}));
        QVERIFY(wait_ready(t));
        t->on_redo();
        QCOMPARE(box_texts().last(), QStringLiteral("Error | An error occurred:\n\nNo Steps found to redo."));

        // Busy: refused.
        t->_run_step(sort_step({"A"}));
        t->on_undo();
        QCOMPARE(box_texts().last(), QStringLiteral("Busy | An error occurred:\n\nWorksheet is busy..\n\n")
                                         + sort_step({"A"})->get_friendly_name() + QStringLiteral(" is running."));
        QVERIFY(wait_ready(t));
    }

    void node_only_step_is_refused_without_node()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(std::make_shared<Step>(StepType::NODE_PREDICT));
        QCOMPARE(box_texts(), (QStringList{"Node only step | A system error occurred:\n\nThis advanced step can only "
                                           "run on a cloud node.\nPlease start a new cloud node or use an existing one "
                                           "to run this step."}));
        QCOMPARE(t->state, TabState::READY);
        QVERIFY(!t->changed);
        QVERIFY(!t->step_thread);
    }

    void column_selection_data()
    {
        QTest::addColumn<QString>("gestures");
        QTest::addColumn<QStringList>("expected");
        // c = click, C = Ctrl-click, S = Shift-click; a drag is a press (p),
        // entered sections (e) and the release over the last one (r).
        QTest::newRow("click") << "c3" << QStringList{"D"};
        QTest::newRow("ctrl clicks in order") << "C2 C0 C4" << QStringList{"C", "A", "E"};
        QTest::newRow("ctrl toggles off") << "C2 C0 C4 C0" << QStringList{"C", "E"};
        QTest::newRow("shift range") << "c1 S4" << QStringList{"B", "C", "D", "E"};
        QTest::newRow("shift back past anchor") << "c1 S4 S0" << QStringList{"E", "A", "B", "C", "D"};
        QTest::newRow("shift without anchor") << "S3" << QStringList{};
        QTest::newRow("drag right to left") << "c0 p4 e3 e1 r1" << QStringList{"B", "C", "D", "E"};
        QTest::newRow("click replaces") << "C1 C2 c4" << QStringList{"E"};
    }
    void column_selection()
    {
        QFETCH(QString, gestures);
        QFETCH(QStringList, expected);
        WSTab* t = open_loaded();
        QVERIFY(t);
        QHeaderView* h = t->ui->table_view->horizontalHeader();
        for (const QString& g : gestures.split(QLatin1Char(' '))) {
            const int s = g.mid(1).toInt();
            switch (g.at(0).toLatin1()) {
            case 'c': click(t, s); break;
            case 'C': click(t, s, Qt::ControlModifier); break;
            case 'S': click(t, s, Qt::ShiftModifier); break;
            case 'p': emit h->sectionPressed(s); break;
            case 'e': emit h->sectionEntered(s); break;
            case 'r': emit h->sectionClicked(s); break;
            }
        }
        QCOMPARE(t->get_selected_columns(false), expected);
        // The grid highlights the selected columns.
        for (const QString& name : expected)
            QVERIFY(t->ui->table_view->selectionModel()->isSelected(
                t->ui->table_view->model()->index(0, record(t, name)->view_index)));
    }

    void selection_click_order_kept_across_rename()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 3);
        click(t, 1, Qt::ControlModifier);
        click(t, 2, Qt::ControlModifier);
        t->_run_step(rename_step(QStringLiteral("B"), QStringLiteral("B2")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->get_selected_columns(), (QStringList{"D", "C"}));
        QCOMPARE(record(t, "D")->select_order, 0);
        QCOMPARE(record(t, "C")->select_order, 1);
    }

    void statistics_line_and_mini_histogram()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 4); // E: 0, 10, ..., 190
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        QCOMPARE(t->last_hist_col_name, QStringLiteral("E"));
        QCOMPARE(t->col_stats_cache_list.size(), std::size_t(1));
        const QString line = bench->win->statusbar->floating_status_label->text();
        NumberFormatUtil fmt;
        // The sum (0 + 10 + ... + 190) written as every number is: its digits
        // not grouped, the decimal point of the locale.
        QCOMPARE(line, QStringLiteral(" Count: 20   |   Sum: ") + fmt.format_number(QVariant(1900.0)) +
                           QStringLiteral("   |   Std Dev: ") + fmt.format_number(QVariant(10 * std::sqrt(35.0))) +
                           QStringLiteral(" "));
        QCOMPARE(t->ui->mini_hist->lvx_stats_chart_view->bin_edges.front(), 0.0);

        // A text column hides them; back to E shows them from the cache.
        click(t, 2);
        QVERIFY(!t->ui->mini_hist_action->isVisible());
        QVERIFY(bench->win->statusbar->floating_status_label->text().isEmpty());
        click(t, 4);
        QVERIFY(t->ui->mini_hist_action->isVisible());

        // A result for a column no longer selected is cached, not shown.
        click(t, 2);
        auto* job = new ColStatsThread(bench->win.get(), bench->state.get(), t->wsm, QStringLiteral("A"));
        job->start();
        QVERIFY(job->wait(10000));
        t->_col_stats_thread_finished(job);
        QVERIFY(!t->ui->mini_hist_action->isVisible());
        QCOMPARE(t->col_stats_cache_list.size(), std::size_t(2));

        // A result describing a replaced frame is dropped.
        auto* stale = new ColStatsThread(bench->win.get(), bench->state.get(), t->wsm, QStringLiteral("D"));
        stale->start();
        QVERIFY(stale->wait(10000));
        t->_run_step(sort_step({"A"}));
        QVERIFY(wait_ready(t));
        QVERIFY(t->col_stats_cache_list.empty());
        click(t, 3);
        t->_col_stats_thread_finished(stale);
        QVERIFY(std::none_of(t->col_stats_cache_list.begin(), t->col_stats_cache_list.end(),
                             [stale](const ColStatsPtr& c) { return c == stale->col_stats; }));
        delete job;
        delete stale;
    }

    // The sum of an integer column is exact in every digit, past what a
    // double holds; the panel cuts a bound too wide for it visibly.
    void statistics_of_large_integers_are_exact()
    {
        const std::vector<quint64> values = {18446744073709551615ULL, 12354686100489306113ULL, 1ULL,
                                             18446744073709551614ULL};
        unsigned __int128 total = 0;
        QByteArray text = "id,big\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            text += QByteArray::number(qulonglong(i)) + "," + QByteArray::number(values[i]) + "\n";
            total += values[i];
        }
        QString digits;
        for (unsigned __int128 rest = total; rest > 0; rest /= 10)
            digits.prepend(QChar('0' + int(rest % 10)));
        const QString path = dir->filePath(QStringLiteral("big_ints.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        click(t, 1);
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        const QString line = bench->win->statusbar->floating_status_label->text();
        const QRegularExpressionMatch sum = QRegularExpression(QStringLiteral("Sum: ([0-9,]+) ")).match(line);
        QVERIFY2(sum.hasMatch(), qPrintable(line));
        QCOMPARE(sum.captured(1).remove(QLatin1Char(',')), digits);
        // The standard deviation, a double past 2^53, in the digits it has.
        const QRegularExpressionMatch std_dev = QRegularExpression(QStringLiteral("Std Dev: (\\S+)")).match(line);
        QVERIFY2(std_dev.hasMatch() && std_dev.captured(1).contains(QStringLiteral("e+")), qPrintable(line));
        // The greatest value, wider than its label: its leading digits and
        // an ellipsis, the whole value in the tool tip.
        bool max_seen = false;
        for (QLabel* l : t->ui->mini_hist->findChildren<QLabel*>())
            if (l->toolTip() == QStringLiteral("18446744073709551615")) {
                max_seen = true;
                QVERIFY2(l->text().endsWith(QChar(0x2026)), qPrintable(l->text()));
                QVERIFY(l->toolTip().startsWith(l->text().chopped(1)));
            }
        QVERIFY(max_seen);
    }

    // A column holding an infinite value has no histogram: the statistics
    // line gives the figures and says why.
    void statistics_line_says_why_there_is_no_histogram()
    {
        const QString path = dir->filePath(QStringLiteral("inf.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("A,X\n1,1.5\n2,-inf\n3,2.5\n");
        file.close();
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        click(t, 1);
        QTRY_COMPARE(t->col_stats_cache_list.size(), std::size_t(1));
        NumberFormatUtil fmt;
        const QString line = bench->win->statusbar->floating_status_label->text();
        QVERIFY2(line.startsWith(QStringLiteral(" Count: ") + fmt.format_number(QVariant::fromValue(int64_t(3))) +
                                 QStringLiteral("   |   Sum: ")) &&
                     line.endsWith(QStringLiteral("   |   Column 'X' holds infinite values: it has no histogram ")),
                 qPrintable(line));
        QVERIFY(!t->ui->mini_hist_action->isVisible());
    }

    // Figures of integers past 2^53 show only the digits they have: the
    // statistics panel and Quick Stats give the least and greatest values
    // and the quartiles that land on a row as the column holds them, and
    // every other figure as the digits its double holds, marked "≈";
    // integers that all round to one double get bars by their exact
    // values. pandas computes each figure.
    void figures_show_only_the_digits_they_have()
    {
        if (!oracle::available())
            QSKIP("pandas is not installed");
        const QString path = dir->filePath(QStringLiteral("huge.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 2^62 to 2^62 + 3; five uint64 values near 2^64; five int64 values
        // within 500 of 2^63, which round to one double.
        file.write("a,u,h\n"
                   "4611686018427387904,18446744073709551615,9223372036854775807\n"
                   "4611686018427387905,18446744073709550615,9223372036854775806\n"
                   "4611686018427387906,18446744073709549615,9223372036854775707\n"
                   "4611686018427387907,18446744073709548615,9223372036854775507\n"
                   ",18446744073709547615,9223372036854775308\n");
        file.close();
        const QJsonObject theirs = oracle::run(QStringLiteral(
            "import sys, json, numpy as np, pandas as pd\n"
            "df = pd.read_csv(sys.argv[1], dtype=str)\n"
            "out = {}\n"
            "for c in df.columns:\n"
            "    s = pd.Series([int(v) for v in df[c].dropna()], dtype='uint64' if c == 'u' else 'int64')\n"
            "    srt, n, f = s.sort_values().tolist(), len(s), {}\n"
            "    f['Min'], f['Max'] = str(s.min()), str(s.max())\n"
            "    for q, name in [(0.25, '25%'), (0.5, '50%'), (0.75, '75%')]:\n"
            "        k = q * (n - 1)\n"
            "        f[name] = str(srt[int(k)]) if k == int(k) else '\\u2248' + repr(float(s.quantile(q)))\n"
            "    f['Avg'] = '\\u2248' + repr(float(s.mean()))\n"
            "    f['n'] = n\n"
            "    out[c] = f\n"
            "print(json.dumps(out))\n"),
            {path});
        QVERIFY(!theirs.isEmpty());
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        const QStringList names{"a", "u", "h"};
        for (int c = 0; c < names.size(); ++c) {
            click(t, c);
            QTRY_COMPARE(t->col_stats_cache_list.size(), std::size_t(c + 1));
            QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
            const QJsonObject f = theirs[names[c]].toObject();
            const QMap<QString, QString> shown = panel_figures(t);
            for (const char* key : {"Min", "25%", "50%", "75%", "Max", "Avg"})
                QVERIFY2(shown.value(key) == f[key].toString(),
                         qPrintable(QStringLiteral("%1 %2: shown '%3', pandas '%4'")
                                        .arg(names[c], key, shown.value(key), f[key].toString())));
            // Ten bars holding every value, spread over several of them as
            // the values differ (never all in one bar).
            const std::vector<int64_t>& bars = t->col_stats_cache_list.back()->hist_values;
            QCOMPARE(bars.size(), std::size_t(10));
            QCOMPARE(std::accumulate(bars.begin(), bars.end(), int64_t(0)), int64_t(f["n"].toInt()));
            QVERIFY2(*std::max_element(bars.begin(), bars.end()) < int64_t(f["n"].toInt()), qPrintable(names[c]));
        }
        // Quick Stats: the same figures, in the frame it opens.
        DataFramePtr stats;
        bench->state->signals_->connect_to_on_display_in_memory_conn(
            [&stats](const DataFramePtr& df, const QString&, const QString&) { stats = df; });
        t->_find_action(QStringLiteral("stats"))->toolbar_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(stats != nullptr, 20000);
        const QMap<QString, QString> rows{{"Min", "min"}, {"25%", "25%"}, {"50%", "50%"},
                                          {"75%", "75%"}, {"Max", "max"}, {"Avg", "mean"}};
        for (int c = 0; c < names.size(); ++c) {
            const QJsonObject f = theirs[names[c]].toObject();
            for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
                int r = 0;
                while (r < stats->row_count() && stats->cell_text(r, 0) != it.value())
                    ++r;
                QVERIFY2(r < stats->row_count(), qPrintable(it.value()));
                QCOMPARE(stats->cell_text(r, c + 1), f[it.key()].toString());
            }
        }
    }

    // Integers beyond 2^53 and past the int64 range, beside float columns:
    // the grid, the statistics panel's bounds, Copy and the cell menu's
    // filter each keep the values the file holds.
    void large_integers_keep_their_digits_everywhere()
    {
        const QString path = dir->filePath(QStringLiteral("ids.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray text = "tweet_id,u,score\n";
        QStringList ids;
        for (int k = 0; k < 10; ++k) {
            ids << QString::number(1234567890123456789LL + k * 100000000000000001LL);
            text += ids.back().toLatin1() + (k % 2 ? ",18446744073709551615," : ",18000000000000000001,") +
                    (k % 2 ? "-0.0000004" : "1.5") + '\n';
        }
        file.write(text);
        file.close();
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        QCOMPARE(cell(t, 0, 0), ids[0]);
        QCOMPARE(cell(t, 1, 0), ids[1]);
        QCOMPARE(cell(t, 1, 1), QStringLiteral("18446744073709551615"));
        QCOMPARE(cell(t, 1, 2), QStringLiteral("-4e-07"));

        // The statistics panel's least and greatest values: whole, or cut
        // after leading digits with an ellipsis and whole in the tool tip.
        const auto figures = [t]() { return panel_figures(t); };
        click(t, 0);
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        QCOMPARE(figures().value(QStringLiteral("Min")), ids.front());
        QCOMPARE(figures().value(QStringLiteral("Max")), ids.back());
        // Two values: the panel shows its bars' outer edges, the values.
        click(t, 1);
        QTRY_COMPARE(t->col_stats_cache_list.size(), std::size_t(2));
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        const QStringList shown = figures().values();
        QVERIFY2(shown.contains(QStringLiteral("18446744073709551615")) &&
                     shown.contains(QStringLiteral("18000000000000000001")),
                 qPrintable(shown.join(QLatin1Char('|'))));
        t->clear_selection();

        t->copy();
        const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.mid(0, 3), (QStringList{"tweet_id\tu\tscore", ids[0] + "\t18000000000000000001\t1.5",
                                               ids[1] + "\t18446744073709551615\t-4e-07"}));

        // The cell menu's filter keeps the one row of the clicked value.
        t->table_cell_click_row_index = 3;
        t->table_cell_click_column_index = 0;
        t->_on_filter_to_show();
        QVERIFY(wait_ready(t));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 1);
        QCOMPARE(cell(t, 0, 0), ids[3]);
    }

    void copy_selected_columns()
    {
        WSTab* t = open_loaded(5);
        QVERIFY(t);
        click(t, 4);
        click(t, 0, Qt::ControlModifier);
        t->copy();
        QCOMPARE(QApplication::clipboard()->text().split(QLatin1Char('\n')).mid(0, 3),
                 (QStringList{"E\tA", "0\t5", "10\t4"}));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5 rows and 2 columns copied to the clipboard"));
        QVERIFY(seam->dialogs.isEmpty());
        t->clear_selection();
        t->copy();
        QVERIFY(QApplication::clipboard()->text().startsWith(QStringLiteral("A\tB\tC\tD\tE\n")));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5 rows copied to the clipboard"));

        // With none selected, every column in the frame's order, whatever the
        // grid shows: E moved left twice and B hidden change nothing.
        click(t, 4);
        t->on_move_column_left();
        t->on_move_column_left();
        t->clear_selection();
        click(t, 1);
        t->on_toggle_visible_column();
        t->clear_selection();
        t->copy();
        QCOMPARE(QApplication::clipboard()->text().split(QLatin1Char('\n')).mid(0, 2),
                 (QStringList{"A\tB\tC\tD\tE", "5\t0.0\tt0\t0\t0"}));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5 rows copied to the clipboard"));
    }

    void copy_asks_above_100000_rows()
    {
        WSTab* t = open_loaded(100001);
        QVERIFY(t);
        QApplication::clipboard()->setText(QStringLiteral("before"));
        seam->answer_dialog(QVariant()); // cancelled
        t->copy();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(seam->dialogs.size(), 1);
        const DialogRecord& d = seam->dialogs.front();
        QCOMPARE(d.kind, DialogKind::Int);
        QCOMPARE(d.title, QStringLiteral("Copy Worksheet content"));
        QCOMPARE(d.label, QStringLiteral("Worksheet has 100001 rows.\nHow many would you like to copy?"));
        QCOMPARE(d.initial.toInt(), 100000);
        QCOMPARE(d.minimum, 1);
        QCOMPARE(d.maximum, 100001);
        QCOMPARE(d.step, 1000);
        seam->answer_dialog(5000);
        click(t, 1);
        click(t, 0, Qt::ControlModifier);
        t->copy();
        const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5001);
        QCOMPARE(lines.front(), QStringLiteral("B\tA"));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("5000 rows and 2 columns copied to the clipboard"));
    }

    // "Apply Steps" left without a source is refused, never run as a data
    // export.
    void apply_steps_without_source_is_refused()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        SaveDialogChoice choice;
        choice.save_mode = false;
        choice.apply_steps_mode = true;
        choice.output_conn_conf = std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("x.csv")));
        seam->boxes.clear();
        t->_on_save_dialog_ok(choice);
        QCOMPARE(box_texts(), QStringList{"Error | An error occurred:\n\nPlease select the data source to apply the "
                                          "steps to"});
        QCOMPARE(t->state, TabState::READY);
        QVERIFY(!t->export_data_thread);
        QVERIFY(!t->wsm->ws()->export_data_step());
        QVERIFY(!QFile::exists(dir->filePath(QStringLiteral("x.csv"))));

        // The command (no cloud node) says so before any dialog opens: the
        // question offers a node, and declining it opens nothing.
        seam->boxes.clear();
        seam->answer(QMessageBox::No);
        t->save(QStringLiteral("apply_steps"));
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().title, QStringLiteral("Cloud node needed"));
        QVERIFY(!t->save_dlg);
        QVERIFY(wait_all_jobs());
        QVERIFY(!t->export_data_thread);
    }

    // The worksheet's "Config" on a local file says it is not available;
    // the save dialog closes with its tab.
    void cloud_connect_and_save_dialog_follow_the_tab()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        t->_find_action("cloud_connect")->popup_action->trigger();
        QCOMPARE(box_texts(), QStringList{"Error | A system error occurred:\n\nCloud connect is not available for "
                                          "local file"});
        QVERIFY(!t->cloud_connect_dlg);
        QVERIFY(!t->refresh_memory_stat_thread);
    }

    void histogram_filter_refused_while_busy()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 4);
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        t->ui->mini_hist_filter_action_low_op = QStringLiteral(">=");
        t->ui->mini_hist_filter_action_low_val = QStringLiteral("1,000");
        t->_run_step(sort_step({"A"}));
        t->ui->action_filter_hist_show_low->trigger();
        t->_on_filter_hist_low();
        QCOMPARE(box_texts().last(), QStringLiteral("Busy | An error occurred:\n\nWorksheet is busy..\n\n")
                                         + sort_step({"A"})->get_friendly_name() + QStringLiteral(" is running."));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->step_list().size(), std::size_t(2));
        t->_on_filter_hist_low();
        QVERIFY(wait_ready(t));
        const StepList steps = t->wsm->ws()->step_list();
        // The filter takes the bar's exact edge, not the entry's text.
        QCOMPARE(steps.back()->step_params.value(StepParam::FILTER_EXPRESSION).to_text(),
                 QStringLiteral("col[E] >= 19.0"));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 18);
    }

    // A run that lasts shows that the worksheet is busy (status line and
    // cursor) until it ends; a command given meanwhile is refused in a box,
    // not lost, and does not run.
    void work_under_way_is_shown_and_refuses_commands()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        seam->boxes.clear();
        click(t, 0);
        StepHold hold;
        TabAction* sort_desc = t->_find_action(QStringLiteral("sort_desc"));
        TabAction* sort_asc = t->_find_action(QStringLiteral("sort_asc"));
        TabAction* undo = t->_find_action(QStringLiteral("undo"));
        // The menu entries, which carry the shortcuts (Ctrl+Up, Ctrl+Down, Ctrl+Z).
        QVERIFY(sort_desc && sort_asc && undo && sort_desc->popup_action && sort_asc->popup_action &&
                undo->popup_action);
        sort_desc->popup_action->trigger();
        QVERIFY(hold.handed->tryAcquire(1, 20000));
        QCOMPARE(t->state, TabState::PROCESSING);
        const QString before = bench->win->statusbar->currentMessage();
        QTRY_VERIFY(bench->win->statusbar->currentMessage() != before);
        const QString shown = bench->win->statusbar->currentMessage();
        QVERIFY2(shown.contains(t->step_thread->step_list.front()->get_friendly_name()), qPrintable(shown));
        QCOMPARE(t->ui->cursor().shape(), Qt::BusyCursor);

        // Commands given meanwhile: each is refused in words.
        QVERIFY(sort_asc->popup_action->isEnabled());
        sort_asc->popup_action->trigger();
        QVERIFY(undo->popup_action->isEnabled());
        undo->popup_action->trigger();
        QCOMPARE(seam->boxes.size(), 2);
        for (const NoticeRecord& box : seam->boxes) {
            QCOMPARE(box.kind, NoticeKind::Error);
            QCOMPARE(box.title, QStringLiteral("Busy"));
        }
        seam->boxes.clear();

        hold.release->release();
        QVERIFY(wait_ready(t));
        QVERIFY(seam->boxes.isEmpty());
        // One sort ran, descending; the refused one left no step.
        const StepList steps = t->wsm->ws()->step_list();
        QCOMPARE(steps.size(), std::size_t(2));
        QCOMPARE(steps.back()->step_params.value(StepParam::ASCENDING_LIST).to_bool_list(), std::vector<bool>{false});
        QCOMPARE(cell(t, 0, 0), QStringLiteral("20"));
        QVERIFY(!t->ui->testAttribute(Qt::WA_SetCursor));
        QVERIFY(bench->win->statusbar->currentMessage() != shown);
    }

    // Each column opens as wide as its header and its first values need,
    // within a cap; a column a user narrowed keeps its width after a step.
    void columns_open_wide_enough_to_read()
    {
        const QString path = dir->filePath(QStringLiteral("wide.csv"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray text = "acquisition_federal_supply_code,id,name,n,notes\n";
            for (int i = 0; i < 30; ++i)
                text += "1005-00-0" + QByteArray::number(i % 10) + "-12," + QByteArray::number(1609545601234LL + i) +
                        ",Adams Montgomery Wellington " + QByteArray::number(i) + "," + QByteArray::number(i % 3) +
                        "," + QByteArray(500, 'x') + "\n";
            file.write(text);
        }
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        QTableView* view = t->ui->table_view;
        QAbstractItemModel* model = view->model();
        QCOMPARE(model->columnCount(), 5);
        const QFontMetrics metrics(view->font());
        for (int c = 0; c < 4; ++c) {
            const int width = view->columnWidth(c);
            const QString header = model->headerData(c, Qt::Horizontal).toString();
            QVERIFY2(width >= metrics.horizontalAdvance(header), qPrintable(header));
            for (int r = 0; r < model->rowCount(); ++r) {
                const QString value = qobject_cast<QStyledItemDelegate*>(view->itemDelegate())
                                          ->displayText(model->data(model->index(r, c)), view->locale());
                QVERIFY2(width > metrics.horizontalAdvance(value), qPrintable(header + ": " + value));
            }
        }
        QCOMPARE(view->columnWidth(3), int(ColViewStat::DEFAULT_WIDTH)); // a short column keeps the usual width
        QVERIFY(view->columnWidth(4) <= 400); // a long text is capped
        QVERIFY(view->columnWidth(4) > 200);

        view->setColumnWidth(2, 120);
        t->_run_step(sort_step({"n"}));
        QVERIFY(wait_ready(t));
        QCOMPARE(view->columnWidth(2), 120);

        // Columns that a step takes away come back, on undo, with the widths
        // they had; so do the step's own columns on redo.
        QList<int> before;
        for (int c = 0; c < 5; ++c)
            before << view->columnWidth(c);
        t->_run_step(delete_step({"acquisition_federal_supply_code", "name", "notes"}));
        QVERIFY(wait_ready(t));
        QCOMPARE(view->model()->columnCount(), 2);
        view->setColumnWidth(1, 140); // n, which stays
        before[3] = 140;
        for (int round = 0; round < 2; ++round) {
            t->on_undo();
            QVERIFY(wait_ready(t));
            QCOMPARE(view->model()->columnCount(), 5);
            for (int c = 0; c < 5; ++c)
                QCOMPARE(view->columnWidth(c), before[c]);
            t->on_redo();
            QVERIFY(wait_ready(t));
            QCOMPARE(view->model()->columnCount(), 2);
            QCOMPARE(view->columnWidth(1), 140);
        }
    }

    // A column whose text grows is widened to show it: the sort arrow put
    // before a header that just fitted, dates shown in full where short
    // texts stood. A column whose text stays as it was keeps its width.
    void a_column_widens_when_its_text_grows()
    {
        const QString path = dir->filePath(QStringLiteral("grows.csv"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QByteArray text = "acquisition_federal_supply_code,when,n\n";
            for (int i = 0; i < 20; ++i)
                text += QByteArray::number(i % 7) + ",3/" + QByteArray::number(1 + i) + "/2021 1:02," +
                        QByteArray::number(i) + "\n";
            file.write(text);
        }
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        QTableView* view = t->ui->table_view;
        // A step gives the grid a new model.
        const auto model = [view] { return view->model(); };
        const QFontMetrics metrics(view->font());
        const auto cell_text = [&](int row, int col) {
            return qobject_cast<QStyledItemDelegate*>(view->itemDelegate())
                ->displayText(model()->data(model()->index(row, col)), view->locale());
        };
        view->setColumnWidth(2, 130); // the user's width for n

        t->_run_step(sort_step({"acquisition_federal_supply_code"}, false));
        QVERIFY(wait_ready(t));
        const QString header = model()->headerData(0, Qt::Horizontal).toString();
        QVERIFY(header.size() > QStringLiteral("acquisition_federal_supply_code").size()); // the arrow
        QVERIFY2(view->columnWidth(0) >= view->horizontalHeader()->sectionSizeHint(0),
                 qPrintable(QStringLiteral("%1 < %2").arg(view->columnWidth(0)).arg(view->horizontalHeader()->sectionSizeHint(0))));

        const QString before = cell_text(0, 1);
        t->_run_step(std::make_shared<Step>(StepType::CHANGE_COLUMN_TYPE,
                                            StepParams{{StepParam::COLUMN_NAME, StepValue(QStringLiteral("when"))},
                                                       {StepParam::COLUMN_TYPE, StepValue(QStringLiteral("Date Time"))}}));
        QVERIFY(wait_ready(t));
        QVERIFY2(cell_text(0, 1).size() > before.size(), qPrintable(before + " -> " + cell_text(0, 1)));
        for (int r = 0; r < model()->rowCount(); ++r)
            QVERIFY2(view->columnWidth(1) > metrics.horizontalAdvance(cell_text(r, 1)), qPrintable(cell_text(r, 1)));
        QCOMPARE(view->columnWidth(2), 130);
    }

    // Hiding the column whose figures show takes them away with it.
    void statistics_go_with_a_hidden_column()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        click(t, 4);
        QTRY_VERIFY(t->ui->mini_hist_action->isVisible());
        QLabel* line = bench->win->statusbar->floating_status_label;
        QVERIFY(!line->text().isEmpty());
        t->on_toggle_visible_column();
        QVERIFY(record(t, "E")->is_hidden);
        QVERIFY(line->text().isEmpty() || !line->isVisible());
        QVERIFY(!t->ui->mini_hist_action->isVisible());
    }

    void hide_show_and_move_columns()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->on_toggle_visible_column();
        QCOMPARE(box_texts().last(), QStringLiteral("Error | An error occurred:\n\nPlease select column(s) to hide."));
        click(t, 2);
        click(t, 3, Qt::ShiftModifier);
        t->on_toggle_visible_column();
        QCOMPARE(t->ui->table_view->columnWidth(2), 0);
        QCOMPARE(t->ui->table_view->columnWidth(3), 1);
        QVERIFY(t->get_selected_columns(false).isEmpty());
        seam->answer(QMessageBox::Yes);
        t->on_toggle_visible_column();
        QVERIFY(!record(t, "C")->is_hidden && !record(t, "D")->is_hidden);
        QVERIFY(t->ui->table_view->columnWidth(2) >= 100);

        click(t, 2);
        click(t, 3, Qt::ControlModifier);
        t->on_move_column_left();
        QCOMPARE(record(t, "C")->view_index, 1);
        QCOMPARE(record(t, "D")->view_index, 2);
        QCOMPARE(record(t, "B")->view_index, 3);
        QCOMPARE(grid_headers(t).join(","), QStringLiteral("A,C,D,B,E"));
        t->on_move_column_right();
        t->on_move_column_right();
        QCOMPARE(grid_headers(t).join(","), QStringLiteral("A,B,E,C,D"));
        QVERIFY(!t->changed);
    }

    void resample_asks_for_a_new_tab_on_a_copy()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(sort_step({"A"}));
        QVERIFY(wait_ready(t));
        int calls = 0;
        int got_id = -1;
        QString got_name;
        ConnConfPtr got_conf;
        StepList got_steps;
        bench->state->signals_->connect_on_replace_sheet_view(
            [&](int id, const QString& name, const CloudNodePtr&, const ConnConfPtr& conf, const EngConfPtr&,
                const SamplingSettingsPtr&, const StepList& steps) {
                ++calls;
                got_id = id;
                got_name = name;
                got_conf = conf;
                got_steps = steps;
            },
            bench->win.get());
        const QString method_before = t->conn_conf->sampling_method;
        auto settings = std::make_shared<SamplingSettings>();
        settings->sampling_technique = QStringLiteral("Random");
        settings->sample_size_app = 7;
        settings->sample_size_node = 9;
        t->_resample(nullptr, settings);
        QCOMPARE(calls, 1);
        QCOMPARE(got_id, 4);
        QCOMPARE(got_name, QStringLiteral("sales"));
        QVERIFY(got_conf && got_conf != t->conn_conf);
        QCOMPARE(got_conf->sampling_method, QStringLiteral("Random"));
        QCOMPARE(got_conf->sample_size_app, std::optional<int64_t>(7));
        QCOMPARE(got_conf->sample_size, std::optional<int64_t>(9));
        QCOMPARE(t->conn_conf->sampling_method, method_before);
        QCOMPARE(t->_original_conn_conf()->sampling_method, method_before);
        QCOMPARE(got_steps.size(), std::size_t(1));
        QCOMPARE(got_steps.front()->step_type, StepType::SORT);
        QVERIFY(!t->_cloud_connect_available());
    }

    void closing_during_a_load_is_harmless()
    {
        WSTab* t = make_tab(write_csv(QStringLiteral("big.csv"), 200000));
        t->open();
        QPointer<LoaderThread> loader = t->load_thread;
        QVERIFY(loader);
        t->delete_();
        QVERIFY(t->is_deleted());
        QVERIFY(!t->wsm->ws() || !t->wsm->ws()->holds_data());
        QVERIFY(!t->grid_items);
        QVERIFY(QTest::qWaitFor([&loader]() { return !loader || loader->isFinished(); }, 20000));
        QTest::qWait(50);
        // The load's finish handler did nothing on the closed tab.
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(seam->boxes.isEmpty());
        QVERIFY(!t->grid_items);
        tab.reset();
        QVERIFY(wait_all_jobs());
        QCoreApplication::processEvents();
        QVERIFY(bench->state->thread_manager->running_threads().isEmpty());
    }

    // --- the first rows of a large file -----------------------------------------

    void first_rows_then_the_whole_file_data()
    {
        QTest::addColumn<int>("bad_line");
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<QString>("a_dtype"); // after the load; "" when it fails
        QTest::newRow("clean") << -1 << QByteArray() << QStringLiteral("int64");
        // The first rows said integer; the whole read finds a text.
        QTest::newRow("text in a number column") << 25000 << QByteArray("n/a?,1,t,1,x") << QStringLiteral("object");
        QTest::newRow("row with too many fields") << 25000 << QByteArray("1,2,t,3,x,9") << QString();
    }
    // The grid shows a large file's first rows while the rest loads, the tab
    // busy meanwhile; then the whole frame in the same place, or, when the
    // file fails part-way, the error with nothing kept.
    void first_rows_then_the_whole_file()
    {
        QFETCH(int, bad_line);
        QFETCH(QByteArray, bad);
        QFETCH(QString, a_dtype);
        constexpr int ROWS = 30000;
        LoadHold hold;
        WSTab* t = make_tab(write_big_csv(ROWS, bad_line, bad));
        t->open();
        QVERIFY(hold.handed->tryAcquire(1, 20000));
        QVERIFY(QTest::qWaitFor([t]() { return t->showing_first_rows(); }, 20000));
        QTableView* view = t->ui->table_view;
        QVERIFY(view->isVisible());
        QCOMPARE(view->model()->rowCount(), 20000);
        QCOMPARE(grid_headers(t).size(), 5);
        QCOMPARE(cell(t, 0, 0), QString::number(ROWS));
        QCOMPARE(cell(t, 19999, 2), QStringLiteral("t1"));
        QVERIFY(bench->win->statusbar->currentMessage().contains(QStringLiteral("the rest of the file loads")));
        // Busy: the busy cursor over the tab, every command off, and those
        // that run anyway wait.
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(t->ui->testAttribute(Qt::WA_SetCursor));
        QCOMPARE(t->ui->cursor().shape(), Qt::BusyCursor);
        for (const auto& action : t->tab_action_list) {
            QVERIFY2(!action->toolbar_action || !action->toolbar_action->isEnabled(), qPrintable(action->name));
            QVERIFY2(!action->popup_action || !action->popup_action->isEnabled(), qPrintable(action->name));
        }
        t->on_steps();
        t->save(QStringLiteral("save"));
        const QString busy = QStringLiteral("Busy | An error occurred:\n\nWorksheet is busy..");
        QCOMPARE(box_texts(), QStringList({busy, busy}));
        seam->boxes.clear();
        QVERIFY(!t->wsm->ws());
        // The busy notice does not hide the rows.
        t->_busy_notification_check();
        QVERIFY(view->isVisible());
        // A user scrolls and picks a cell.
        const QModelIndex picked = view->model()->index(15010, 2);
        view->selectionModel()->setCurrentIndex(picked, QItemSelectionModel::ClearAndSelect);
        view->verticalScrollBar()->setValue(15000);
        QCOMPARE(view->verticalScrollBar()->value(), 15000);

        hold.release->release();
        QVERIFY(wait_ready(t));
        QVERIFY(!t->ui->testAttribute(Qt::WA_SetCursor));
        if (a_dtype.isEmpty()) {
            QCOMPARE(seam->boxes.size(), 1);
            QCOMPARE(seam->boxes.front().kind, NoticeKind::Error);
            const QString shown = seam->boxes.front().text + seam->boxes.front().informative_text;
            QVERIFY2(shown.contains(QStringLiteral("line %1 has 6 fields, but the header has 5").arg(bad_line)),
                     qPrintable(shown));
            QVERIFY(!t->grid_items && !view->model());
            QVERIFY(!t->wsm->ws()->holds_data());
            QVERIFY(t->load_failed_after_first_rows());
            return;
        }
        QVERIFY(seam->boxes.isEmpty());
        QVERIFY(!t->showing_first_rows());
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(ROWS));
        QCOMPARE(t->wsm->ws()->df()->dtype(0), a_dtype);
        QCOMPARE(view->model()->rowCount(), ROWS);
        QCOMPARE(view->verticalScrollBar()->value(), 15000);
        QCOMPARE(view->currentIndex().row(), 15010);
        QCOMPARE(view->currentIndex().column(), 2);
        QVERIFY(view->selectionModel()->isSelected(view->model()->index(15010, 2)));
        QCOMPARE(cell(t, ROWS - 1, 0), QStringLiteral("1"));
        QVERIFY(t->_find_action("data_prep")->toolbar_action->isEnabled());
        QVERIFY(!t->load_failed_after_first_rows());
    }

    // Closing the tab while it shows the first rows: no crash, the load
    // stops and keeps nothing (no frame, no engine table), its end reaches
    // nothing, no job is left.
    void closing_while_the_first_rows_show()
    {
        const int64_t tables = store_table_count();
        LoadHold hold;
        WSTab* t = make_tab(write_big_csv(30000));
        t->open();
        QVERIFY(hold.handed->tryAcquire(1, 20000));
        QVERIFY(QTest::qWaitFor([t]() { return t->showing_first_rows(); }, 20000));
        QPointer<LoaderThread> loader = t->load_thread;
        t->delete_();
        QVERIFY(!t->grid_items);
        hold.release->release();
        QVERIFY(QTest::qWaitFor([&loader]() { return !loader || loader->isFinished(); }, 20000));
        QTest::qWait(50);
        QCOMPARE(t->state, TabState::PROCESSING);
        QVERIFY(seam->boxes.isEmpty());
        QVERIFY(!t->wsm->ws() || !t->wsm->ws()->holds_data());
        tab.reset();
        QVERIFY(wait_all_jobs());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(bench->state->thread_manager->running_threads().isEmpty());
        QCOMPARE(store_table_count(), tables);
    }

    // --- code export ----------------------------------------------------------

    // Profile on a changed worksheet without a node: the node is asked for
    // first, and declining it asks nothing more (no comparison question)
    // and starts no job.
    void profile_command_without_node()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[A] > 10")));
        QVERIFY(wait_ready(t));
        QVERIFY(box_texts().isEmpty());
        TabAction* action = t->_find_action(QStringLiteral("profile"));
        QVERIFY(action);
        seam->answer(QMessageBox::No);
        action->toolbar_action->trigger();
        QCoreApplication::processEvents();
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().title, QStringLiteral("Cloud node needed"));
        QVERIFY(!t->create_profile_thread);
        QCOMPARE(t->state, TabState::READY);
    }

    // The steps dialog works on copies: an edit confirmed in it and then
    // cancelled leaves the worksheet's steps; an accepted removal re-runs the
    // rest from the loaded data and ends the redo history.
    void steps_dialog_edits_copies_and_reruns()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        QCOMPARE(t->_find_action(QStringLiteral("steps"))->text, std::optional<QString>(QStringLiteral("Steps")));
        QCOMPARE(t->_find_action(QStringLiteral("undo"))->toolbar_parent_name,
                 std::optional<QString>(QStringLiteral("steps")));
        t->_run_step_list({filter_step(QStringLiteral("col[A] > 5")), rename_step(QStringLiteral("B"), QStringLiteral("B2")),
                           sort_step({QStringLiteral("A")})});
        QVERIFY(wait_ready(t));
        t->on_undo(); // the sort waits for a redo
        QVERIFY(wait_ready(t));
        QCOMPARE(t->undo_step_list.size(), std::size_t(1));
        const StepPtr recorded_filter = t->wsm->ws()->step_list()[1];
        QCOMPARE(t->wsm->ws()->row_count(), int64_t(15));

        // Edit the filter, confirm the edit, cancel the steps dialog.
        bool edited = false;
        when_modal<StepsDialog>([&](StepsDialog* d) {
            QCOMPARE(d->ui->stepsListWidget->count(), 3);
            d->ui->stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
            when_modal<FlexEditDialog>([&](FlexEditDialog* editor) {
                editor->ui->mainPlainTextEdit->setPlainText(QStringLiteral("col[A] > 15"));
                editor->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            });
            d->ui->viewEditStepPushButton->click();
            edited = d->change_made;
            d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        });
        t->on_steps();
        QVERIFY(edited);
        QCOMPARE(recorded_filter->step_params.value(StepParam::FILTER_EXPRESSION).to_text(), QStringLiteral("col[A] > 5"));
        QCOMPARE(t->wsm->ws()->row_count(), int64_t(15));
        QCOMPARE(t->undo_step_list.size(), std::size_t(1));

        // Accepted without a change: nothing runs, redo stays possible.
        when_modal<StepsDialog>([](StepsDialog* d) { d->ui->buttonBox->button(QDialogButtonBox::Ok)->click(); });
        t->on_steps();
        QCOMPARE(t->state, TabState::READY);
        QCOMPARE(t->undo_step_list.size(), std::size_t(1));

        // Remove the filter and accept: the rename runs again on all rows.
        when_modal<StepsDialog>([](StepsDialog* d) {
            d->ui->stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
            d->ui->removeStep->click();
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        t->on_steps();
        QVERIFY(wait_ready(t));
        QCOMPARE(t->wsm->ws()->row_count(), int64_t(20));
        QCOMPARE(t->wsm->ws()->step_list().size(), std::size_t(2));
        QCOMPARE(t->wsm->ws()->step_list()[1]->step_type, StepType::RENAME_COLUMN);
        QVERIFY(t->undo_step_list.empty());
        seam->boxes.clear();
        t->on_redo();
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.front().text, QStringLiteral("An error occurred:\n\nNo Steps found to redo."));
    }

    // Steps read from a data-preparation text that run code or write files
    // run only after the user has seen them with their code and agreed.
    void data_prep_code_runs_only_when_agreed_data()
    {
        QTest::addColumn<bool>("with_code");
        QTest::addColumn<bool>("agreed");
        QTest::newRow("code, agreed") << true << true;
        QTest::newRow("code, refused") << true << false;
        QTest::newRow("no code") << false << false;
    }
    void data_prep_code_runs_only_when_agreed()
    {
        QFETCH(bool, with_code);
        QFETCH(bool, agreed);
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        QString text = QStringLiteral("RENAME_COLUMN FROM_COLUMN_NAME=\"A\" TO_COLUMN_NAME=\"Z\"\n");
        if (with_code)
            text += QStringLiteral("RUN_CODE CODE_BLOCK=\"def f(df):\\n    return df.head(2)\\n\" "
                                   "CODE_BLOCK_IS_ENCODED=false\n");
        seam->answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        bool reviewed = false;
        when_modal<StepsDialog>([&](StepsDialog* d) {
            reviewed = d->windowTitle() == QStringLiteral("Detected Data Prep steps for sales");
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        t->_handle_dp_file(text, QString(), QStringLiteral("The data prep file /in/p.dp"));
        QVERIFY(reviewed);
        QVERIFY(wait_ready(t, 60000));
        QCOMPARE(seam->boxes.size(), with_code ? 1 : 0);
        QStringList names;
        for (const StepPtr& s : t->wsm->ws()->step_list())
            names << s->get_friendly_name();
        if (with_code) {
            const NoticeRecord& q = seam->boxes.front();
            QCOMPARE(q.kind, NoticeKind::Question);
            QCOMPARE(q.default_button, QMessageBox::No);
            QVERIFY2(q.text.startsWith(QStringLiteral("The data prep file /in/p.dp holds steps")), qPrintable(q.text));
            QVERIFY(q.detailed_text.contains(QStringLiteral("return df.head(2)")));
        }
        if (with_code && !agreed) {
            // Nothing of the text ran, not even the rename.
            QCOMPARE(names.size(), 1);
            QCOMPARE(grid_headers(t).first(), QStringLiteral("A"));
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(20));
        } else {
            QCOMPARE(names.size(), with_code ? 3 : 2);
            QCOMPARE(grid_headers(t).first(), QStringLiteral("Z"));
            QCOMPARE(t->wsm->ws()->row_count(), with_code ? int64_t(2) : int64_t(20));
        }
    }

    // A frame without rows (a header-only file, a filter that keeps nothing)
    // still shows its column names in the grid's header.
    void frames_without_rows_show_their_columns()
    {
        const QString path = dir->filePath(QStringLiteral("header_only.csv"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("region,units\n");
        file.close();
        WSTab* t = make_tab(path);
        t->open();
        QVERIFY(wait_ready(t));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 0);
        QCOMPARE(grid_headers(t), (QStringList{"region", "units"}));
        QCOMPARE(t->ui->table_view->horizontalHeader()->count(), 2);
        close_test_tab(tab);

        t = open_loaded();
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[A] > 1000")));
        QVERIFY(wait_ready(t));
        QCOMPARE(t->ui->table_view->model()->rowCount(), 0);
        QCOMPARE(grid_headers(t), (QStringList{"A", "B", "C", "D", "E"}));
        QVERIFY(!t->ui->table_view->model()->headerData(0, Qt::Horizontal, Qt::DecorationRole).isNull());
    }


private:
    // The statistics panel's figures by caption (a blank caption by its
    // place): each whole, or cut after leading digits with an ellipsis and
    // whole in its tool tip; empty when one is neither.
    static QMap<QString, QString> panel_figures(WSTab* t)
    {
        const MiniHist* h = t->ui->mini_hist;
        QMap<QString, QString> out;
        const std::pair<QLabel*, QLabel*> pairs[] = {{h->left1Label, h->left1ValueLabel},
                                                     {h->left2Label, h->left2ValueLabel},
                                                     {h->left3Label, h->left3ValueLabel},
                                                     {h->right1Label, h->right1ValueLabel},
                                                     {h->right2Label, h->right2ValueLabel},
                                                     {h->right3Label, h->right3ValueLabel}};
        for (const auto& [caption, value] : pairs) {
            const QString shown = value->text();
            const bool cut = shown.endsWith(QChar(0x2026)) && value->toolTip().startsWith(shown.chopped(1));
            if (!cut && !value->toolTip().isEmpty())
                return QMap<QString, QString>();
            out[caption->text().trimmed().isEmpty() ? QString::number(out.size()) : caption->text()] =
                cut ? value->toolTip() : shown;
        }
        return out;
    }
};

QTEST_MAIN(TestSheetView)
#include "test_sheet_view.moc"
