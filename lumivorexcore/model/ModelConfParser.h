#pragma once
// A model configuration file (".conf"): a portable model that needs no
// pickled file. It is a JSON object:
//   {"name": ..., "desc": ..., "contact": ..., "predicted_label_name": ...,
//    "problem_type": "CLASSIFICATION" | "REGRESSION",
//    "features": [{"name": ..., "help": ..., "type": "number"|"text"}, ...],
//    "model": {...}}   // see ExcelModel.h for the model's forms
// The node writes one beside every spreadsheet model; the prediction dialog
// reads one from the user's computer.
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace lumivorexcore {

class ModelConfParser {
public:
    // `path` names the file (for messages); `text` is its content. A text
    // that is not a JSON object leaves the fields empty and makes
    // verify_model_conf say so.
    ModelConfParser(const QString& path, const QString& text);

    // "" when the configuration is usable, otherwise what is wrong with it.
    QString verify_model_conf() const;

    QString path;
    QString name;
    QString desc;
    QString contact;
    QString predicted_label_name;
    QString problem_type;
    QStringList features_list;
    QStringList features_help_list; // one entry per feature, "" without help
    QJsonObject model;              // the model's own object
    QJsonObject conf;               // the whole object as read

private:
    QString _parse_error;
};

} // namespace lumivorexcore
