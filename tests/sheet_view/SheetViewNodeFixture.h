#pragma once
// The fixture of the tests of a worksheet tab on a local test node: the
// node's home with its "data.csv" of 2,000 rows, tabs over it, and their end.
#include "LocalTestNode.h"
#include "NodeTestUtil.h"
#include "WhenModal.h"
#include "TempHome.h"
#include "TabFixture.h"

#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/ColViewStat.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QPlainTextEdit>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTableView>
#include <QDialogButtonBox>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

using namespace lumivorexcore;

class SheetViewNodeFixture : public QObject {
protected:
    // The node's home and its "data.csv": A counts down from 2000, B is the
    // row number modulo 7.
    void init_test_case()
    {
        QVERIFY(home.isValid());
        node_test::use_node_home(home.path());
        QFile f(home.filePath(QStringLiteral("data.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("A,B\n");
        for (int i = 0; i < 2000; ++i)
            f.write(QByteArray::number(2000 - i) + "," + QByteArray::number(i % 7) + "\n");
    }

    // The save dialog makes its folder in the home folder.
    TempHome temp_home;
    QTemporaryDir home;

    // Closes the tab and waits until its clean-up and every job have ended.
    static bool close_and_wait(TabBench& bench, std::unique_ptr<WSTab>& tab)
    {
        QPointer<LoaderThread> loader = tab->load_thread;
        tab->delete_();
        QPointer<CleanUpThread> clean_up = tab->clean_up_thread;
        tab.reset();
        const bool ended = QTest::qWaitFor(
            [&]() {
                if ((loader && !loader->isFinished()) || (clean_up && !clean_up->isFinished()))
                    return false;
                for (QThread* job : bench.win->findChildren<QThread*>())
                    if (job->isRunning())
                        return false;
                return bench.state->thread_manager->running_threads().isEmpty();
            },
            30000);
        QCoreApplication::processEvents();
        return ended;
    }

    // Writes a file into the node's home folder.
    bool write_home_file(const QString& name, const QByteArray& text)
    {
        QFile f(home.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    }

    static pid_t agent_pid(TabBench& bench) { return bench.state->cloud_manager->local_node_agent().pid(); }

    // Adds the node to the bench's cloud and makes a worksheet tab over the
    // node's "data.csv", not opened yet: the node reads the first 1,500 rows,
    // the workbench keeps 400 of them.
    static std::unique_ptr<WSTab> node_tab(TabBench& bench, const std::shared_ptr<LocalTestCloudNode>& node,
                                           int tab_id, const QString& tab_name)
    {
        bench.state->cloud_manager->append_node(node);
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv"));
        conf->sampling_method = QStringLiteral("Top");
        conf->sample_size = 1500;
        conf->sample_size_app = 400;
        return Tab::create<WSTab>(tab_id, tab_name, bench.state.get(), conf, node);
    }
    // A node_tab on a new local test node, opened; null when it is not ready
    // with a worker within 30 s.
    static std::unique_ptr<WSTab> ready_node_tab(TabBench& bench, int tab_id, const QString& tab_name)
    {
        auto tab = node_tab(bench, std::make_shared<LocalTestCloudNode>(), tab_id, tab_name);
        tab->open();
        const bool ready = QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 30000);
        return ready && tab->wsm->webs_client() ? std::move(tab) : nullptr;
    }
};
