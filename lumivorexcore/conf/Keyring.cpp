/*
 * Turns qtkeychain's asynchronous jobs into blocking calls with a time limit, or supplies null
 * keyrings when built without the library. A call posts a lambda to an object living on the
 * keyring thread, the job runs there, and its finished handler fulfils a promise that the caller
 * waits on. Jobs share no mutable state with one another, so several callers can wait at once.
 */
#include "lumivorexcore/conf/Keyring.h"

#ifdef LVX_HAVE_QTKEYCHAIN
#include <qt5keychain/keychain.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <future>
#endif

namespace lumivorexcore {

#ifdef LVX_HAVE_QTKEYCHAIN
namespace {

// Entries are looked up by this service name together with the key, so changing it would leave
// stored entries out of reach.
const QString kService = QStringLiteral("Lumivorex AI");

// qtkeychain's jobs are asynchronous and need an event loop: they run on a
// thread of their own, so that a caller waits without spinning an event loop
// of its own (which could re-enter the caller) and gives up after a bound.
class QtKeychainKeyring : public Keyring {
public:
    explicit QtKeychainKeyring(int wait_msecs) : _wait_msecs(wait_msecs)
    {
        _thread.setObjectName(QStringLiteral("keyring"));
        // Functors invoked on _context run in the thread it belongs to, so after this move they
        // are queued to the event loop of _thread.
        _context.moveToThread(&_thread);
        _thread.start();
    }
    ~QtKeychainKeyring() override
    {
        // quit ends the event loop and wait blocks until the thread has finished, because
        // destroying a QThread that is still running aborts the program.
        _thread.quit();
        _thread.wait();
    }

    Status read(const QString& key, QByteArray* data) override
    {
        struct Answer {
            // Any error other than EntryNotFound leaves this default in place and so counts as
            // Unavailable.
            Status status = Status::Unavailable;
            QByteArray data;
        };
        // The promise is shared because the caller may time out and return while the job is still
        // running; the handler can then still set a value that nobody reads.
        auto promise = std::make_shared<std::promise<Answer>>();
        std::future<Answer> future = promise->get_future();
        QMetaObject::invokeMethod(&_context, [key, promise] {
            auto* job = new QKeychain::ReadPasswordJob(kService);
            job->setAutoDelete(true);
            job->setKey(key);
            QObject::connect(job, &QKeychain::Job::finished, [promise](QKeychain::Job* j) {
                Answer a;
                if (j->error() == QKeychain::NoError) {
                    a.status = Status::Found;
                    a.data = static_cast<QKeychain::ReadPasswordJob*>(j)->binaryData();
                } else if (j->error() == QKeychain::EntryNotFound) {
                    a.status = Status::NotFound;
                }
                promise->set_value(a);
            });
            job->start();
        });
        // On a timeout `data` is left untouched and the job is not cancelled.
        if (future.wait_for(std::chrono::milliseconds(_wait_msecs)) != std::future_status::ready)
            return Status::Unavailable;
        Answer a = future.get();
        // `data` may be null when the caller wants the status only.
        if (a.status == Status::Found && data)
            *data = a.data;
        return a.status;
    }

    bool write(const QString& key, const QByteArray& data) override
    {
        return _run([key, data] {
            auto* job = new QKeychain::WritePasswordJob(kService);
            job->setKey(key);
            job->setBinaryData(data);
            return job;
        }, false);
    }

    bool remove(const QString& key) override
    {
        return _run([key] {
            auto* job = new QKeychain::DeletePasswordJob(kService);
            job->setKey(key);
            // Passing true makes deleting a missing entry a success, since nothing is stored under
            // the key either way.
            return job;
        }, true);
    }

private:
    template <class MakeJob>
    bool _run(MakeJob make_job, bool not_found_is_success)
    {
        auto promise = std::make_shared<std::promise<bool>>();
        std::future<bool> future = promise->get_future();
        // make_job is copied into the lambda and called on the keyring thread, so it must capture
        // by value: the caller's arguments may be gone by then.
        QMetaObject::invokeMethod(&_context, [make_job, promise, not_found_is_success] {
            QKeychain::Job* job = make_job();
            job->setAutoDelete(true);
            QObject::connect(job, &QKeychain::Job::finished, [promise, not_found_is_success](QKeychain::Job* j) {
                promise->set_value(j->error() == QKeychain::NoError ||
                                   (not_found_is_success && j->error() == QKeychain::EntryNotFound));
            });
            job->start();
        });
        // get() is reached only once the result is ready; called earlier it would block past the
        // time limit. A timeout therefore reads as false.
        return future.wait_for(std::chrono::milliseconds(_wait_msecs)) == std::future_status::ready && future.get();
    }

    const int _wait_msecs;
    QThread _thread;
    QObject _context;
};

} // namespace

std::shared_ptr<Keyring> make_qtkeychain_keyring(int wait_msecs)
{
    return std::make_shared<QtKeychainKeyring>(wait_msecs);
}

std::shared_ptr<Keyring> system_keyring()
{
    // Kept to the end of the process: its thread must not be stopped by the
    // destruction of statics, after the application object has gone.
    static auto* keyring = new std::shared_ptr<Keyring>(make_qtkeychain_keyring(10000));
    return *keyring;
}

#else

// A null keyring is a valid answer that callers must test for; SecretStore then works with its
// file alone.
std::shared_ptr<Keyring> make_qtkeychain_keyring(int) { return nullptr; }
std::shared_ptr<Keyring> system_keyring() { return nullptr; }

#endif

} // namespace lumivorexcore
