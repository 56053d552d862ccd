#pragma once
// A main window with its state and a real tab manager that opens the Explore
// tab as the main window does, with scripted notices and dialogs.
#include "TabFixture.h"

#include "lumivorex/disk_source/LocalFileExplorer.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/source_browser/ExploreTab.h"
#include "lumivorex/source_contract/CloudNodeExplorer.h"
#include "lumivorex/tab_deck/TabManager.h"
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"

#include <QTreeView>
#include <QtTest>

#include <memory>

struct ExploreBench {
    ExploreBench() : bench(std::make_unique<TabBench>()), deck(std::make_unique<TabManager>(bench->state.get()))
    {
        // The tab holder fills the window, as in the main window.
        bench->win->setCentralWidget(bench->win->tab_holder);
        bench->win->resize(1200, 900);
        bench->state->signals_->connect_to_on_explore_task_finished(
            [this](const ExploreTaskPtr& task, const ExploreResultPtr& result) {
                answers.push_back({task, result});
            },
            bench->win.get());
        deck->on_explore(nullptr, std::nullopt);
    }
    ~ExploreBench()
    {
        bench->wait_all_jobs();
        if (other)
            other->delete_();
        other.reset();
        deck->close_all_tabs();
        // Closing a worksheet on a node starts the job that ends its worker.
        bench->wait_all_jobs();
        deck.reset();
        bench.reset();
    }

    ExploreTab* tab() const { return deck->single_explore_tab; }

    // Makes another tab current (the one a dialog asking for a location
    // belongs to), then hands the Explore tab `task`.
    void explore_from_other_tab(const ExploreTaskPtr& task)
    {
        if (!other) {
            ++deck->last_tab_id;
            other = Tab::create<TestTab>(deck->last_tab_id, QStringLiteral("Other"), bench->state.get(),
                                         [](TestTab*) {});
            bench->win->tab_holder->addTab(other->tab_widget, QStringLiteral("Other"));
        }
        bench->win->tab_holder->setCurrentWidget(other->tab_widget);
        deck->on_explore(task);
    }
    AppState* state() const { return bench->state.get(); }

    // Makes the row of `kind` current, as a click on it does.
    bool choose(lumivorexcore::LVXConn kind) const
    {
        QListWidget* list = tab()->conn_type_list_widget;
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(Qt::UserRole).toInt() == static_cast<int>(kind)) {
                list->setCurrentRow(row);
                return true;
            }
        return false;
    }

    // Waits until the local explorer has no listing running and no default
    // walk left; true at once for other explorers.
    bool listings_done(int timeout_ms = 20000) const
    {
        return QTest::qWaitFor(
            [this]() {
                auto* local = dynamic_cast<LocalFileExplorer*>(tab()->active_conn_explorer());
                return !local || !local->is_listing();
            },
            timeout_ms);
    }
    // The explorer's default data, once its listings have arrived.
    bool show_default_data() const
    {
        tab()->active_conn_explorer()->display_default_data();
        return listings_done();
    }

    CloudNodeExplorer* explorer() const { return dynamic_cast<CloudNodeExplorer*>(tab()->active_conn_explorer()); }
    QTreeView* tree() const { return explorer() ? explorer()->navigate_tree_view.data() : nullptr; }
    LVXDirectoryTreeModel* model() const { return explorer() ? explorer()->directory_model() : nullptr; }

    // The row of `key` in the current tree (invalid when absent).
    QModelIndex row_of(const QString& key) const
    {
        if (!model())
            return QModelIndex();
        const auto index = model()->find_by_key(key);
        return index ? *index : QModelIndex();
    }

    // Clicks (or double-clicks) the row of `key` as the user would.
    bool click(const QString& key, bool twice = false) const
    {
        const QModelIndex index = row_of(key);
        if (!index.isValid())
            return false;
        tree()->scrollTo(index);
        const QRect rect = tree()->visualRect(index);
        if (!rect.isValid())
            return false;
        tree()->setCurrentIndex(index);
        QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        if (twice)
            QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
        return true;
    }

    // Texts of the notice boxes recorded so far.
    QStringList box_texts() const
    {
        QStringList out;
        for (const NoticeRecord& r : seam.boxes)
            out << r.text;
        return out;
    }

    std::unique_ptr<TabBench> bench;
    std::unique_ptr<TabManager> deck;
    std::unique_ptr<TestTab> other;
    NoticeSeam seam;
    std::vector<std::pair<ExploreTaskPtr, ExploreResultPtr>> answers;
};
