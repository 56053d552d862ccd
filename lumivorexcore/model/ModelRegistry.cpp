/*
 * Keeps experiments, runs and registered model versions in one JSON document, registry.json, in
 * the registry folder. Each change happens inside _locked(): _read() loads the whole document, the
 * change is made on copies, and _write() replaces the file, so processes do not lose each other's
 * additions. search() and resolve() copy the models out under the lock and match them afterwards.
 * name_search_filter() builds text that parse_filter() and like() later take apart, so their
 * quoting and escaping must stay in step. Experiment ids and version numbers come from array
 * lengths, which needs entries to be appended and not removed.
 */
#include "lumivorexcore/model/ModelRegistry.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/result/Err.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <map>

namespace lumivorexcore {

namespace {

// These three keys form the top level of registry.json. The service's page receives the same
// document through snapshot() and reads them by these names, so renaming one breaks stored
// registries and the page alike.
const QString kExperiments = QStringLiteral("experiments");
const QString kRuns = QStringLiteral("runs");
const QString kModels = QStringLiteral("registered_models");

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

QJsonObject run_to_json(const ModelRegistry::Run& r)
{
    return {{"run_id", r.run_id},         {"experiment_id", r.experiment_id},
            {"name", r.name},             {"status", r.status},
            {"start_ms", r.start_ms},     {"end_ms", r.end_ms},
            {"params", r.params},         {"metrics", r.metrics},
            {"tags", r.tags},             {"artifact_dir", r.artifact_dir},
            {"model_sha256", r.model_sha256}};
}

// Reads back what run_to_json() writes, so the keys of the two must match. A field that is missing
// or of another type becomes an empty string, an empty object or 0, without an error.
ModelRegistry::Run run_from_json(const QJsonObject& o)
{
    ModelRegistry::Run r;
    r.run_id = o.value("run_id").toString();
    r.experiment_id = o.value("experiment_id").toString();
    r.name = o.value("name").toString();
    r.status = o.value("status").toString();
    // JSON numbers are read as doubles, which hold whole numbers exactly up to 2^53, far above
    // present times in milliseconds (about 10^12).
    r.start_ms = qint64(o.value("start_ms").toDouble());
    r.end_ms = qint64(o.value("end_ms").toDouble());
    r.params = o.value("params").toObject();
    r.metrics = o.value("metrics").toObject();
    r.tags = o.value("tags").toObject();
    r.artifact_dir = o.value("artifact_dir").toString();
    r.model_sha256 = o.value("model_sha256").toString();
    return r;
}

QJsonObject version_to_json(const ModelRegistry::Version& v)
{
    return {{"name", v.name},           {"version", v.version},       {"stage", v.stage},
            {"created_ms", v.created_ms}, {"run_id", v.run_id},       {"source_dir", v.source_dir},
            {"model_config_json", v.model_config_json}};
}

ModelRegistry::Version version_from_json(const QJsonObject& o)
{
    ModelRegistry::Version v;
    v.name = o.value("name").toString();
    v.version = qint64(o.value("version").toDouble());
    // A record without a stage counts as None, the same as a newly made Version.
    v.stage = o.value("stage").toString(QStringLiteral("None"));
    v.created_ms = qint64(o.value("created_ms").toDouble());
    v.run_id = o.value("run_id").toString();
    v.source_dir = o.value("source_dir").toString();
    v.model_config_json = o.value("model_config_json").toString();
    return v;
}

// The list is static, so the iterators transition_stage() takes from separate calls belong to one
// list and stay valid in its callback. These spellings are the ones stored, and search() compares
// Staging and Production with exact case.
const QStringList& stages()
{
    static const QStringList s{"None", "Staging", "Production", "Archived"};
    return s;
}

// One condition of a search filter.
struct Condition {
    QString key; // "name", "tag.<k>", "version", "stage", "run_id"
    QString op;  // "=", "!=", "like", "ilike"
    QString value;
};

// SQL LIKE: "%" any run, "_" any one character; a backslash makes the
// character after it (a "%", "_" or backslash) stand for itself.
bool like(const QString& text, const QString& pattern, bool case_insensitive)
{
    QString rx;
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        // A backslash at the very end has nothing to escape and is matched as itself. Example: the
        // pattern a\_% becomes the expression a_.* and matches a_1 but not ab1.
        if (c == QLatin1Char('\\') && i + 1 < pattern.size())
            rx += QRegularExpression::escape(QString(pattern[++i]));
        else if (c == QLatin1Char('%'))
            rx += QStringLiteral(".*");
        else if (c == QLatin1Char('_'))
            rx += QLatin1Char('.');
        else
            rx += QRegularExpression::escape(QString(c));
    }
    // The whole text has to match: the pattern prod does not find production, while prod% does.
    QRegularExpression re(QRegularExpression::anchoredPattern(rx),
                          case_insensitive ? QRegularExpression::CaseInsensitiveOption
                                           : QRegularExpression::NoPatternOption);
    return re.match(text).hasMatch();
}

// Both sides are compared as text, even for versions: version 3 meets version = 3 but not version
// = '03'. parse_filter() admits four operators and lower-cases them, so what remains after = and
// != is like or ilike.
bool holds(const Condition& c, const QString& actual)
{
    if (c.op == QLatin1String("="))
        return actual == c.value;
    if (c.op == QLatin1String("!="))
        return actual != c.value;
    return like(actual, c.value, c.op == QLatin1String("ilike"));
}

// Takes one condition at a time off the front of the text. Example: name LIKE 'a%' AND stage =
// 'Production' first gives key name, op like and value a%, and leaves stage = 'Production' for the
// second pass. An empty filter gives no conditions, and search() then keeps every model.
std::vector<Condition> parse_filter(const QString& filter)
{
    std::vector<Condition> out;
    // A condition must be followed by AND or the end of the text, so two conditions with nothing
    // between them are refused. The backtick form allows a tag name with spaces, such as tag.`my
    // key`.
    static const QRegularExpression cond(
        QStringLiteral(R"(^\s*([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z0-9_\-]+|\.`[^`]+`)?)\s*(=|!=|\bLIKE\b|\bILIKE\b)\s*)"
                       R"(('(?:[^']|'')*'|"(?:[^"]|"")*"|-?[0-9]+)\s*(\bAND\b|$))"),
        QRegularExpression::CaseInsensitiveOption);
    QString rest = filter.trimmed();
    while (!rest.isEmpty()) {
        const QRegularExpressionMatch m = cond.match(rest);
        if (!m.hasMatch())
            throw UserError(QStringLiteral("Cannot read the search filter at: %1").arg(rest));
        Condition c;
        c.key = m.captured(1);
        c.key.remove(QLatin1Char('`'));
        c.op = m.captured(2).toLower();
        QString v = m.captured(3);
        if (v.startsWith(QLatin1Char('\'')) || v.startsWith(QLatin1Char('"'))) {
            // The outer quotes go and doubled ones inside become single: 'it''s' turns into it's.
            // Quotes of the other kind inside the value are left as they are.
            const QChar q = v[0];
            v = v.mid(1, v.size() - 2);
            v.replace(QString(q) + q, QString(q));
        }
        c.value = v;
        const QString lk = c.key.toLower();
        if (lk != QLatin1String("name") && lk != QLatin1String("version") && lk != QLatin1String("stage") &&
            lk != QLatin1String("run_id") && !lk.startsWith(QLatin1String("tag.")))
            throw UserError(QStringLiteral("Unknown search key: %1").arg(c.key));
        if (!c.key.startsWith(QLatin1String("tag.")))
            c.key = lk;
        out.push_back(c);
        // The pattern is anchored at the start, so the matched length is exactly what was used up.
        // After an AND something must remain; without the check below, the loop would just end and
        // accept the unfinished filter.
        rest = rest.mid(m.capturedLength()).trimmed();
        if (!m.captured(4).isEmpty() && rest.isEmpty())
            throw UserError(QStringLiteral("The search filter ends with AND"));
    }
    return out;
}

} // namespace

// The folder must exist before the other methods run, because the lock file and registry.json are
// created directly in it.
ModelRegistry::ModelRegistry(const QString& root_) : root(QDir::cleanPath(root_))
{
    if (!QDir().mkpath(root))
        throw UserError(QStringLiteral("Could not create the model registry folder %1").arg(root));
}

QString ModelRegistry::default_root(const QString& node_root)
{
    return QDir(node_root).filePath(QStringLiteral("%1/model_registry").arg(CoreDef::CONFIG_DIR));
}

// Picks the folder without creating it; the constructor does that. A relative path, or a file: URI
// that does not give an absolute path, ends in the error at the bottom like an unsupported store.
QString ModelRegistry::root_from_uri(const std::optional<QString>& uri, const QString& node_root)
{
    const QString text = uri.value_or(QString()).trimmed();
    if (text.isEmpty())
        return default_root(node_root);
    if (text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
        const QUrl url(text);
        if (url.isLocalFile() && QDir::isAbsolutePath(url.toLocalFile()))
            return url.toLocalFile();
    } else if (QDir::isAbsolutePath(text) && !text.contains(QLatin1String("://"))) {
        return text;
    }
    const QString scheme = text.section(QStringLiteral("://"), 0, 0);
    // The text may hold a password: only its kind is named.
    throw UserError(QStringLiteral("The model registry keeps its records in a folder of the node; a store of the "
                                   "kind \"%1\" is not supported")
                        .arg(scheme.left(20)));
}

// Runs fn while holding registry.lock and returns its result; the lock is released when the local
// object is destroyed, also when fn throws. fn must not call a public method that locks, since a
// second lock on the same file would wait out the 30 seconds and fail. A read and the write based
// on it belong in one call, or a change made by another process in between would be lost.
template <class Fn> auto ModelRegistry::_locked(Fn&& fn) const
{
    QLockFile lock(QDir(root).filePath(QStringLiteral("registry.lock")));
    // A lock file older than 60 seconds may be taken over as left behind by a crash, so work under
    // the lock has to stay well below that.
    lock.setStaleLockTime(60000);
    if (!lock.tryLock(30000))
        throw UserError(QStringLiteral("The model registry is locked by another process"));
    return fn();
}

// A missing file means an empty registry, the state before the first write. A damaged or
// unreadable one throws instead of counting as empty, because the next _write() would then replace
// all records with the new one alone.
QJsonObject ModelRegistry::_read() const
{
    QFile f(QDir(root).filePath(QStringLiteral("registry.json")));
    if (!f.exists())
        return {};
    if (!f.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Cannot read the model registry %1").arg(f.fileName()));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw UserError(QStringLiteral("The model registry file %1 is damaged: %2").arg(f.fileName(), err.errorString()));
    return doc.object();
}

// QSaveFile writes a temporary file and puts it in place on commit(), so a failed write leaves the
// earlier registry.json intact. The whole document is replaced, so data has to come from a _read()
// under the same lock.
void ModelRegistry::_write(const QJsonObject& data) const
{
    QSaveFile f(QDir(root).filePath(QStringLiteral("registry.json")));
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(data).toJson()) < 0 || !f.commit())
        throw UserError(QStringLiteral("Cannot write the model registry %1").arg(f.fileName()));
}

