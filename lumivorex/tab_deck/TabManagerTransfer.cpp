// The tab manager's file transfer tabs.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/transfer_view/FileTransferTab.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QTabWidget>

using namespace lumivorexcore;

// Creates the tab and opens it at once. Whatever is thrown on the way ends in the catch block as a
// log entry and an error notice, so the caller sees no exception. A null request takes that path
// too, since the FileTransferTab constructor throws on it.
void TabManager::_on_file_transfer_request(const FileTransferDefPtr& file_transfer_def)
{
    const QString error_msg = QStringLiteral("Could not start file transfer request");
    try {
        ++last_tab_id;
        const QString name = _get_session_unique_tab_name(QStringLiteral("File Transfer"));
        std::unique_ptr<FileTransferTab> tab =
            Tab::create<FileTransferTab>(last_tab_id, name, bench_state, file_transfer_def, TabState::READY);
        FileTransferTab* transfer_tab = tab.get();
        // Registered before it opens: its name is taken from here on.
        _tab_list.push_back(std::move(tab));
        // The result is not checked because open() just starts the preparation thread and returns
        // true; a failed preparation is reported later by the tab itself.
        transfer_tab->open();
        add_tab(std::unique_ptr<Tab>(transfer_tab));
        tab_holder()->setCurrentWidget(transfer_tab->tab_widget.data());
    } catch (...) {
        logger.error(error_msg, true);
        notice_box->error(error_msg, Err::get_err_traceback());
    }
}
