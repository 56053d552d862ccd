/*
 * Translates a small JSON model into an Excel formula and writes a workbook that applies it on
 * every data row. The formula is built as text from the inside out: cell references and fills make
 * terms, and terms make a sum or nested IFs. Writing first tries the formula for one row, then
 * fills a workbook in a temporary folder, closes it, corrects its numbers and copies it to the
 * target. The order of "features" decides the columns in both the formulas and the sheet, so the
 * two must keep using the same array.
 */
#include "lumivorexcore/model/ExcelModel.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/io/AtomicFile.h"
#include "lumivorexcore/io/XlsxNumbers.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <xlsxwriter.h>

namespace lumivorexcore {

namespace {

// Excel's longest formula.
constexpr int kMaxFormulaLength = 8192;

// Takes a zero-based column. Letters have no zero digit, hence the c - 1 in each step: column 27
// starts with c = 28, gives "B", goes on with c = 1, gives "A" and ends as "AB".
QString column_name(int col)
{
    QString s;
    for (int c = col + 1; c > 0; c = (c - 1) / 26)
        s.prepend(QChar('A' + (c - 1) % 26));
    return s;
}

// Seventeen significant digits are enough for any double to read back unchanged; 0.1 becomes
// 0.10000000000000001.
QString number(double v) { return QString::number(v, 'g', 17); }

// Excel writes a quote inside a text as two, so a"b becomes "a""b".
QString quoted(const QString& text)
{
    QString t = text;
    t.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + t + QLatin1Char('"');
}

// A value that is neither number, boolean nor text, such as null, becomes the empty text "".
QString literal(const QJsonValue& v)
{
    if (v.isDouble())
        return number(v.toDouble());
    if (v.isBool())
        return v.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    return quoted(v.toString());
}

// Builds formula parts for one sheet row; row is one-based, as in Excel's references.
struct Cells {
    QJsonArray features;
    int row;

    // The position in "features" is also the column; if a name occurs twice, the first one is
    // used.
    int index(const QString& name) const
    {
        for (int i = 0; i < features.size(); ++i)
            if (features[i].toObject().value("name").toString() == name)
                return i;
        throw UserError(QStringLiteral("The spreadsheet model uses the unknown feature %1").arg(name));
    }

    // The term's value in the row, with the feature's fill for a blank cell.
    QString term(const QJsonObject& t) const
    {
        const QString name = t.value("feature").toString();
        const int i = index(name);
        const QJsonObject f = features[i].toObject();
        const QString cell = column_name(i) + QString::number(row);
        // A blank cell counts as the fill level. With "red" as both level and fill, cell B2 gives
        // IF(OR(B2="red",B2=""),1,0); with another fill the blank test is left out and a blank
        // gives 0. Filling both placeholders in one arg call keeps a percent sign in a level from
        // being taken for a placeholder.
        if (t.contains("equals")) {
            const QString lv = t.value("equals").toString();
            const bool fill_is_level = f.value("fill").toString() == lv;
            return fill_is_level ? QStringLiteral("IF(OR(%1=%2,%1=\"\"),1,0)").arg(cell, quoted(lv))
                                 : QStringLiteral("IF(%1=%2,1,0)").arg(cell, quoted(lv));
        }
        return QStringLiteral("IF(ISNUMBER(%1),%1,%2)").arg(cell, number(f.value("fill").toDouble()));
    }

    // The brackets keep a negative coefficient valid after the plus: intercept 1.5, coefficient -2
    // and a fill of 3 in A2 give 1.5+(-2)*IF(ISNUMBER(A2),A2,3).
    QString linear_sum(const QJsonObject& model) const
    {
        QString z = number(model.value("intercept").toDouble());
        for (const QJsonValue& tv : model.value("terms").toArray()) {
            const QJsonObject t = tv.toObject();
            z += QStringLiteral("+(%1)*%2").arg(number(t.value("coef").toDouble()), term(t));
        }
        return z;
    }

