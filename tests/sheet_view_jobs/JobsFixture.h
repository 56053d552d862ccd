#pragma once
// Helpers of the worksheet job tests: a main window with its state, a
// worksheet loaded from a CSV written by the test, and a wait for a job's
// finish handler.
#include "TestFiles.h"
#include "FakeMainWin.h"

#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace jobs_test {

inline const char* FIXTURE_CSV = "region,year,price,qty,name\n"
                                 "north,2021,10.5,1,ann\n"
                                 "south,2021,3.0,2,bob\n"
                                 "north,2022,7.25,3,cid\n"
                                 "south,2022,1.0,4,dan\n"
                                 "north,2021,2.5,5,eve\n";

inline lumivorexcore::ConnConfPtr csv_conf(const QString& path)
{
    return std::make_shared<lumivorexcore::LocalFileConnConf>(path);
}

// A worksheet manager holding the fixture's data.
inline std::shared_ptr<lumivorexcore::WorksheetManager> loaded_wsm(const QTemporaryDir& dir)
{
    auto wsm = std::make_shared<lumivorexcore::WorksheetManager>();
    const auto r = wsm->load(csv_conf(write_file(dir, "fixture.csv", FIXTURE_CSV)));
    if (!r.success)
        qFatal("fixture load failed: %s", qPrintable(r.msg));
    return wsm;
}

inline lumivorexcore::StepPtr rename_step(const QString& from, const QString& to)
{
    using namespace lumivorexcore;
    return std::make_shared<Step>(StepType::RENAME_COLUMN,
                                  StepParams{{StepParam::FROM_COLUMN_NAME, from}, {StepParam::TO_COLUMN_NAME, to}});
}

inline lumivorexcore::StepPtr sort_step(const QString& col, bool ascending)
{
    using namespace lumivorexcore;
    return std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{col}},
                                                             {StepParam::ASCENDING_LIST, std::vector<bool>{ascending}}});
}

inline lumivorexcore::StepPtr delete_step(const QStringList& cols)
{
    using namespace lumivorexcore;
    return std::make_shared<Step>(StepType::DELETE_COLUMNS, StepParams{{StepParam::COLUMN_LIST, cols}});
}

// Counts finish-handler calls, as a tab's handler would see them.
struct FinishCounter {
    int calls = 0;
    std::function<void()> handler()
    {
        return [this] { ++calls; };
    }
    // Waits for the handler (not merely the thread's end).
    bool wait(int count = 1, int timeout_ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (calls < count && t.elapsed() < timeout_ms)
            QTest::qWait(10);
        return calls >= count;
    }
};

} // namespace jobs_test
