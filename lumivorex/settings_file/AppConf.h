#pragma once
#include "lumivorexcore/conf/ConfBase.h"

#include <QString>
#include <optional>

// The workbench's own settings, the file "app.conf" in the per-user folder.
// The content is held by the base's parser `config`, which is thread-safe: the
// configuration centre merges organisation texts into it on its pass thread
// while the GUI thread reads the keys.
class AppConf : public lumivorexcore::ConfBase {
public:
    // Reads the file when it exists. An unreadable file is moved aside as
    // "app.conf.unreadable" (and logged), and the settings start empty.
    AppConf();

    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override { return QStringLiteral("app.conf"); }

    // [help] development_mode; false when it cannot be read as a boolean.
    bool help__development_mode() const;

    // [general] display_welcome_dialog; none when it cannot be read as a boolean.
    std::optional<bool> display_welcome_dialog() const;
    // Stores the value and saves the file at once; a failure to save throws.
    void set_display_welcome_dialog(bool is_default);

    // [node] ws_busy_wait_timeout_sec: how long a worksheet waits for its
    // cloud node to finish before it stops asking; the default when missing,
    // unreadable or not positive.
    static constexpr int DEFAULT_NODE_WS_BUSY_WAIT_TIMEOUT_SEC = 600;
    int node__ws_busy_wait_timeout_sec() const;

    // [approved_queries]: the stored queries (their connection and exact
    // text, `review_text`) the user has seen and let run, kept by the text's
    // SHA-256; a text that differs in any character is not approved.
    bool stored_query_approved(const QString& review_text) const;
    // Stores the approval and saves the file at once; a failure to save throws.
    void approve_stored_query(const QString& review_text);
};

// The shared instance, created on first use and kept until the process ends.
AppConf& settings_file();