// Lookup and append share one lock, so two processes asking for the same new name get the same id.
// Names are compared exactly, including case.
QString ModelRegistry::get_or_create_experiment(const QString& name)
{
    return _locked([&] {
        QJsonObject data = _read();
        QJsonArray exps = data.value(kExperiments).toArray();
        for (const QJsonValue& e : exps)
            if (e.toObject().value("name").toString() == name)
                return e.toObject().value("id").toString();
        // With two experiments stored the next id is "3".
        const QString id = QString::number(exps.size() + 1);
        exps.append(QJsonObject{{"id", id}, {"name", name}, {"created_ms", now_ms()}});
        data.insert(kExperiments, exps);
        _write(data);
        return id;
    });
}

QString ModelRegistry::log_run(const Run& run)
{
    return _locked([&] {
        QJsonObject data = _read();
        Run r = run;
        // An id given by the caller is kept without looking for duplicates; get_run() returns the
        // first match. A generated id is 32 hex digits without a slash, so it fits a runs:/ URI.
        if (r.run_id.isEmpty())
            r.run_id = QUuid::createUuid().toString(QUuid::Id128);
        QJsonArray runs = data.value(kRuns).toArray();
        runs.append(run_to_json(r));
        data.insert(kRuns, runs);
        _write(data);
        return r.run_id;
    });
}

