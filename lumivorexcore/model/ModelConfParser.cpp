/*
 * Reads a model configuration from JSON text into plain members and reports what is wrong with it.
 * The constructor does not throw for bad JSON; it keeps the message for verify_model_conf(), which
 * callers need to ask before relying on the members.
 */
#include "lumivorexcore/model/ModelConfParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace lumivorexcore {

ModelConfParser::ModelConfParser(const QString& path, const QString& text) : path(path)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    // On this path the other fields keep their initial values. Text that parses but holds an
    // array, for example, also ends here.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        _parse_error = QStringLiteral("%1 is not a model configuration file: %2")
                           .arg(path, err.error != QJsonParseError::NoError ? err.errorString()
                                                                            : QStringLiteral("not a JSON object"));
        return;
    }
    conf = doc.object();
    name = conf.value(QStringLiteral("name")).toString();
    desc = conf.value(QStringLiteral("desc")).toString();
    contact = conf.value(QStringLiteral("contact")).toString();
    predicted_label_name = conf.value(QStringLiteral("predicted_label_name")).toString();
    // Upper-casing lets "regression" pass the check for REGRESSION.
    problem_type = conf.value(QStringLiteral("problem_type")).toString().toUpper();
    for (const QJsonValue& v : conf.value(QStringLiteral("features")).toArray()) {
        const QJsonObject f = v.toObject();
        // Both lists grow together, so one index serves the name and its help; a missing key adds
        // an empty text.
        features_list << f.value(QStringLiteral("name")).toString();
        features_help_list << f.value(QStringLiteral("help")).toString();
    }
    model = conf.value(QStringLiteral("model")).toObject();
}

// Returns one problem per line, or an empty text when none is found.
QString ModelConfParser::verify_model_conf() const
{
    if (!_parse_error.isEmpty())
        return _parse_error;
    QStringList problems;
    if (name.trimmed().isEmpty())
        problems << QStringLiteral("The model has no name.");
    if (problem_type != QLatin1String("CLASSIFICATION") && problem_type != QLatin1String("REGRESSION"))
        problems << QStringLiteral("The problem type must be CLASSIFICATION or REGRESSION.");
    // Asks the raw value, since the feature list is empty both for a missing key and for an empty
    // array.
    if (!conf.value(QStringLiteral("features")).isArray())
        problems << QStringLiteral("The model lists no features.");
    for (int i = 0; i < features_list.size(); ++i)
        if (features_list[i].isEmpty())
            problems << QStringLiteral("Feature %1 has no name.").arg(i + 1);
    // A set drops repeats: a, b, a leaves 2 names against 3.
    if (QSet<QString>(features_list.begin(), features_list.end()).size() != features_list.size())
        problems << QStringLiteral("A feature is listed twice.");
    // Compared as written, so "Linear" is refused.
    const QString kind = model.value(QStringLiteral("kind")).toString();
    if (kind != QLatin1String("linear") && kind != QLatin1String("logistic") && kind != QLatin1String("tree"))
        problems << QStringLiteral("The model kind must be linear, logistic or tree.");
    return problems.join(QLatin1Char('\n'));
}

} // namespace lumivorexcore
