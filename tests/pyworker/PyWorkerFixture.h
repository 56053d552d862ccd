#pragma once
// What the Python worker tests share: the engine set up for them and the
// helpers that make frames and read the worker's log.
#include "Processes.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/dataprep/UdfStore.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/PyTestOutcome.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/pyworker/SentColumnFiles.h"
#include "lumivorexcore/pyworker/WorkerLog.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include "CsvExport.h"
#include "EnvVar.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/wait.h>

using namespace lumivorexcore;

Q_DECLARE_METATYPE(std::vector<CellValue>)

namespace pyworker_test {

using Cells = std::vector<CellValue>;

// Kind and text of the exception a call throws; empty kind when none.
struct Failure {
    QString kind; // "python", "user", "engine"
    QString text; // Err::get_err_traceback()
    QString what;
};

inline Failure failure_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const PythonError&) {
        return {QStringLiteral("python"), Err::get_err_traceback(), Err::exception_text(std::current_exception())};
    } catch (const UserError&) {
        return {QStringLiteral("user"), Err::get_err_traceback(), Err::exception_text(std::current_exception())};
    } catch (const std::exception&) {
        return {QStringLiteral("engine"), Err::get_err_traceback(), Err::exception_text(std::current_exception())};
    }
    return {};
}

// The line number the formula builder reads from an error text: the digits
// between the first "line " and the next ")"; -1 when there are none.
inline int faulty_line(const QString& text)
{
    const int at = text.indexOf(QLatin1String("line "));
    if (at < 0)
        return -1;
    const int close = text.indexOf(QLatin1Char(')'), at);
    if (close < 0)
        return -1;
    bool ok = false;
    const int n = text.mid(at + 5, close - at - 5).toInt(&ok);
    return ok ? n : -1;
}

inline Step code_step(const QString& code, bool encoded = false)
{
    const QString block = encoded ? QString::fromLatin1(code.toUtf8().toBase64()) : code;
    return Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, block}, {StepParam::CODE_BLOCK_IS_ENCODED, encoded}});
}

inline DataFramePtr run_code(const DataFramePtr& df, const QString& code)
{
    return DataPrepC().run_step(df, code_step(code));
}

inline DataFramePtr small_frame()
{
    return DataFrame::from_rows({"x", "name"}, {"int64", "object"},
                                {{int64_t(1), QString("a")}, {int64_t(2), QString("b")}, {int64_t(3), CellValue{}}});
}

inline QString texts(const DataFramePtr& df, int col)
{
    QStringList out;
    for (int64_t r = 0; r < df->row_count(); ++r)
        out << (is_na(df->value(r, col)) ? QStringLiteral("<NA>") : df->cell_text(r, col));
    return out.join(QLatin1Char('|'));
}

inline Step udf_formula_step(const QString& formula, const QString& code)
{
    return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "y"},
                                        {StepParam::FORMULA_EXPRESSION, formula},
                                        {StepParam::UDF_DEF_CODE_LIST, QStringList{code}}});
}

// The answer files of the engine's temporary folder this process maps, by
// the name they had (removed from the folder: "(deleted)" follows).
inline QStringList mapped_answer_files()
{
    QFile f(QStringLiteral("/proc/self/maps"));
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no map)")};
    const QByteArray folder = QFile::encodeName(QDir(CoreDef::TEMP_FOLDER()).absolutePath());
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const int at = line.indexOf(folder + "/pyx-");
        if (at >= 0 && line.contains("-out"))
            out << QFile::decodeName(line.mid(at));
    }
    return out;
}

// While it lives, answers kept as the worker wrote them are mapped from
// their files (`mapped`) or all read into memory.
struct AnswersMapped {
    explicit AnswersMapped(bool mapped) { FrameCodec::set_held_answer_bytes(mapped ? 0 : INT64_MAX); }
    ~AnswersMapped() { FrameCodec::set_held_answer_bytes(FrameCodec::DEFAULT_HELD_ANSWER_BYTES); }
    AnswersMapped(const AnswersMapped&) = delete;
    AnswersMapped& operator=(const AnswersMapped&) = delete;
};

inline StepPtr shared_step(const Step& s) { return std::make_shared<Step>(s); }

// The column names, the types, then each row as the grid shows it, read in
// one window rather than a query per cell.
inline QStringList window_cells(const DataFramePtr& df)
{
    const FrameWindow w = df->window(0, df->row_count(), {}, false);
    QStringList out{df->columns().join('|'), df->dtypes().join('|')};
    for (int64_t r = 0; r < w.rows; ++r) {
        QStringList row;
        for (int c = 0; c < int(w.columns.size()); ++c)
            row << w.text(r, c);
        out << row.join('|');
    }
    return out;
}

inline const QString kIdentity = QStringLiteral("def same(df):\n    return df\n");

inline const QString kReturnFrame = QStringLiteral("def f(df):\n    return df\n");

// A run_code request for a worker (function f); the frame has no rows.
inline PyMessage run_code_request(const QString& code)
{
    PyMessage m;
    m.header.insert("op", "run_code");
    m.header.insert("code", code);
    m.header.insert("method", "f");
    m.header.insert("frame", QJsonObject{{"rows", 0}, {"columns", QJsonArray{}}});
    return m;
}

inline PyMessage ping_request()
{
    PyMessage m;
    m.header.insert("op", "ping");
    return m;
}

inline QByteArray log_text()
{
    QFile f(PyWorker::log_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The test home outlives a run: the log cases start from an empty log, not
// from what earlier runs left (the file is emptied past its limit).
inline void start_from_an_empty_log() { QFile::remove(PyWorker::log_path()); }

// The worker's limits as a case that changed them found them.
inline void default_limits()
{
    core_conf_glbl().set_python__call_time_limit_secs(60);
    core_conf_glbl().set_python__memory_limit_mb(0);
}

} // namespace pyworker_test

using namespace pyworker_test;
