#pragma once
#include <QByteArray>
#include <QString>

#include <memory>

namespace lumivorexcore {

// The desktop keyring (Secret Service or KWallet) as a blocking store of
// secret texts under names. Every call waits a bounded time: a keyring that
// does not answer in time counts as unavailable. Thread-safe.
class Keyring {
public:
    enum class Status { Found, NotFound, Unavailable };

    virtual ~Keyring() = default;
    // What is stored under `key`; `data` is set only when it is Found.
    virtual Status read(const QString& key, QByteArray* data) = 0;
    // True when the keyring kept `data` under `key`.
    virtual bool write(const QString& key, const QByteArray& data) = 0;
    // True when nothing is stored under `key` afterwards.
    virtual bool remove(const QString& key) = 0;
};

// The desktop keyring through qtkeychain, or none when this build has no
// qtkeychain. One for the process, made on first use and kept to its end.
std::shared_ptr<Keyring> system_keyring();

// A keyring reached through qtkeychain (none without it), for a caller that
// wants its own, with each call bounded by `wait_msecs`.
std::shared_ptr<Keyring> make_qtkeychain_keyring(int wait_msecs);

} // namespace lumivorexcore
