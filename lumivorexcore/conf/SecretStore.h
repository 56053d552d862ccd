#pragma once
#include "lumivorexcore/conf/Keyring.h"

#include <QMap>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

namespace lumivorexcore {

// Secret texts (keys, passwords) kept apart from the configuration files.
//
// Where a desktop keyring answers, they are kept there, as one entry named by
// the file path below, so that every engine folder has its own. Otherwise they
// are kept in that file, which only its owner may read or write (mode 0600):
// the file's permissions are the protection, no obfuscation that would only
// look like one. A file found with wider permissions is narrowed to 0600 when
// read. Secrets left in the file while the keyring did not answer move into the
// keyring once it answers, and the file is removed; a keyring that stops taking
// writes sends the rest of the run's changes to the file.
//
// Thread-safe; every change is written at once (a file replaced atomically).
class SecretStore {
public:
    // `keyring` none: the file only.
    explicit SecretStore(QString file_path, std::shared_ptr<Keyring> keyring = system_keyring());

    const QString& file_path() const { return _file_path; }
    // Where the secrets go now: "keyring" or "file". Asks the keyring on the
    // first call.
    QString backend() const;

    // Every name and its secret. Throws LVXException when the file exists but
    // cannot be read.
    QMap<QString, QString> all() const;
    // Replaces the whole content. An empty map removes the file. A file
    // whose content is not a secret list is first moved aside, as
    // "<file>.unreadable" (or ".unreadable.2"... when that is taken), never
    // overwritten. Throws LVXException when the file cannot be written.
    void replace_all(const QMap<QString, QString>& secrets);

private:
    QMap<QString, QString> _read() const;
    void _write_file(const QMap<QString, QString>& secrets);
    void _set_aside_if_damaged();
    // True while the keyring keeps the secrets; asks it (and moves what the
    // file holds into it) on the first call. Called with the mutex held.
    bool _use_keyring() const;
    bool _keyring_put(const QMap<QString, QString>& secrets) const;

    QString _file_path;
    std::shared_ptr<Keyring> _keyring;
    // Whether the keyring answers, once asked; its content while it does.
    mutable std::optional<bool> _keyring_answers;
    mutable QMap<QString, QString> _keyring_secrets;
    mutable std::mutex _mutex;
};

} // namespace lumivorexcore
