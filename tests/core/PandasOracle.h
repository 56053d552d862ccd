#pragma once
// Debian's pandas as the test oracle: runs a pandas expression in
// /usr/bin/python3 and compares the frame it gives with one of ours.
#include "lumivorexcore/frame/DataFrame.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <cmath>

namespace oracle {

// Defines _dump(df): the frame as JSON-ready columns, dtypes, shape and the
// Python text of every cell ("" for missing values).
inline const char* DUMP = R"PY(
import json, sys, numpy as np, pandas as pd
def _txt(v):
    if v is None or (not isinstance(v, (list, tuple)) and pd.isna(v)):
        return ""
    if isinstance(v, (bool, np.bool_)):
        return str(bool(v))
    if isinstance(v, float):
        return repr(float(v))
    return str(v)
def _dump(df):
    return {"columns": [str(c) for c in df.columns], "dtypes": [str(t) for t in df.dtypes],
            "shape": list(df.shape), "cells": [[_txt(v) for v in row] for row in df.itertuples(index=False, name=None)]}
)PY";

inline bool available()
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pandas")});
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

// Runs `code` (which may read sys.argv[1..]) and returns what it printed as JSON.
inline QJsonObject run(const QString& code, const QStringList& args = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("PYTHONWARNINGS"), QStringLiteral("ignore"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), code} + args);
    if (!p.waitForFinished(120000)) {
        qWarning("pandas oracle timed out");
        return {};
    }
    const QByteArray out = p.readAllStandardOutput();
    if (p.exitCode() != 0) {
        qWarning("pandas oracle failed: %s", p.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
}

// The frame pandas makes with `expr` (e.g. "pd.read_csv(sys.argv[1])").
inline QJsonObject frame(const QString& expr, const QStringList& args = {})
{
    return run(QString::fromLatin1(DUMP) + QStringLiteral("df = %1\nprint(json.dumps(_dump(df)))\n").arg(expr), args);
}

// Several frames in one run: each named code block assigns `df`; the
// answer maps each name to its frame (or to {"error": text}).
inline QJsonObject frames(const QList<QPair<QString, QString>>& blocks, const QStringList& args = {})
{
    QString code = QString::fromLatin1(DUMP) + QStringLiteral("_res = {}\n");
    int i = 0;
    for (const auto& b : blocks) {
        QString body = b.second;
        body.replace(QLatin1Char('\n'), QStringLiteral("\n        "));
        code += QStringLiteral("def _case_%1():\n    try:\n        %2\n        return _dump(df)\n"
                               "    except Exception as e:\n        return {'error': repr(e)}\n"
                               "_res[%3] = _case_%1()\n")
                    .arg(i++)
                    .arg(body, QString::fromUtf8(QJsonDocument(QJsonArray{b.first}).toJson(QJsonDocument::Compact))
                                       .mid(1)
                                       .chopped(1));
    }
    code += QStringLiteral("print(json.dumps(_res))\n");
    return run(code, args);
}

inline QJsonObject dump(const lumivorexcore::DataFramePtr& df)
{
    QJsonObject o;
    o["columns"] = QJsonArray::fromStringList(df->columns());
    o["dtypes"] = QJsonArray::fromStringList(df->dtypes());
    o["shape"] = QJsonArray{double(df->row_count()), df->column_count()};
    QJsonArray cells;
    const lumivorexcore::FrameWindow w = df->window(0, df->row_count(), {}, false);
    for (int64_t r = 0; r < w.rows; ++r) {
        QJsonArray row;
        for (int c = 0; c < int(w.columns.size()); ++c)
            row.append(lumivorexcore::cell_text(w.at(r, c), w.column_dtypes[c]));
        cells.append(row);
    }
    o["cells"] = cells;
    return o;
}

// True when two cell texts stand for the same value. Where `ours_int` holds
// (our integer column that pandas turned into float64 because of missing
// values), "3" equals "3.0". With a tolerance, numbers compare relatively.
// -0.0 and 0.0 differ (a group's label, the sign 1 / x takes).
inline bool same_cell(const QString& ours, const QString& theirs, bool ours_int, double tolerance)
{
    if (ours == theirs)
        return true;
    bool ok1 = false, ok2 = false;
    const double a = ours.toDouble(&ok1), b = theirs.toDouble(&ok2);
    if (!ok1 || !ok2)
        return false;
    if (a == 0 && b == 0 && std::signbit(a) != std::signbit(b))
        return false;
    if (ours_int)
        return a == b;
    return tolerance > 0 && std::fabs(a - b) <= tolerance * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

// How our column dtypes differ from pandas' ("" when they do not), with the
// quirks difference() accepts; `int_vs_float` marks the columns compared
// through a quirk (see same_cell). A read makes an integer column float64
// only to hold a missing value: given `their_missing` (which of pandas'
// columns hold one), int64 passes for float64 only there; without it (a
// step's result, whose float64 may come from missing values of its source)
// and with `int_float_either_way`, always.
inline QString dtype_difference(const QStringList& ours, const QStringList& theirs, bool int_float_either_way,
                                std::vector<bool>* int_vs_float, const std::vector<bool>* their_missing = nullptr)
{
    int_vs_float->assign(std::size_t(ours.size()), false);
    for (int c = 0; c < ours.size() && c < theirs.size(); ++c) {
        const QString& o = ours[c];
        const QString& t = theirs[c];
        if (o == t)
            continue;
        const bool missing = !their_missing
                             || (std::size_t(c) < their_missing->size() && (*their_missing)[std::size_t(c)]);
        // pandas holds booleans with missing values as objects.
        const bool quirk = (o == "int64" && t == "float64" && (missing || int_float_either_way))
                           || (o == "bool" && t == "object") || (int_float_either_way && o == "float64" && t == "int64");
        if (!quirk)
            return QStringLiteral("column %1: ours %2, pandas %3").arg(c).arg(o, t);
        (*int_vs_float)[std::size_t(c)] = true;
    }
    return {};
}

// Which of pandas' columns in its dump hold a missing value ("").
inline std::vector<bool> missing_in(const QJsonObject& theirs)
{
    const QJsonArray columns = theirs["columns"].toArray();
    std::vector<bool> out(std::size_t(columns.size()), false);
    for (const QJsonValue& row : theirs["cells"].toArray()) {
        const QJsonArray cells = row.toArray();
        for (int c = 0; c < cells.size() && std::size_t(c) < out.size(); ++c)
            if (cells[c].toString().isEmpty())
                out[std::size_t(c)] = true;
    }
    return out;
}

// How our frame differs from pandas' dump ("" when it does not). pandas
// turns an integer column with missing values into float64; we keep int64
// (and compare values; with `read`, only where pandas' column holds a
// missing value), and pandas' object column of all-missing values is
// float64 on both sides. `int_float_either_way` also accepts int64 where
// pandas gives float64 without missing values (pandas' pivot downcast is
// the reverse case and is accepted the same way).
inline QString difference(const lumivorexcore::DataFramePtr& df, const QJsonObject& theirs, double tolerance = 0,
                          bool int_float_either_way = false, bool read = false)
{
    if (theirs.isEmpty())
        return QStringLiteral("pandas gave no answer");
    const QJsonObject ours = dump(df);
    auto texts = [](const QJsonValue& v) {
        QStringList out;
        for (const QJsonValue& x : v.toArray())
            out << (x.isString() ? x.toString() : QString::number(x.toDouble()));
        return out;
    };
    if (texts(ours["columns"]) != texts(theirs["columns"]))
        return QStringLiteral("columns: ours [%1], pandas [%2]")
            .arg(texts(ours["columns"]).join(", "), texts(theirs["columns"]).join(", "));
    if (texts(ours["shape"]) != texts(theirs["shape"]))
        return QStringLiteral("shape: ours %1, pandas %2")
            .arg(texts(ours["shape"]).join(" x "), texts(theirs["shape"]).join(" x "));
    std::vector<bool> int_vs_float;
    const std::vector<bool> missing = missing_in(theirs);
    const QString types = dtype_difference(texts(ours["dtypes"]), texts(theirs["dtypes"]), int_float_either_way,
                                           &int_vs_float, read ? &missing : nullptr);
    if (!types.isEmpty())
        return types;
    const QJsonArray oc = ours["cells"].toArray(), tc = theirs["cells"].toArray();
    for (int r = 0; r < oc.size(); ++r) {
        const QJsonArray orow = oc[r].toArray(), trow = tc[r].toArray();
        for (int c = 0; c < orow.size(); ++c) {
            const QString o = orow[c].toString(), t = trow[c].toString();
            if (!same_cell(o, t, int_vs_float[std::size_t(c)], tolerance))
                return QStringLiteral("cell (%1, %2): ours '%3', pandas '%4'").arg(r).arg(c).arg(o, t);
        }
    }
    return {};
}

// Compares our frame with pandas' dump (see difference()).
inline void compare(const lumivorexcore::DataFramePtr& df, const QJsonObject& theirs, double tolerance = 0,
                    bool int_float_either_way = false)
{
    const QString d = difference(df, theirs, tolerance, int_float_either_way);
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

// How a frame read from a file differs from the frame pandas reads from it
// (see difference(); int64 passes for float64 only where pandas' column
// holds a missing value).
inline QString read_difference(const lumivorexcore::DataFramePtr& df, const QJsonObject& theirs)
{
    return difference(df, theirs, 0, false, true);
}

// Compares a frame read from a file with pandas' read (see read_difference()).
inline void compare_read(const lumivorexcore::DataFramePtr& df, const QJsonObject& theirs)
{
    const QString d = read_difference(df, theirs);
    QVERIFY2(d.isEmpty(), qPrintable(d));
}

} // namespace oracle
