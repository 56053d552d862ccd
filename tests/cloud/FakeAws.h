#pragma once
// Starts the fake cloud (fake_aws.py beside this file) for one test run and
// points the engine at it: the endpoint, the node agents' port and a private
// HOME for ~/.aws. Header-only, for every test executable that needs it; the
// includer defines LVX_FAKE_AWS (the script) and LVX_NODE_EXE.
#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

class FakeAws {
public:
    // `state`: the fake's initial state (users, images).
    explicit FakeAws(const QJsonObject& state)
    {
        QFile f(_dir.filePath(QStringLiteral("state.json")));
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(state).toJson());
        f.close();
        _proc.setProcessChannelMode(QProcess::SeparateChannels);
        _proc.start(python(), {QStringLiteral(LVX_FAKE_AWS), QStringLiteral("--state"), f.fileName(),
                               QStringLiteral("--work-dir"), _dir.filePath(QStringLiteral("work")),
                               QStringLiteral("--node-exe"), QStringLiteral(LVX_NODE_EXE)});
        if (!_proc.waitForStarted(10000)) {
            _error = _proc.errorString();
            return;
        }
        while (_proc.waitForReadyRead(20000) || _proc.canReadLine()) {
            if (!_proc.canReadLine())
                continue;
            const QList<QByteArray> parts = _proc.readLine().trimmed().split(' ');
            if (parts.size() == 3 && parts.at(0) == "FAKE_AWS_PORT") {
                _port = quint16(parts.at(1).toUInt());
                _agent_port = quint16(parts.at(2).toUInt());
                break;
            }
        }
        if (!_port) {
            _error = QString::fromUtf8(_proc.readAllStandardError());
            return;
        }
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", endpoint().toUtf8());
        qputenv("LUMIVOREX_NODE_AGENT_PORT", QByteArray::number(_agent_port));
        qputenv("HOME", _home.path().toUtf8());
        qunsetenv("AWS_SHARED_CREDENTIALS_FILE");
        qunsetenv("AWS_CONFIG_FILE");
    }

    ~FakeAws()
    {
        if (_proc.state() != QProcess::NotRunning) {
            _proc.terminate();
            if (!_proc.waitForFinished(15000)) {
                _proc.kill();
                _proc.waitForFinished(5000);
            }
        }
    }

    bool started() const { return _port != 0; }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1/").arg(_port); }
    quint16 agent_port() const { return _agent_port; }
    QString error() const { return _error; }
    QString home() const { return _home.path(); }
    // The folder of a fake machine: its agent's state ("agent", with the
    // node's own TLS key in "agent/tls"), "ssh", "home" and "console.log".
    QString machine_dir(const QString& instance_id) const
    {
        return _dir.filePath(QStringLiteral("work/machines/") + instance_id);
    }

    // Sends a control command ("state", "expire-tokens", "never-ready",
    // "fail-create-access-key"); the fake's state dump.
    QJsonObject control(const QString& command, const QByteArray& body = {})
    {
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(endpoint() + QStringLiteral("_fake/") + command));
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        QNetworkReply* reply = nam.post(req, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return out;
    }

    // Debian's interpreter (with Debian's botocore) when present.
    static QString python()
    {
        return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                   : QStringLiteral("python3");
    }

private:
    QTemporaryDir _dir;
    QTemporaryDir _home;
    QProcess _proc;
    quint16 _port = 0;
    quint16 _agent_port = 0;
    QString _error;
};
