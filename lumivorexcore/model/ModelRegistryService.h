#pragma once
// The model registry's web pages: a small HTTP service on the node's
// loopback, reached from the workbench through the node's tunnel. "/" is one
// page that shows, by its address fragment, the registered models
// ("#/models", the default), one experiment ("#/experiments/<id>") or one
// run ("#/experiments/<id>/runs/<run id>"); "/api/registry" gives the
// registry's records as JSON.
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace lumivorexcore {

class ModelRegistryService : public QObject {
    Q_OBJECT
public:
    // Serves the registry kept in `registry_root`.
    explicit ModelRegistryService(const QString& registry_root, QObject* parent = nullptr);
    // Listens on 127.0.0.1:`port` (any free port for 0); false when it cannot.
    bool listen(quint16 port = 0);
    quint16 port() const;

    // Where the service started for a registry writes its port (mode 0600).
    static QString port_file(const QString& registry_root);
    // Its start options: {"backend_store_uri", "default_artifact_root",
    // "registry_root", "parent_pid"} in a file only its owner reads.
    static QString config_file(const QString& registry_root);

private:
    void _serve(QTcpSocket* socket);
    QByteArray _answer(const QByteArray& method, const QString& path) const;

    const QString _root;
    QTcpServer* _server;
};

} // namespace lumivorexcore
