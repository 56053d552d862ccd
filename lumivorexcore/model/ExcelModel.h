#pragma once
// The spreadsheet ("Excel") model: a model simple enough to be written as
// formulas. The "model" object of a model configuration (ModelConfParser)
// takes one of three forms, each with "features":
//   [{"name", "type": "number"|"text", "fill": value, "levels": [text...]}]
// ("fill" stands in for a blank or, for numbers, a non-number cell):
//   {"kind": "linear",   "intercept": b, "terms": [term + {"coef": c}, ...]}
//   {"kind": "logistic", "intercept": b, "terms": [...], "classes": [neg, pos]}
//   {"kind": "tree", "root": node}
// A term is {"feature": f} (its number) or {"feature": f, "equals": text}
// (1 when the text equals, else 0). A tree node is a term with "threshold",
// "left" (term <= threshold) and "right", or a leaf {"value": v}. A logistic
// model predicts pos when 1/(1+EXP(-z)) >= 0.5.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace lumivorexcore {

class ExcelModel {
public:
    // Writes the workbook: the sheet "Model" with a header row (the features,
    // then the predicted label followed by " (predicted)"), `num_rows` rows
    // whose last cell is the prediction formula over the row's feature cells,
    // filled from `sample` (feature name to a list of cell values) where it
    // has values; and the sheet "About" naming the model. Replaces `path`
    // only once the new workbook is complete. Throws UserError for a
    // configuration it cannot write.
    static void write(const QJsonObject& model_conf, const QString& path, qint64 num_rows,
                      const QJsonObject& sample = {});

    // The prediction formula of row `excel_row` (1-based), the features
    // standing in the columns A, B, ... in the order of "features".
    static QString formula(const QJsonObject& model, int excel_row);

    // Rows of a workbook at most (the sheet's limit minus the header).
    static qint64 max_rows();
};

} // namespace lumivorexcore