std::optional<ModelRegistry::Run> ModelRegistry::get_run(const QString& run_id) const
{
    // The return type is spelled out because the two returns have different types, which a lambda
    // cannot deduce.
    return _locked([&]() -> std::optional<Run> {
        for (const QJsonValue& v : _read().value(kRuns).toArray())
            if (v.toObject().value("run_id").toString() == run_id)
                return run_from_json(v.toObject());
        return std::nullopt;
    });
}

ModelRegistry::Version ModelRegistry::register_version(const QString& name, const QString& run_id,
                                                       const QString& source_dir, const QString& model_config_json)
{
    if (name.trimmed().isEmpty())
        throw UserError(QStringLiteral("A registered model needs a name"));
    return _locked([&] {
        QJsonObject data = _read();
        QJsonObject models = data.value(kModels).toObject();
        QJsonObject model = models.value(name).toObject();
        QJsonArray versions = model.value("versions").toArray();
        Version v;
        v.name = name;
        // The number is the array position plus one: the first version is 1, and after three
        // versions the next is 4. transition_stage() relies on this when it indexes with version -
        // 1.
        v.version = versions.size() + 1;
        v.created_ms = now_ms();
        v.run_id = run_id;
        v.source_dir = source_dir;
        v.model_config_json = model_config_json;
        versions.append(version_to_json(v));
        if (!model.contains("created_ms"))
            model.insert("created_ms", v.created_ms);
        // Qt's JSON containers are values, so the changed array has to be put back level by level,
        // into model, models and then data; skipping one would write the old content.
        model.insert("versions", versions);
        models.insert(name, model);
        data.insert(kModels, models);
        _write(data);
        return v;
    });
}

