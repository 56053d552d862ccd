// The workbench's entry program: the application object, the home folder
// with its sample data, the start-up sequence and, when the event loop has
// ended, the shut-down clean-up.
#include "lumivorex/browser_view/WebEngineSetup.h"
#include "lumivorex/launcher/AppStarter.h"
#include "lumivorex/launcher/LVXApplication.h"
#include "lumivorex/launcher/UncaughtExcHook.h"
#include "lumivorex/main_frame/MainWin.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    // The embedded web engine shares the GUI's OpenGL contexts; this must be
    // set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // As root the web engine starts only without its sandbox; without this
    // the first web page (Help) would end the workbench.
    web_engine_setup::prepare();
    LVXApplication app(argc, argv);
    int exit_code = 0;
    try {
        AppStarter::verify_create_folders();
        AppStarter starter(&app, app.open_file_event_list);
        starter.start();
        if (starter.main_window)
            starter.main_window->run_shutdown_cleanup_tasks();
    } catch (...) {
        // Failures before or after the event loop: shown like any other, then
        // the program ends with an error status.
        qt_exception_hook().exception_hook(std::current_exception());
        QCoreApplication::processEvents();
        exit_code = 1;
    }
    return exit_code;
}
