#pragma once
// The model registry's web pages: a small HTTP service on the node's
// loopback, reached from the workbench through the node's tunnel. "/" is one
// page that shows, by its address fragment, the registered models
// ("#/models", the default), one experiment ("#/experiments/<id>") or one
// run ("#/experiments/<id>/runs/<run id>"); "/api/registry" gives the
// registry's records as JSON.
#include "lumivorexcore/util/LoopbackHttpService.h"

#include <QString>

namespace lumivorexcore {

class ModelRegistryService : public LoopbackHttpService {
    Q_OBJECT
public:
    // Serves the registry kept in `registry_root`.
    explicit ModelRegistryService(const QString& registry_root, QObject* parent = nullptr);

    // Where the service started for a registry writes its port (mode 0600).
    static QString port_file(const QString& registry_root);
    // Its start options: {"backend_store_uri", "default_artifact_root",
    // "registry_root", "token" (see require_token)} in a file only its owner
    // reads. The service lives while a worker uses it
    // (node_services::use_service on `registry_root`).
    static QString config_file(const QString& registry_root);

    QByteArray answer(const QByteArray& method, const QByteArray& target) const override;

private:
    const QString _root;
};

} // namespace lumivorexcore