// Accepts the stage in any case but stores the listed spelling. Other versions keep their stage,
// so several may be in Production at once; search() and resolve() then take the highest number.
void ModelRegistry::transition_stage(const QString& name, qint64 version, const QString& stage)
{
    const auto it = std::find_if(stages().begin(), stages().end(),
                                 [&](const QString& s) { return s.compare(stage, Qt::CaseInsensitive) == 0; });
    if (it == stages().end())
        throw UserError(QStringLiteral("Unknown stage %1: use None, Staging, Production or Archived").arg(stage));
    _locked([&] {
        QJsonObject data = _read();
        QJsonObject models = data.value(kModels).toObject();
        if (!models.contains(name))
            throw UserError(QStringLiteral("No registered model %1").arg(name));
        QJsonObject model = models.value(name).toObject();
        QJsonArray versions = model.value("versions").toArray();
        // With three versions, 1 to 3 pass and version 3 is element 2. The check has to precede
        // the indexing below.
        if (version < 1 || version > versions.size())
            throw UserError(QStringLiteral("The model %1 has no version %2").arg(name, QString::number(version)));
        QJsonObject v = versions[int(version - 1)].toObject();
        v.insert("stage", *it);
        versions[int(version - 1)] = v;
        model.insert("versions", versions);
        models.insert(name, model);
        data.insert(kModels, models);
        _write(data);
        return 0;
    });
}

// Example: the words a_b new give name ILIKE '%a\_b%' AND name ILIKE '%new%', so the words may
// occur in any order in the name.
QString ModelRegistry::name_search_filter(const QString& words)
{
    QStringList conds;
    for (QString word : words.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        // Backslashes go first; done later, this step would double those added before % and _. The
        // doubled quotes are undone by parse_filter(), before like() sees the pattern.
        word.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        word.replace(QLatin1Char('%'), QStringLiteral("\\%"));
        word.replace(QLatin1Char('_'), QStringLiteral("\\_"));
        word.replace(QLatin1Char('\''), QStringLiteral("''"));
        conds << QStringLiteral("name ILIKE '%%1%'").arg(word);
    }
    return conds.join(QStringLiteral(" AND "));
}

