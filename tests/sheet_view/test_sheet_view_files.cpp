// The worksheet tab's files: saving, exports, activity logs, worksheet files
// and their steps, code export.
#include "SheetViewFixture.h"
#include "lumivorex/sheet_view_ui/PyStepRunStatus.h"
#include "TempHome.h"

#include "lumivorex/settings_file/AppConf.h"

#include <QSqlQuery>
#include <QUuid>

class TestSheetViewFiles : public SheetViewFixture {
    Q_OBJECT

    // A data export to the local file `path`, as the save dialog's OK hands
    // it over.
    static SaveDialogChoice data_export_to(const QString& path)
    {
        SaveDialogChoice choice;
        choice.save_mode = false;
        choice.output_conn_conf = std::make_shared<LocalFileConnConf>(path);
        return choice;
    }
    // A loaded worksheet tab on `conn_conf`, shown; null when it did not load.
    WSTab* open_tab_on(const ConnConfPtr& conn_conf)
    {
        tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(), conn_conf);
        bench->show_tab_page(*tab, QStringLiteral("sales"));
        tab->open();
        return wait_ready(tab.get()) ? tab.get() : nullptr;
    }

private slots:
    void initTestCase() { init_test_case(); }
    void init() { init_case(); }
    void cleanup() { cleanup_case(); }

    void activity_log_saved_as_text_or_markdown_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<bool>("markdown");
        QTest::newRow("md") << "log.md" << true;
        QTest::newRow("txt") << "log.txt" << false;
        QTest::newRow("no suffix") << "log" << false;
        QTest::newRow("capital MD") << "log.MD" << false;
        QTest::newRow("dot file") << ".md" << false;
    }
    void activity_log_saved_as_text_or_markdown()
    {
        QFETCH(QString, file_name);
        QFETCH(bool, markdown);
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->wsm->add_log(QStringLiteral("Ünïcode note"));
        const QString path = dir->filePath(file_name);
        QFile old(path);
        old.open(QIODevice::WriteOnly);
        old.write("old content that is longer than nothing");
        old.close();
        seam->answer_dialog(path);
        QVERIFY(t->_save_activity_log());
        QCOMPARE(seam->dialogs.front().filter, QStringLiteral("Text File (*.txt);;Markdown (*.md)"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QCOMPARE(text, t->wsm->ws()->get_activity_text(markdown));
        QVERIFY(text.contains(QStringLiteral("Ünïcode note")));
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("Saved activity log to ") + path);
        seam->answer_dialog(QVariant());
        QVERIFY(!t->_save_activity_log());
    }

    // The "Logs" action shows the log read-only; OK closes it, Save goes on
    // to the file dialog and writes the file.
    void activity_log_action_shows_and_saves_the_log_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("written");
        QTest::newRow("ok") << int(QDialogButtonBox::Ok) << false;
        QTest::newRow("save") << int(QDialogButtonBox::Save) << true;
        QTest::newRow("close") << int(QDialogButtonBox::NoButton) << false;
    }
    void activity_log_action_shows_and_saves_the_log()
    {
        QFETCH(int, button);
        QFETCH(bool, written);
        WSTab* t = open_loaded();
        QVERIFY(t);
        t->wsm->add_log(QStringLiteral("a line of the log"));
        const QString path = dir->filePath(QStringLiteral("activity.md"));
        QFile::remove(path);
        seam->answer_dialog(path);
        QString shown, title;
        QTimer::singleShot(0, [&]() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            title = dialog->windowTitle();
            if (auto* text = dialog->findChild<QTextEdit*>(QStringLiteral("activityLogsTextEdit")))
                shown = text->toPlainText();
            auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            if (button == QDialogButtonBox::NoButton || !box)
                dialog->reject();
            else
                box->button(QDialogButtonBox::StandardButton(button))->click();
        });
        TabAction* action = t->_find_action(QStringLiteral("activity_log"));
        QVERIFY(action);
        QCOMPARE(action->popup_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+L")));
        action->toolbar_action->trigger();
        QCOMPARE(title, QStringLiteral("Activity Log"));
        QCOMPARE(shown, t->wsm->ws()->get_activity_text(false));
        QVERIFY(shown.contains(QStringLiteral("a line of the log")));
        QCOMPARE(QFile::exists(path), written);
        QCOMPARE(seam->dialogs.size(), written ? 1 : 0);
        if (written) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(file.readAll()), t->wsm->ws()->get_activity_text(true));
        }
    }

    void save_and_export()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        QTabWidget* holder = bench->win->tab_holder;
        QVERIFY(!t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales"));
        t->_run_step(filter_step(QStringLiteral("col[A] > 15")));
        QVERIFY(wait_ready(t));
        // Unsaved steps show on the tab's name.
        QVERIFY(t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales*"));
        QCOMPARE(t->tab_name(), QStringLiteral("sales"));

        // A worksheet file that cannot be written keeps the mark.
        QFile blocker(dir->filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SaveDialogChoice bad_choice;
        bad_choice.output_conn_conf = std::make_shared<LocalFileConnConf>(
            dir->filePath(QStringLiteral("blocker/sheet.ws")), QStringLiteral("ALL"), 20);
        t->_on_save_dialog_ok(bad_choice);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Error);
        QVERIFY(t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales*"));

        SaveDialogChoice none;
        none.output_conn_conf = nullptr;
        t->_on_save_dialog_ok(none);
        QCOMPARE(box_texts().last(), QStringLiteral("Error | An error occurred:\n\nPlease select destination to save"));

        // A worksheet file.
        SaveDialogChoice ws_choice;
        ws_choice.output_conn_conf =
            std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("sheet.ws")), QStringLiteral("ALL"), 20);
        t->_on_save_dialog_ok(ws_choice);
        QVERIFY(QFile::exists(dir->filePath(QStringLiteral("sheet.ws"))));
        QCOMPARE(t->state, TabState::READY);
        // Saved: the mark goes.
        QVERIFY(!t->changed);
        QCOMPARE(holder->tabText(0), QStringLiteral("sales"));

        // A worksheet file only goes to a local file.
        SaveDialogChoice node_choice;
        node_choice.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/a.ws"));
        seam->boxes.clear();
        t->_on_save_dialog_ok(node_choice);
        QCOMPARE(seam->boxes.size(), 1);
        QVERIFY(seam->boxes.front().text.contains(QStringLiteral("local file")));

        // Data export with an upper-case suffix, recorded as the export step.
        SaveDialogChoice export_choice;
        export_choice.save_mode = false;
        export_choice.output_conn_conf =
            std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("DATA.CSV")), QStringLiteral("ALL"), 100);
        seam->boxes.clear();
        t->_on_save_dialog_ok(export_choice);
        QCOMPARE(t->state, TabState::PROCESSING);
        // A second export while the first runs is refused, naming the first;
        // the status line names it too.
        t->_on_save_dialog_ok(export_choice);
        QCOMPARE(box_texts(), (QStringList{"Busy | An error occurred:\n\nWorksheet is busy..\n\nData export to "
                                           "DATA.CSV is running."}));
        t->_show_work_under_way();
        QVERIFY2(bench->win->statusbar->currentMessage().startsWith(QStringLiteral("Data export to DATA.CSV is running")),
                 qPrintable(bench->win->statusbar->currentMessage()));
        QVERIFY(wait_ready(t));
        QTRY_COMPARE(seam->boxes.size(), 2);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Success);
        QVERIFY(seam->boxes.last().text.contains(QStringLiteral("Data export completed")));
        QVERIFY(t->wsm->ws()->export_data_step());
        QFile exported(dir->filePath(QStringLiteral("DATA.CSV")));
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(exported.readAll()).count(QLatin1Char('\n')), 6);
        // A data export neither sets nor clears the mark; the next step sets it.
        QVERIFY(!t->changed);
        t->_run_step(sort_step({QStringLiteral("A")}));
        QVERIFY(wait_ready(t));
        QCOMPARE(holder->tabText(0), QStringLiteral("sales*"));
    }

    // A typed "~" is the home folder; an export into a folder that does not
    // exist says why in its box's text, not only behind its details.
    void export_to_a_typed_home_path()
    {
        TempHome home;
        QVERIFY(QDir(home.dir.path()).mkdir(QStringLiteral("out")));
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        SaveDialogChoice choice = data_export_to(QStringLiteral("~/out/x.csv"));
        seam->boxes.clear();
        t->_on_save_dialog_ok(choice);
        QVERIFY(wait_ready(t));
        QTRY_COMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Success);
        QFile exported(home.dir.filePath(QStringLiteral("out/x.csv")));
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(exported.readAll()).count(QLatin1Char('\n')), 21);
        QVERIFY(!QFileInfo::exists(QDir::current().filePath(QStringLiteral("~"))));

        choice.output_conn_conf = std::make_shared<LocalFileConnConf>(QStringLiteral("~/nowhere/x.csv"));
        seam->boxes.clear();
        t->_on_save_dialog_ok(choice);
        QVERIFY(wait_ready(t));
        QTRY_COMPARE(seam->boxes.size(), 1);
        const NoticeRecord box = seam->boxes.last();
        QCOMPARE(box.kind, NoticeKind::Error);
        const QString missing = QDir::toNativeSeparators(home.dir.filePath(QStringLiteral("nowhere/x.csv")));
        QVERIFY2(box.text.contains(missing) && box.text.contains(QStringLiteral("No such file or directory")),
                 qPrintable(box.text));
        QVERIFY(!QFileInfo::exists(home.dir.filePath(QStringLiteral("nowhere"))));
    }

    // A data export written here shows a Stop; stopped, it leaves no file
    // and no error box, and says so on the status line.
    void export_can_be_stopped()
    {
        const QString path = write_csv(QStringLiteral("big.csv"), 400000);
        WSTab* t = open_tab_on(std::make_shared<LocalFileConnConf>(path));
        QVERIFY(t);
        const QString out = dir->filePath(QStringLiteral("stopped.csv"));
        const SaveDialogChoice choice = data_export_to(out);
        seam->boxes.clear();
        t->_on_save_dialog_ok(choice);
        PyStepRunStatus* strip = t->py_step_run_status();
        QVERIFY(strip && strip->running());
        QVERIFY(strip->stop_button->isVisible());
        // An export runs no Python: the strip names the export alone.
        QVERIFY2(strip->label->text().contains(QStringLiteral("stopped.csv")) &&
                     !strip->label->text().contains(QStringLiteral("Python")),
                 qPrintable(strip->label->text()));
        strip->stop_button->click();
        QVERIFY(wait_ready(t));
        QVERIFY(!strip->running());
        QVERIFY(!QFileInfo::exists(out));
        QVERIFY(seam->boxes.isEmpty());
        QVERIFY2(bench->win->statusbar->currentMessage().contains(QStringLiteral("stopped")),
                 qPrintable(bench->win->statusbar->currentMessage()));

        // Not stopped, the same export writes every row.
        t->_on_save_dialog_ok(choice);
        QVERIFY(wait_ready(t));
        QTRY_COMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Success);
        QFile exported(out);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(exported.readAll()).count(QLatin1Char('\n')), 400001);
    }

    // A worksheet loaded as the top rows of a larger file exports and copies
    // that sample; the success box and the copy's status give the rows
    // written and the source's row count. A whole load has no sample to tell.
    void export_and_copy_of_a_sample_give_the_counts()
    {
        const QString path = write_csv(QStringLiteral("big.csv"), 1000);
        WSTab* t = open_tab_on(std::make_shared<LocalFileConnConf>(path, QStringLiteral("TOP"), 100));
        QVERIFY(t);
        QCOMPARE(t->wsm->ws()->df()->row_count(), int64_t(100));
        // E = 10 * row: 50 of the sample's rows, 500 of the file's.
        t->_run_step(filter_step(QStringLiteral("col[E] < 500")));
        QVERIFY(wait_ready(t));

        const QString out = dir->filePath(QStringLiteral("out.csv"));
        const SaveDialogChoice choice = data_export_to(out);
        seam->boxes.clear();
        t->_on_save_dialog_ok(choice);
        QVERIFY(wait_ready(t));
        QTRY_COMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes.last().kind, NoticeKind::Success);
        QFile exported(out);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(exported.readAll()).count(QLatin1Char('\n')), 51);
        const QString text = seam->boxes.last().text;
        QVERIFY2(text.contains(QStringLiteral("50 ")) && text.contains(QStringLiteral("100 "))
                     && text.contains(QStringLiteral("1000 ")),
                 qPrintable(text));
        // Without a node the advice is the way that works here: loading the
        // source whole, not applying the steps on a node.
        QVERIFY2(text.contains(QStringLiteral("All")) && !text.contains(QStringLiteral("Apply Steps")), qPrintable(text));

        t->copy();
        QCOMPARE(QApplication::clipboard()->text().count(QLatin1Char('\n')), 51);
        const QString status = bench->win->statusbar->currentMessage();
        QVERIFY2(status.startsWith(QStringLiteral("50 rows")) && status.contains(QStringLiteral("1000 "))
                     && status.contains(QStringLiteral("All")) && !status.contains(QStringLiteral("Apply Steps")),
                 qPrintable(status));
        // A status line: short enough for a 1024-pixel window.
        QVERIFY2(QFontMetrics(bench->win->statusbar->font()).horizontalAdvance(status) < 900, qPrintable(status));

        // The whole file loaded: nothing of a sample.
        close_test_tab(tab);
        WSTab* whole = open_loaded(30);
        QVERIFY(whole);
        QVERIFY(worksheet_sample_note(whole->wsm->ws(), false).isEmpty());
        whole->copy();
        QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("30 rows copied to the clipboard"));
    }

    // Above the rows a worksheet file is advised to carry, a data export
    // still writes every row; only the worksheet file keeps the top rows.
    void save_writes_every_row_of_an_export_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<int>("rows_written");
        const int above = AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE + 1;
        QTest::newRow("export csv") << "export_data" << "all.csv" << above;
        QTest::newRow("save as csv") << "save" << "all.csv" << above;
        QTest::newRow("worksheet file") << "save" << "sheet.ws" << int(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE);
    }
    void save_writes_every_row_of_an_export()
    {
        QFETCH(QString, mode);
        QFETCH(QString, file_name);
        QFETCH(int, rows_written);
        WSTab* t = open_loaded(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE + 1);
        QVERIFY(t);
        const QString path = dir->filePath(file_name);
        seam->answer_dialog(path);
        SaveDialogScript{}.arm();
        t->save(mode);
        QVERIFY(wait_ready(t));
        QVERIFY(wait_all_jobs());
        for (const NoticeRecord& r : seam->boxes)
            QVERIFY2(r.kind != NoticeKind::Error, qPrintable(r.text));
        int64_t rows = -1;
        if (file_name.endsWith(QLatin1String(".ws"))) {
            const WsFileData read = WsFile::read(path);
            QVERIFY(read.df);
            rows = read.df->row_count();
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            rows = file.readAll().count('\n') - 1;
        }
        QCOMPARE(rows, int64_t(rows_written));
    }

    // A worksheet file that stores a database query runs it only once its
    // owner has seen its connection and exact text and said Yes; the
    // approval is kept by the text's hash, so the same query opens unasked
    // next time and a query changed by one character is asked about again.
    void stored_query_runs_once_seen_and_approved()
    {
        const QString db_path = dir->filePath(QStringLiteral("shop.db"));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stored_query"));
            db.setDatabaseName(db_path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE t AS SELECT 1 AS id UNION ALL SELECT 2 UNION ALL SELECT 3")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stored_query"));
        // A text of this run only: approvals of earlier runs do not count.
        const QString run = QUuid::createUuid().toString(QUuid::Id128);
        const QString sql = QStringLiteral("SELECT id FROM t -- %1").arg(run);
        auto write_ws = [&](const QString& name, const QString& query, const DataFramePtr& held = nullptr) {
            WsFileData data;
            data.df = held;
            data.original_df = held;
            data.step_list = {std::make_shared<Step>(
                StepType::LOAD, StepParams{{StepParam::CONN_CONF,
                                            StepValue(ConnConfClass::of(LVXConn::SQLITE)(false, query, {{"db_path", db_path}}))}})};
            const QString path = dir->filePath(name);
            WsFile::write(path, data);
            return path;
        };
        const QString file = write_ws(QStringLiteral("stored.ws"), sql);
        struct Opened {
            QStringList asked;   // the texts of the "Run steps from a file?" questions
            QList<NoticeRecord> offers; // the "Load data from its original source?" questions
            int64_t rows = -1;
        };
        int next_id = 10;
        // Opens `path` in a worksheet tab; `answers` go to its questions in turn.
        auto open_ws = [&](const QString& path, const QList<QMessageBox::StandardButton>& answers) {
            Opened out;
            const int before = seam->boxes.size();
            for (QMessageBox::StandardButton a : answers)
                seam->answer(a);
            WSTab* t = make_tab(path, next_id++);
            t->open();
            if (!wait_ready(t) || !wait_all_jobs())
                return out;
            for (int i = before; i < seam->boxes.size(); ++i)
                if (seam->boxes[i].title == QStringLiteral("Run steps from a file?"))
                    out.asked << seam->boxes[i].text;
                else if (seam->boxes[i].title == QStringLiteral("Load data from its original source?"))
                    out.offers << seam->boxes[i];
            out.rows = t->wsm->ws()->df() ? t->wsm->ws()->df()->row_count() : -1;
            close_test_tab(tab);
            wait_all_jobs();
            return out;
        };

        // A file that holds its data opens without reading; its offer to read
        // the source again shows the unseen query, and No is the default.
        const DataFramePtr held = FileReader::read_csv_text(QStringLiteral("id\n7\n")).df;
        QVERIFY(held);
        const Opened offered = open_ws(write_ws(QStringLiteral("held.ws"), sql, held), {QMessageBox::No});
        QCOMPARE(offered.asked, QStringList());
        QCOMPARE(offered.rows, int64_t(1));
        QCOMPARE(offered.offers.size(), 1);
        QVERIFY2(offered.offers[0].text.contains(QStringLiteral("Query: ") + sql), qPrintable(offered.offers[0].text));
        QCOMPARE(offered.offers[0].default_button, QMessageBox::No);

        // Declined: asked with the exact query, nothing read, nothing kept.
        const Opened declined = open_ws(file, {QMessageBox::No});
        QCOMPARE(declined.asked.size(), 1);
        QVERIFY2(declined.asked[0].contains(QStringLiteral("Query: ") + sql), qPrintable(declined.asked[0]));
        QVERIFY2(declined.asked[0].contains(db_path), qPrintable(declined.asked[0]));
        QCOMPARE(declined.rows, int64_t(0));
        QVERIFY(!settings_file().stored_query_approved(
            ConnConfClass::of(LVXConn::SQLITE)(false, sql, {{"db_path", db_path}})->review_text()));
        // Approved: asked once more, read; the re-load offer is declined.
        const Opened approved = open_ws(file, {QMessageBox::Yes, QMessageBox::No});
        QCOMPARE(approved.asked.size(), 1);
        QCOMPARE(approved.rows, int64_t(3));
        // The same connection and text again: read without a question.
        const Opened again = open_ws(file, {QMessageBox::No});
        QCOMPARE(again.asked, QStringList());
        QCOMPARE(again.rows, int64_t(3));
        // The offer of the approved query asks as for any source (Yes first).
        const Opened reoffered = open_ws(dir->filePath(QStringLiteral("held.ws")), {QMessageBox::No});
        QCOMPARE(reoffered.offers.size(), 1);
        QCOMPARE(reoffered.offers[0].default_button, QMessageBox::Yes);
        QVERIFY(!reoffered.offers[0].text.contains(QStringLiteral("which would run")));
        // One character more is another query: asked, and declined.
        const Opened changed = open_ws(write_ws(QStringLiteral("changed.ws"), sql + QLatin1Char(' ')), {QMessageBox::No});
        QCOMPARE(changed.asked.size(), 1);
        QCOMPARE(changed.rows, int64_t(0));
    }

    // Save through the dialog to ".ws", close the tab, open the file: the
    // same frame and the same steps.
    void save_dialog_worksheet_file_round_trip()
    {
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        t->_run_step_list({filter_step(QStringLiteral("col[A] > 5")), sort_step({"B"}, false)});
        QVERIFY(wait_ready(t));
        const DataFramePtr before = t->wsm->ws()->df();
        const QString first_b_shown = cell(t, 0, 1);
        QStringList steps_before;
        for (const StepPtr& s : t->wsm->ws()->step_list())
            steps_before << s->get_friendly_name();
        const QString path = dir->filePath(QStringLiteral("round.ws"));
        seam->answer_dialog(path);
        SaveDialogScript script;
        script.arm();
        t->save(QStringLiteral("save"));
        QVERIFY(*script.ran);
        QVERIFY2(QFile::exists(path), qPrintable(box_texts().join('\n')));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!t->save_dlg); // the dialog is gone once its run has ended
        close_test_tab(tab);
        QVERIFY(wait_all_jobs());

        WSTab* reopened = make_tab(path, 5);
        reopened->open();
        QVERIFY(wait_ready(reopened));
        QVERIFY(wait_all_jobs());
        const DataFramePtr after = reopened->wsm->ws()->df();
        QVERIFY(after);
        QCOMPARE(after->columns(), before->columns());
        QCOMPARE(after->row_count(), before->row_count());
        QCOMPARE(after->row_count(), int64_t(15));
        QCOMPARE(after->cell_text(0, 1), QStringLiteral("7.0")); // sorted by B, descending
        QCOMPARE(after->cell_text(14, 0), before->cell_text(14, 0));
        QCOMPARE(cell(reopened, 0, 1), first_b_shown);
        QStringList steps_after;
        for (const StepPtr& s : reopened->wsm->ws()->step_list())
            steps_after << s->get_friendly_name();
        QCOMPARE(steps_after.mid(1), steps_before.mid(1)); // the load step names the file read
        QCOMPARE(steps_after.size(), 3);
    }

    // Export through the dialog, then read the file back with Debian's
    // pandas: the filtered rows, in order, with their values.
    void save_dialog_export_read_back_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("reader");
        QTest::newRow("csv") << "out.csv" << "pd.read_csv(sys.argv[1])";
        QTest::newRow("json") << "out.json" << "pd.read_json(sys.argv[1], orient='records')";
        QTest::newRow("excel") << "out.xlsx" << "pd.read_excel(sys.argv[1], engine='openpyxl')";
        QTest::newRow("parquet") << "out.parquet" << "pd.read_parquet(sys.argv[1])";
    }
    void save_dialog_export_read_back()
    {
        QFETCH(QString, file_name);
        QFETCH(QString, reader);
        QVERIFY(oracle::available());
        WSTab* t = open_loaded(20);
        QVERIFY(t);
        t->_run_step(filter_step(QStringLiteral("col[A] > 15")));
        QVERIFY(wait_ready(t));
        const QString path = dir->filePath(file_name);
        seam->answer_dialog(path);
        SaveDialogScript script;
        script.operation = SaveMode::EXPORT_DATA;
        script.arm();
        t->save(QStringLiteral("save"));
        QVERIFY(*script.ran);
        QVERIFY(wait_ready(t));
        QVERIFY(wait_all_jobs());
        QVERIFY2(!seam->boxes.isEmpty() && seam->boxes.last().kind == NoticeKind::Success,
                 qPrintable(box_texts().join('\n')));
        QVERIFY(seam->boxes.last().text.contains(QStringLiteral("Data export completed")));
        QVERIFY2(seam->boxes.last().text.contains(file_name), qPrintable(seam->boxes.last().text));
        QVERIFY(QFile::exists(path));

        QString expr = reader;
        if (file_name.endsWith(QLatin1String(".xlsx"))) {
            // A spreadsheet program, where one is installed, converts it
            // to CSV; otherwise openpyxl reads it.
            const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
            const QString ssconvert = QStandardPaths::findExecutable(QStringLiteral("ssconvert"));
            const QString csv = dir->filePath(QStringLiteral("out-converted.csv"));
            if (!ssconvert.isEmpty())
                QCOMPARE(QProcess::execute(ssconvert, {path, csv}), 0);
            else if (!soffice.isEmpty())
                QCOMPARE(QProcess::execute(soffice, {QStringLiteral("--headless"), QStringLiteral("--convert-to"),
                                                     QStringLiteral("csv"), QStringLiteral("--outdir"),
                                                     dir->filePath(QStringLiteral("conv")), path}),
                         0);
            if (!ssconvert.isEmpty())
                expr = QStringLiteral("pd.read_csv('%1')").arg(csv);
            else if (!soffice.isEmpty())
                expr = QStringLiteral("pd.read_csv('%1')").arg(dir->filePath(QStringLiteral("conv/out.csv")));
        }
        QJsonObject got = oracle::frame(expr, {path});
        if (got.isEmpty() && file_name.endsWith(QLatin1String(".parquet"))) {
            // Debian's pandas has no parquet engine: the engine's own reader
            // reads the file instead.
            const ReadResult read = FileReader::read(path);
            QVERIFY2(read.df, qPrintable(read.op_result.msg));
            QCOMPARE(read.df->columns(), QStringList({"A", "B", "C", "D", "E"}));
            QCOMPARE(read.df->row_count(), int64_t(5));
            return;
        }
        QVERIFY(!got.isEmpty());
        QCOMPARE(got.value("columns").toArray(), QJsonArray({"A", "B", "C", "D", "E"}));
        QCOMPARE(got.value("shape").toArray(), QJsonArray({5, 5}));
        const QJsonArray cells = got.value("cells").toArray();
        QCOMPARE(cells.at(0).toArray().at(0).toString(), QStringLiteral("20"));
        QCOMPARE(cells.at(4).toArray().at(0).toString(), QStringLiteral("16"));
        QCOMPARE(cells.at(4).toArray().at(1).toString(), QStringLiteral("2.0"));
        QCOMPARE(cells.at(4).toArray().at(2).toString(), QStringLiteral("t1"));
    }

    void worksheet_file_steps_run_only_when_confirmed_data()
    {
        QTest::addColumn<bool>("agreed");
        QTest::newRow("declined") << false;
        QTest::newRow("agreed") << true;
    }
    void worksheet_file_steps_run_only_when_confirmed()
    {
        QFETCH(bool, agreed);
        // A worksheet file without data whose steps rename a column, save
        // over a file of the user's and run custom code.
        const QString csv = write_csv(QStringLiteral("src.csv"));
        const QString important = dir->filePath(QStringLiteral("important.csv"));
        {
            QFile f(important);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me\n");
        }
        WsFileData data;
        data.step_list = {
            std::make_shared<Step>(StepType::LOAD,
                                   StepParams{{StepParam::CONN_CONF, StepValue(std::make_shared<LocalFileConnConf>(csv))}}),
            rename_step(QStringLiteral("A"), QStringLiteral("Z")),
            std::make_shared<Step>(StepType::SAVE, StepParams{{StepParam::CONN_CONF,
                                                               StepValue(std::make_shared<LocalFileConnConf>(important))}}),
            std::make_shared<Step>(StepType::RUN_CODE,
                                   StepParams{{StepParam::CODE_BLOCK, StepValue(QStringLiteral(
                                                                          "def f(df):\n    return df.head(2)\n"))}}),
        };
        const QString path = dir->filePath(QStringLiteral("coded.ws"));
        WsFile::write(path, data);

        WSTab* t = make_tab(path);
        seam->answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        QVERIFY(t->open());
        QVERIFY(wait_ready(t, 60000));
        QCOMPARE(seam->boxes.size(), 1);
        const NoticeRecord& q = seam->boxes.front();
        QCOMPARE(q.kind, NoticeKind::Question);
        QCOMPARE(q.default_button, QMessageBox::No);
        // The question shows where the file would write and the code it runs.
        QVERIFY2(q.text.contains(important), qPrintable(q.text));
        QVERIFY2(q.text.contains(QStringLiteral("Custom code: f()")), qPrintable(q.text));
        QVERIFY(q.detailed_text.contains(QStringLiteral("return df.head(2)")));

        QFile target(important);
        QVERIFY(target.open(QIODevice::ReadOnly));
        const QByteArray written = target.readAll();
        QStringList step_names;
        for (const StepPtr& s : t->wsm->ws()->step_list())
            step_names << s->get_friendly_name();
        if (agreed) {
            QVERIFY2(written.startsWith("Z,B,C,D,E\n"), written.constData());
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(2));
            QCOMPARE(step_names.size(), 3); // the save is the export step, not a recorded one
        } else {
            // Opened without them: nothing written, no code run.
            QCOMPARE(written, QByteArray("keep me\n"));
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(20));
            QCOMPARE(grid_headers(t).first(), QStringLiteral("Z"));
            QCOMPARE(step_names.size(), 2);
        }
    }

    void worksheet_file_database_query_runs_only_when_agreed_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("agreed");
        QTest::addColumn<qint64>("loaded"); // rows in the worksheet; -1: the read fails
        QTest::newRow("declined") << "DELETE FROM t RETURNING *" << false << qint64(0);
        QTest::newRow("agreed, a read") << "SELECT id FROM t" << true << qint64(3);
        QTest::newRow("agreed, a write") << "DELETE FROM t RETURNING *" << true << qint64(-1);
    }
    // A worksheet file whose load step queries a database: the query is shown
    // and runs only once agreed to, and then only reads.
    void worksheet_file_database_query_runs_only_when_agreed()
    {
        QFETCH(QString, sql);
        QFETCH(bool, agreed);
        QFETCH(qint64, loaded);
        const QString db_path = dir->filePath(QStringLiteral("victim.db"));
        const auto table_rows = [&db_path](const QString& statement) {
            int n = -1;
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("victim"));
                db.setDatabaseName(db_path);
                if (db.open()) {
                    QSqlQuery q(db);
                    if (!statement.isEmpty())
                        q.exec(statement);
                    q.exec(QStringLiteral("SELECT count(*) FROM t"));
                    n = q.next() ? q.value(0).toInt() : -1;
                    db.close();
                }
            }
            QSqlDatabase::removeDatabase(QStringLiteral("victim"));
            return n;
        };
        QCOMPARE(table_rows(QStringLiteral("CREATE TABLE t AS SELECT 1 AS id UNION ALL SELECT 2 UNION ALL SELECT 3")), 3);
        WsFileData data;
        data.step_list = {std::make_shared<Step>(
            StepType::LOAD,
            StepParams{{StepParam::CONN_CONF,
                        StepValue(ConnConfClass::of(LVXConn::SQLITE)(false, sql, {{"db_path", db_path}}))}})};
        const QString path = dir->filePath(QStringLiteral("query.ws"));
        WsFile::write(path, data);

        WSTab* t = make_tab(path);
        seam->answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        seam->answer(QMessageBox::No); // the offer to reload from the database, when made
        t->open();
        QVERIFY(wait_ready(t, 60000));
        // The question came first and shows the database and the query.
        QVERIFY2(!seam->boxes.isEmpty(), "no question");
        const NoticeRecord& q = seam->boxes.front();
        QCOMPARE(q.kind, NoticeKind::Question);
        QCOMPARE(q.default_button, QMessageBox::No);
        QVERIFY2(q.text.contains(QStringLiteral("Load: SQLite")), qPrintable(q.text));
        QVERIFY2(q.detailed_text.contains(db_path), qPrintable(q.detailed_text));
        QVERIFY2(q.detailed_text.contains(sql), qPrintable(q.detailed_text));
        QCOMPARE(table_rows(QString()), 3);
        // A declined read is not offered again (Yes, the offer's default,
        // would run it); after an agreed one the offer stands.
        const QStringList boxes = box_texts();
        QCOMPARE(boxes.filter(QStringLiteral("Load data from its original source?")).size(), agreed ? 1 : 0);
        if (loaded >= 0) {
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(loaded));
        } else { // the write is refused: the worksheet opens with its steps only, and says why
            QCOMPARE(t->wsm->ws()->row_count(), int64_t(0));
            const QString status = bench->win->statusbar->currentMessage();
            QVERIFY2(status.contains(QStringLiteral("could not be read")) && status.contains(QStringLiteral("readonly")),
                     qPrintable(status));
        }
    }

    void worksheet_file_without_actions_opens_without_question()
    {
        const QString csv = write_csv(QStringLiteral("src.csv"));
        // A worksheet file without code opens without a question.
        SaveDialogChoice plain;
        WSTab* src = nullptr;
        {
            auto other = Tab::create<WSTab>(6, QStringLiteral("src"), bench->state.get(),
                                            std::make_shared<LocalFileConnConf>(csv));
            src = other.get();
            src->open();
            QVERIFY(wait_ready(src));
            plain.output_conn_conf = std::make_shared<LocalFileConnConf>(dir->filePath(QStringLiteral("plain.ws")),
                                                                         QStringLiteral("ALL"), 20);
            src->_on_save_dialog_ok(plain);
            src->delete_();
        }
        seam->boxes.clear();
        auto reopened = Tab::create<WSTab>(7, QStringLiteral("plain"), bench->state.get(), plain.output_conn_conf);
        reopened->open();
        QVERIFY(wait_ready(reopened.get()));
        QVERIFY(seam->boxes.isEmpty());
        QCOMPARE(reopened->wsm->ws()->row_count(), int64_t(20));
        reopened->delete_();
    }

    // The Export action without a cloud node says so before its dialog: the
    // question offers a node, declining it opens no dialog and starts no job,
    // and the tab stays ready.
    void code_export_command_without_node()
    {
        WSTab* t = open_loaded();
        QVERIFY(t);
        TabAction* action = t->_find_action(QStringLiteral("export_code"));
        QVERIFY(action);
        QCOMPARE(action->toolbar_action->text(), QStringLiteral("Export"));
        QCOMPARE(action->toolbar_action->toolTip(), QStringLiteral("Export to Python code to run on another system"));
        bool dialog_shown = false;
        QTimer::singleShot(0, [&]() {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialog_shown = true;
                dialog->reject();
            }
        });
        seam->answer(QMessageBox::No);
        action->toolbar_action->trigger();
        QCoreApplication::processEvents();
        QVERIFY(!dialog_shown);
        QCOMPARE(box_texts().size(), 1);
        QCOMPARE(seam->boxes.front().title, QStringLiteral("Cloud node needed"));
        QVERIFY(!t->export_code_thread);
        QCOMPARE(t->state, TabState::READY);
    }

    void code_export_flow_data()
    {
        QTest::addColumn<QStringList>("sheets"); // "uuid:name:exported:join,join"
        QTest::addColumn<QString>("with_uuids");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("flow");
        QTest::newRow("two joined") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:", "uc:nc:1:"} << "[ub, uc] >> ua"
                                    << QStringList{"nb", "nc", "na"} << "[nb, nc] >> na";
        QTest::newRow("no data export") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:", "uc:nc:0:"} << "ub >> ua"
                                        << QStringList{"nb", "na"} << "nb >> na";
        QTest::newRow("closed tab") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:"} << "ub >> ua"
                                    << QStringList{"nb", "na"} << "nb >> na";
        QTest::newRow("chain") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:ud", "uc:nc:1:", "ud:nd:1:"}
                               << "[ud >> ub, uc] >> ua" << QStringList{"nd", "nb", "nc", "na"}
                               << "[nd >> nb, nc] >> na";
        QTest::newRow("nested") << QStringList{"ua:na:0:ub", "ub:nb:1:uc,ud", "uc:nc:1:", "ud:nd:1:"}
                                << "[[uc, ud] >> ub] >> ua" << QStringList{"nc", "nd", "nb", "na"}
                                << "[[nc, nd] >> nb] >> na";
        QTest::newRow("shared") << QStringList{"ua:na:0:ub,uc", "ub:nb:1:ud", "uc:nc:1:ud", "ud:nd:1:"}
                                << "[ud >> ub, ud >> uc] >> ua" << QStringList{"nd", "nb", "nc", "na"}
                                << "[nd >> nb, nd >> nc] >> na";
        QTest::newRow("twice") << QStringList{"ua:na:0:ub,ub", "ub:nb:1:"} << "[ub, ub] >> ua"
                               << QStringList{"nb", "na"} << "[nb, nb] >> na";
        QTest::newRow("alone") << QStringList{"ua:na:0:"} << "ua" << QStringList{"na"} << "na";
        // Tab names that make one code name: the later worksheet's gets a
        // number that no other worksheet's name is.
        QTest::newRow("one code name") << QStringList{"ua:Sales 1:0:ub,uc,ud", "ub:sales-1:1:", "uc:sales_1_2:1:", "ud:SALES.1:1:"}
                                       << "[ub, uc, ud] >> ua" << QStringList{"sales_1", "sales_1_2", "sales_1", "sales_1"}
                                       << "[sales_1, sales_1_2, sales_1_3] >> sales_1_4";
        QTest::newRow("cycle ends quietly") << QStringList{"ua:na:0:ub", "ub:nb:1:ua"} << "ub >> ua"
                                            << QStringList{"nb", "na"} << "nb >> na";
    }

    // The joined worksheets stand left of " >> " under their code names, in
    // the order of the join steps; each is listed once, before those joining it.
    void code_export_flow()
    {
        QFETCH(QStringList, sheets);
        QFETCH(QString, with_uuids);
        QFETCH(QStringList, listed);
        QFETCH(QString, flow);
        AppState::WorksheetManagerList all;
        for (const QString& d : sheets) {
            const QStringList f = d.split(':');
            all.push_back(dag_test::sheet(f[0], f[1], f[2] == "1", f[3].split(',', Qt::SkipEmptyParts)));
        }
        QCOMPARE(WSTab::_generate_dag_flow(all, "ua"), with_uuids);
        const auto details = WSTab::_get_final_dag_flow_details(all, with_uuids);
        QStringList names;
        for (const auto& m : details.first)
            names << m->get_code_friendly_ws_name();
        QCOMPARE(names, listed);
        QCOMPARE(details.second, flow);
    }

    // 500 nested joins complete; one more, or a cycle of exported
    // worksheets, is the depth error.
    void code_export_flow_depth()
    {
        auto chain = [](int length) {
            AppState::WorksheetManagerList all;
            for (int i = 0; i <= length; ++i)
                all.push_back(dag_test::sheet(QString("u%1").arg(i), QString("n%1").arg(i), i > 0,
                                              i < length ? QStringList{QString("u%1").arg(i + 1)} : QStringList{}));
            return all;
        };
        const QString flow = WSTab::_generate_dag_flow(chain(500), "u0");
        QVERIFY(flow.startsWith("u500 >> u499 >> "));
        QVERIFY(flow.endsWith(" >> u0"));
        try {
            WSTab::_generate_dag_flow(chain(501), "u0");
            QFAIL("no error at depth 501");
        } catch (const lumivorexcore::LVXException& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("Infinite loop detected. Did you join worksheets recursively?"));
        }
        const AppState::WorksheetManagerList cycle{dag_test::sheet("ua", "na", true, {"ub"}),
                                                   dag_test::sheet("ub", "nb", true, {"ua"})};
        QVERIFY_EXCEPTION_THROWN(WSTab::_generate_dag_flow(cycle, "ua"), lumivorexcore::LVXException);
    }

    void code_export_pages_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("pages"); // "path|simple" in request order
        QTest::newRow("two folders")
            << QStringList{"/home/ubuntu/x/a.py", "/home/ubuntu/x/b.ipynb", "/home/ubuntu/y/c.py"}
            << QStringList{"/home/ubuntu/y/c.py|1", "/home/ubuntu/x/b.ipynb|0"};
        // A folder whose name extends another's is a folder of its own.
        QTest::newRow("similar names") << QStringList{"/n/lib/a.py", "/n/lib2/b.py"}
                                       << QStringList{"/n/lib2/b.py|1", "/n/lib/a.py|1"};
        QTest::newRow("nested folder") << QStringList{"/n/lib/a.py", "/n/lib/sub/b.py"}
                                       << QStringList{"/n/lib/sub/b.py|1", "/n/lib/a.py|0"};
    }

    // One page per folder of generated files, the full interface when the
    // folder holds more than one.
    void code_export_pages()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, pages);
        QStringList got;
        for (const auto& p : WSTab::_exported_code_pages(files))
            got << p.first + (p.second ? "|1" : "|0");
        QCOMPARE(got, pages);
    }
};

QTEST_MAIN(TestSheetViewFiles)
#include "test_sheet_view_files.moc"
