#pragma once
// A main window carrying what AppState reads of the real one, for tests.
#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"

#include "lumivorexcore/cloud/SdkInteraction.h"

#include <QMainWindow>
#include <QMenuBar>
#include <QTabWidget>
#include <QToolBar>

#include <memory>

// A tab manager that answers with the list the test gives it.
struct FakeTabManager {
    AppState::WorksheetManagerList wsm_list;
    int calls = 0;
    AppState::WorksheetManagerList get_active_wsm_list()
    {
        ++calls;
        return wsm_list;
    }
};

// Answers every question with a fixed answer and counts them.
class ScriptedSdkInteraction : public lumivorexcore::SdkInteraction {
public:
    bool answer = true;
    int asked = 0;
    bool yes_no_question(const QString&, bool) override
    {
        ++asked;
        return answer;
    }
};

class FakeMainWin : public QMainWindow {
public:
    explicit FakeMainWin(bool dark = false)
    {
        setCentralWidget(new QWidget(this));
        statusbar = new LVXStatusBar(this);
        statusbar->setObjectName("statusbar");
        statusbar->hide();
        setStatusBar(statusbar);
        toolbar = addToolBar("main");
        menubar = menuBar();
        tab_holder = new QTabWidget(this);
        is_dark_mode = dark;
    }

    QToolBar* toolbar = nullptr;
    QMenuBar* menubar = nullptr;
    LVXStatusBar* statusbar = nullptr;
    QTabWidget* tab_holder = nullptr;
    bool is_dark_mode = false;
    FakeTabManager* tab_deck = nullptr;
};

// A main window with its state, built as the real main window does.
struct BenchFixture {
    explicit BenchFixture(bool dark = false)
        : win(std::make_unique<FakeMainWin>(dark)), sdk(std::make_shared<ScriptedSdkInteraction>()),
          state(std::make_unique<AppState>(win.get(), sdk))
    {
    }
    ~BenchFixture()
    {
        state.reset();
        win.reset();
    }
    std::unique_ptr<FakeMainWin> win;
    std::shared_ptr<ScriptedSdkInteraction> sdk;
    std::unique_ptr<AppState> state;
};