    // The root has depth 0, so 30 further levels are accepted. A node with "value" is a leaf even
    // if it has other keys. For an "equals" term a threshold of 0.5 sends matching rows right,
    // since 1<=0.5 is false.
    QString tree(const QJsonObject& node, int depth) const
    {
        if (depth > 30)
            throw UserError(QStringLiteral("The spreadsheet model's tree is too deep"));
        if (node.contains("value"))
            return literal(node.value("value"));
        return QStringLiteral("IF(%1<=%2,%3,%4)")
            .arg(term(node), number(node.value("threshold").toDouble()),
                 tree(node.value("left").toObject(), depth + 1), tree(node.value("right").toObject(), depth + 1));
    }
};

} // namespace

qint64 ExcelModel::max_rows() { return CoreDef::MAX_EXCEL_ROWS - 1; }

// Returns the formula without its leading equals sign, which write() adds.
QString ExcelModel::formula(const QJsonObject& model, int excel_row)
{
    Cells cells{model.value("features").toArray(), excel_row};
    const QString kind = model.value("kind").toString();
    QString f;
    if (kind == QLatin1String("linear")) {
        f = cells.linear_sum(model);
    } else if (kind == QLatin1String("logistic")) {
        const QJsonArray classes = model.value("classes").toArray();
        if (classes.size() != 2)
            throw UserError(QStringLiteral("A logistic spreadsheet model needs two classes"));
        // The positive class is classes[1] and also wins the tie: a sum of 0 gives 1/(1+1) = 0.5.
        f = QStringLiteral("IF(1/(1+EXP(-(%1)))>=0.5,%2,%3)")
                .arg(cells.linear_sum(model), literal(classes[1]), literal(classes[0]));
    } else if (kind == QLatin1String("tree")) {
        f = cells.tree(model.value("root").toObject(), 0);
    } else {
        throw UserError(QStringLiteral("Unknown spreadsheet model kind: %1").arg(kind));
    }
    // The extra one stands for the equals sign, so 8191 characters still pass and 8192 do not.
    if (f.size() + 1 > kMaxFormulaLength)
        throw UserError(QStringLiteral("The spreadsheet model is too large for a formula (%1 characters)").arg(f.size()));
    return f;
}

void ExcelModel::write(const QJsonObject& model_conf, const QString& path, qint64 num_rows, const QJsonObject& sample)
{
    const QJsonObject model = model_conf.value("model").toObject();
    const QJsonArray features = model.value("features").toArray();
    if (num_rows < 1)
        num_rows = 1;
    if (num_rows > max_rows())
        throw UserError(QStringLiteral("A spreadsheet model holds at most %1 rows").arg(max_rows()));
    formula(model, 2); // fails early for a model that cannot be written

    // Built beside the target and removed with its content on every way out, including a throw.
    // The target itself is first touched by the last call.
    QTemporaryDir tmp(QDir(QFileInfo(path).absolutePath()).filePath(QStringLiteral(".xl_model_XXXXXX")));
    if (!tmp.isValid())
        throw UserError(QStringLiteral("Cannot write into the folder of %1").arg(path));
    const QByteArray file = QFile::encodeName(tmp.filePath(QStringLiteral("model.xlsx")));
    lxw_workbook* wb = workbook_new(file.constData());
    if (!wb)
        throw UserError(QStringLiteral("Cannot create the workbook %1").arg(path));
    // Closing also frees the workbook, so neither it nor its sheets may be used once this has
    // thrown.
    auto check = [&](lxw_error e) {
        if (e != LXW_NO_ERROR) {
            workbook_close(wb);
            throw UserError(QStringLiteral("Cannot write the workbook %1: %2").arg(path, lxw_strerror(e)));
        }
    };
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Model");
    XlsxNumbers numbers; // the "Model" sheet's numbers, put right once written
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    const QString label = model_conf.value("predicted_label_name").toString();
    for (int c = 0; c < features.size(); ++c)
        check(worksheet_write_string(ws, 0, lxw_col_t(c),
                                     features[c].toObject().value("name").toString().toUtf8().constData(), bold));
    check(worksheet_write_string(ws, 0, lxw_col_t(features.size()),
                                 (label + QStringLiteral(" (predicted)")).toUtf8().constData(), bold));
    for (qint64 r = 0; r < num_rows; ++r) {
        // The library counts rows from 0 and formulas from 1: the first data row, r = 0, is row 1
        // here and row 2 in its formula.
        const lxw_row_t row = lxw_row_t(r + 1);
        for (int c = 0; c < features.size(); ++c) {
            const QJsonObject f = features[c].toObject();
            const QJsonArray values = sample.value(f.value("name").toString()).toArray();
            // The cell stays blank where the sample has no value, and the formula then uses the
            // fill.
            if (r >= values.size() || values[int(r)].isNull())
                continue;
            const QJsonValue v = values[int(r)];
            // A number in a text feature is written as text, because Excel does not treat the
            // number 3 as equal to the text "3".
            if (f.value("type").toString() == QLatin1String("number") && v.isDouble()) {
                check(worksheet_write_number(ws, row, lxw_col_t(c), v.toDouble(), nullptr));
                numbers.note(uint32_t(row), uint32_t(c), v.toDouble());
            } else
                check(worksheet_write_string(ws, row, lxw_col_t(c),
                                             (v.isDouble() ? number(v.toDouble()) : v.toVariant().toString())
                                                 .toUtf8()
                                                 .constData(),
                                             nullptr));
        }
        const QString f = QLatin1Char('=') + formula(model, int(r + 2));
        check(worksheet_write_formula(ws, row, lxw_col_t(features.size()), f.toUtf8().constData(), nullptr));
    }
    lxw_worksheet* about = workbook_add_worksheet(wb, "About");
    const QStringList lines{QStringLiteral("Model: ") + model_conf.value("name").toString(),
                            QStringLiteral("Description: ") + model_conf.value("desc").toString(),
                            QStringLiteral("Contact: ") + model_conf.value("contact").toString(),
                            QStringLiteral("Kind: ") + model.value("kind").toString(),
                            QStringLiteral("Blank cells take the feature's typical value.")};
    for (int i = 0; i < lines.size(); ++i)
        check(worksheet_write_string(about, lxw_row_t(i), 0, lines[i].toUtf8().constData(), nullptr));
    // Not passed to check(), which would close the workbook a second time; workbook_close frees it
    // even when it fails.
    const lxw_error closed = workbook_close(wb);
    if (closed != LXW_NO_ERROR)
        throw UserError(QStringLiteral("Cannot write the workbook %1: %2").arg(path, lxw_strerror(closed)));
    // The file exists only after closing, and its numbers must be corrected before it is copied to
    // the target.
    numbers.write_into(QString::fromLocal8Bit(file), tmp.path());
    AtomicFile::copy_into(QString::fromLocal8Bit(file), path, false);
}

} // namespace lumivorexcore
