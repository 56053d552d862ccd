#include "lumivorex/common_widgets/DelayUITool.h"

#include "lumivorexcore/conf/CoreDef.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTime>

#include <cstdio>
#include <exception>

using namespace lumivorexcore;

void DelayUITool::delay_ui(double secs)
{
    try {
        // Whole milliseconds, truncated toward zero; the deadline is a time of
        // day and wraps at midnight.
        const double msecs = qBound(-86400000.0, secs * 1000, 86400000.0);
        const QTime die_time = QTime::currentTime().addMSecs(static_cast<int>(msecs));
        int passes = 0;
        while (QTime::currentTime() < die_time) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
            ++passes;
            if (passes > 30)
                break;
        }
    } catch (const std::exception& e) {
        if (CoreDef::DEBUG)
            std::fprintf(stderr, "Could not delay UI%s\n", e.what());
    } catch (...) {
        if (CoreDef::DEBUG)
            std::fprintf(stderr, "Could not delay UI\n");
    }
}
