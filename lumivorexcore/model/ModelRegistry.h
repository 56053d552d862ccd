#pragma once
// The model registry of a node: experiments with their runs (parameters,
// metrics, tags, the folder of their files), registered models with
// numbered versions and stages. Kept in one JSON file in the registry's
// folder, read and rewritten whole under a lock file, so the node's workers
// and the registry service may use it at once. Model files are only ever
// loaded from versions and runs recorded here, after their SHA-256 matched.
#include "lumivorexcore/model/ModelRequests.h"

#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

namespace lumivorexcore {

class ModelRegistry {
public:
    // `root` is the registry's folder (made when missing).
    explicit ModelRegistry(const QString& root);

    // <node_root>/.lumivorex/model_registry
    static QString default_root(const QString& node_root);
    // The folder a tracking URI names: none or "" gives default_root; a
    // "file://" URI or an absolute path gives that folder. Throws UserError
    // for any other kind of store (databases are not supported).
    static QString root_from_uri(const std::optional<QString>& uri, const QString& node_root);

    const QString root;

    struct Run {
        QString run_id;
        QString experiment_id;
        QString name;
        QString status; // "FINISHED" or "FAILED"
        qint64 start_ms = 0;
        qint64 end_ms = 0;
        QJsonObject params;
        QJsonObject metrics;
        QJsonObject tags;
        QString artifact_dir; // absolute local folder of the run's files
        QString model_sha256; // of artifact_dir/model/model.joblib, "" without one
    };
    struct Version {
        QString name;
        qint64 version = 0;
        QString stage = QStringLiteral("None");
        qint64 created_ms = 0;
        QString run_id;
        QString source_dir; // absolute local folder of the model version
        QString model_config_json;
    };

    // The id of the experiment of that name, created when missing.
    QString get_or_create_experiment(const QString& name);
    // Records a finished run and returns its id.
    QString log_run(const Run& run);
    std::optional<Run> get_run(const QString& run_id) const;
    // A new version of the registered model `name` (created when missing).
    Version register_version(const QString& name, const QString& run_id, const QString& source_dir,
                             const QString& model_config_json);
    // Throws UserError for an unknown model, version or stage.
    void transition_stage(const QString& name, qint64 version, const QString& stage);
    // Registered models matching the filter text (see SearchModelsRequest),
    // by name, at most max_results (<= 0: all). Throws UserError for a
    // malformed filter.
    ModelSearchResults search(const QString& filter, int max_results) const;
    // The filter that finds the models whose name holds every word typed
    // (any case); the words are quoted and their LIKE wildcards escaped, so
    // that each stands for itself. Empty for no words.
    static QString name_search_filter(const QString& words);
    // The version a "models:/" URI names, or a run's record as a version
    // for "runs:/<id>/model". None when nothing matches; throws UserError
    // for a malformed URI.
    std::optional<Version> resolve(const QString& model_uri) const;
    // Everything, for the service's pages.
    QJsonObject snapshot() const;

private:
    QJsonObject _read() const;
    void _write(const QJsonObject& data) const;
    template <class Fn> auto _locked(Fn&& fn) const;
};

} // namespace lumivorexcore
