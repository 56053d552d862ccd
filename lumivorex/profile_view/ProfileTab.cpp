#include "lumivorex/profile_view/ProfileTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/profile_view/DownloadProfileThread.h"

#include "lumivorexcore/log/LogManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

ProfileTab::ProfileTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
                       lumivorexcore::CloudNodePtr cloud_node, const QString& profile_uuid, TabState state,
                       const QString& tool_tip)
    : WebPageTab(key, tab_id, tab_name, bench_state, QString(), tool_tip, state),
      cloud_node(std::move(cloud_node)),
      profile_uuid(profile_uuid)
{
    _register_thread_member(QStringLiteral("download_profile_thread"), download_profile_thread);
}

ProfileTab::~ProfileTab() = default;

std::optional<QIcon> ProfileTab::icon() const { return icons()->profile_icon(); }

QString ProfileTab::page_name() const { return QStringLiteral("Profile"); }

QString ProfileTab::loading_msg() const { return QStringLiteral("Generating Profile"); }

bool ProfileTab::open(const std::optional<QVariantMap>&)
{
    download_profile();
    return true;
}

void ProfileTab::download_profile()
{
    download_profile_thread = new DownloadProfileThread(
        bench_state->main_frame, bench_state, cloud_node, profile_uuid, tab_name(),
        guarded_handler([this]() { _on_download_profile_finished(); }), QStringLiteral("Started advanced profile"),
        QStringLiteral("Could not create advanced profile"));
    download_profile_thread->start();
}

QString ProfileTab::profile_file_name(const QString& tab_name, const QDateTime& time)
{
    QString name = tab_name;
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return name + QLatin1Char('_') + time.toString(QStringLiteral("yyyy-MM-dd_HH.mm")) + QStringLiteral(".html");
}

void ProfileTab::_on_download_profile_finished()
{
    DownloadProfileThread* thread = download_profile_thread.data();
    if (!thread)
        return;
    notify_thread_result(thread);
    if (!thread->op_result.success || !thread->temp_file || !QFileInfo::exists(*thread->temp_file))
        return;
    const QString temp_file = *thread->temp_file;
    const QString folder = QFileInfo(temp_file).absolutePath();
    profile_to_display = QDir(folder).filePath(profile_file_name(tab_name(), QDateTime::currentDateTime()));
    if (!QFileInfo::exists(*profile_to_display)) {
        if (!QFile::rename(temp_file, *profile_to_display))
            throw std::runtime_error(QStringLiteral("Could not move %1 to %2")
                                         .arg(temp_file, *profile_to_display)
                                         .toStdString());
    } else {
        profile_to_display = temp_file;
    }
    display_web_page(QUrl::fromLocalFile(*profile_to_display).toString());
    show_status_bar(tab_name() + QStringLiteral(" is ready"));
}

void ProfileTab::save(const QString&)
{
    if (!profile_to_display || profile_to_display->isEmpty()) {
        notice_box->error(QStringLiteral("Profile not ready yet"), QString(), QString(), true);
        return;
    }
    if (!QFileInfo::exists(*profile_to_display)) {
        logger.error(QStringLiteral("Could not find ") + *profile_to_display);
        notice_box->error(QStringLiteral("Could not locate profile "));
        return;
    }
    const QString target =
        FileDialogs::get_save_file_name(nullptr, QString(), QString(), QStringLiteral("Html file (*.html)"));
    if (target.isEmpty())
        return;
    if (QFileInfo(target).absoluteFilePath() == QFileInfo(*profile_to_display).absoluteFilePath())
        throw std::runtime_error(QStringLiteral("Cannot copy %1 onto itself").arg(target).toStdString());
    // Written beside the target and renamed over it once complete: a copy
    // that fails leaves a profile saved there before as it was.
    QFile from(*profile_to_display);
    QSaveFile to(target);
    if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::WriteOnly))
        throw std::runtime_error(QStringLiteral("Could not copy the profile to %1").arg(target).toStdString());
    bool copied = true;
    while (copied && !from.atEnd()) {
        const QByteArray block = from.read(1 << 20);
        copied = !(block.isEmpty() && from.error() != QFileDevice::NoError) && to.write(block) == block.size();
    }
    if (!copied || !to.commit()) {
        to.cancelWriting();
        throw std::runtime_error(QStringLiteral("Could not copy the profile to %1: %2")
                                     .arg(target, to.errorString())
                                     .toStdString());
    }
    notice_box->information(QStringLiteral("Profile saved to: ") + target);
}
