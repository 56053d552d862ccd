#pragma once
#include "lumivorex/browser_view/WebPageTab.h"

#include "lumivorexcore/fwd.h"

#include <QPointer>
#include <QString>

#include <optional>

class DownloadProfileThread;

// The tab of a data profile that a cloud node is building: open() starts a
// DownloadProfileThread that waits for the profile and downloads it; the tab
// shows "Generating Profile" until then. The downloaded file is renamed
// "<tab name, blanks as _>_<yyyy-MM-dd_HH.mm>.html" beside itself (kept
// under its downloaded name when that name is taken) and shown as a local
// page; save (Save, Save As, Export Data alike) copies it to a chosen file.
// Profile files stay in the temporary folder after the tab is closed.
class ProfileTab : public WebPageTab {
public:
    ProfileTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
               lumivorexcore::CloudNodePtr cloud_node, const QString& profile_uuid,
               TabState state = TabState::UNKNOWN, const QString& tool_tip = QString());
    ~ProfileTab() override;

    QPointer<DownloadProfileThread> download_profile_thread;
    const lumivorexcore::CloudNodePtr cloud_node;
    const QString profile_uuid;
    std::optional<QString> profile_to_display;

    // Starts the download and answers true.
    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;
    void save(const QString& mode = QStringLiteral("save")) override;
    std::optional<QIcon> icon() const override;
    QString page_name() const override;
    QString loading_msg() const override;

    void download_profile();
    void _on_download_profile_finished();

    // The name the shown file gets: blanks of the tab name as "_", then
    // "_", the local time as yyyy-MM-dd_HH.mm and ".html".
    static QString profile_file_name(const QString& tab_name, const QDateTime& time);
};