ModelSearchResults ModelRegistry::search(const QString& filter, int max_results) const
{
    // Parsing comes before locking, so a malformed filter fails without waiting for the lock.
    const std::vector<Condition> conds = parse_filter(filter);
    const QJsonObject models = _locked([&] { return _read().value(kModels).toObject(); });
    ModelSearchResults out;
    QStringList names = models.keys();
    // Names that differ only in case are ordered by an exact comparison, which keeps the order
    // definite.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    for (const QString& name : names) {
        const QJsonObject model = models.value(name).toObject();
        const QJsonObject tags = model.value("tags").toObject();
        bool ok = true;
        std::vector<Condition> version_conds;
        // Name and tag conditions are decided once for the model; the others are set aside for its
        // versions. A missing tag fails its condition, even with !=.
        for (const Condition& c : conds) {
            if (c.key == QLatin1String("name"))
                ok = ok && holds(c, name);
            else if (c.key.startsWith(QLatin1String("tag.")))
                ok = ok && tags.contains(c.key.mid(4)) && holds(c, tags.value(c.key.mid(4)).toString());
            else
                version_conds.push_back(c);
        }
        if (!ok)
            continue;
        std::vector<Version> versions;
        for (const QJsonValue& jv : model.value("versions").toArray())
            versions.push_back(version_from_json(jv.toObject()));
        if (!version_conds.empty()) {
            // A single version has to meet all of these conditions together: version = 2 AND stage
            // = 'Production' needs version 2 itself to be in Production. A model without versions
            // fails here.
            const bool any = std::any_of(versions.begin(), versions.end(), [&](const Version& v) {
                return std::all_of(version_conds.begin(), version_conds.end(), [&](const Condition& c) {
                    const QString actual = c.key == QLatin1String("version") ? QString::number(v.version)
                                           : c.key == QLatin1String("stage") ? v.stage
                                                                             : v.run_id;
                    return holds(c, actual);
                });
            });
            if (!any)
                continue;
        }
        ModelSearchResult r;
        r.model_name = name;
        // Goes over all versions, not just those that met the filter. Example: 1 in Production, 2
        // in Staging and 3 in None give latest 3, staging 2 and production 1.
        for (const Version& v : versions) {
            if (!r.latest_v || v.version > *r.latest_v) {
                r.latest_v = v.version;
                r.latest_v_timestamp = v.created_ms;
            }
            if (v.stage == QLatin1String("Staging") && (!r.latest_staging_v || v.version > *r.latest_staging_v)) {
                r.latest_staging_v = v.version;
                r.latest_staging_timestamp = v.created_ms;
            }
            if (v.stage == QLatin1String("Production") && (!r.latest_prod_v || v.version > *r.latest_prod_v)) {
                r.latest_prod_v = v.version;
                r.latest_prod_timestamp = v.created_ms;
            }
        }
        out.results.push_back(r);
        // Names are visited in sorted order, so the limit keeps the first matches by name.
        if (max_results > 0 && int(out.results.size()) >= max_results)
            break;
    }
    return out;
}

std::optional<ModelRegistry::Version> ModelRegistry::resolve(const QString& model_uri) const
{
    const QString uri = model_uri.trimmed();
    static const QRegularExpression models_re(QStringLiteral("^models:/([^/]+)/([^/]+)/?$"));
    static const QRegularExpression runs_re(QStringLiteral("^runs:/([^/]+)(?:/model)?/?$"));
    if (const QRegularExpressionMatch m = runs_re.match(uri); m.hasMatch()) {
        const std::optional<Run> run = get_run(m.captured(1));
        if (!run)
            return std::nullopt;
        // A run has no version number or stage, so these keep their defaults, 0 and None. Its end
        // time stands in for the creation time, and its configuration comes from a tag.
        Version v;
        v.name = run->name;
        v.run_id = run->run_id;
        v.source_dir = run->artifact_dir;
        v.created_ms = run->end_ms;
        v.model_config_json = run->tags.value("model_config_json").toString();
        return v;
    }
    const QRegularExpressionMatch m = models_re.match(uri);
    if (!m.hasMatch())
        throw UserError(QStringLiteral("Not a model URI: %1 (use models:/<name>/<version or stage> or "
                                       "runs:/<run id>/model)")
                            .arg(uri));
    const QString name = m.captured(1);
    const QString which = m.captured(2);
    const QJsonObject models = _locked([&] { return _read().value(kModels).toObject(); });
    if (!models.contains(name))
        return std::nullopt;
    std::optional<Version> found;
    bool is_number = false;
    // A number selects by version alone and is not tried as a stage: models:/sales/3 means version
    // 3, models:/sales/production the highest version in that stage, and models:/sales/latest the
    // highest of all.
    const qint64 number = which.toLongLong(&is_number);
    for (const QJsonValue& jv : models.value(name).toObject().value("versions").toArray()) {
        const Version v = version_from_json(jv.toObject());
        const bool match = is_number ? v.version == number
                                     : which.compare(QLatin1String("latest"), Qt::CaseInsensitive) == 0 ||
                                           v.stage.compare(which, Qt::CaseInsensitive) == 0;
        if (match && (!found || v.version > found->version))
            found = v;
    }
    return found;
}

// One locked read, so the runs, experiments and versions returned belong to the same state.
QJsonObject ModelRegistry::snapshot() const
{
    return _locked([&] { return _read(); });
}

} // namespace lumivorexcore
