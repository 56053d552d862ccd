// Starts the workbench as the entry program does, opens the files given on
// the command line, waits until every worksheet is ready, selects a column and
// saves a picture of the main window. Not a test: a tool for the README's
// screenshot. Usage: screenshot_main <out.png> <file>...
#include "lumivorex/launcher/AppStarter.h"
#include "lumivorex/launcher/LVXApplication.h"
#include "lumivorex/main_frame/MainWin.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/tab_deck/TabManager.h"

#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableView>
#include <QTest>

#include <iostream>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: screenshot_main <out.png> <file>...\n";
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The files to open are the arguments after the picture's name.
    std::vector<char*> args = {argv[0]};
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    int app_argc = int(args.size());
    LVXApplication app(app_argc, args.data());
    AppStarter::verify_create_folders();
    AppStarter starter(&app, app.open_file_event_list);
    starter.start_without_event_loop();
    MainWin* win = starter.main_window.get();
    // The offscreen screen is small; the picture shows the default size.
    win->resize(AppDef::MAIN_WIN_DEF_WIDTH * 3 / 4, AppDef::MAIN_WIN_DEF_HEIGHT * 3 / 4);

    QElapsedTimer clock;
    clock.start();
    WSTab* sheet = nullptr;
    while (clock.elapsed() < 20000) {
        QTest::qWait(100);
        sheet = win->tab_deck->get_current_sheet_view();
        if (sheet && sheet->state == TabState::READY)
            break;
    }
    if (!sheet || sheet->state != TabState::READY) {
        std::cerr << "no worksheet became ready\n";
        return 1;
    }
    if (auto* view = sheet->tab_widget->findChild<QTableView*>()) {
        const QPoint at(view->horizontalHeader()->sectionViewportPosition(5) + 5, 5);
        QTest::mouseClick(view->horizontalHeader()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    QTest::qWait(500);
    const bool saved = win->grab().save(out);
    win->run_shutdown_cleanup_tasks();
    return saved ? 0 : 1;
}
