/*
 * Brings together the operations a data preparation screen needs: the function catalogue, trial
 * evaluation of formulas, sampling, running one step, and storing and checking user-defined
 * functions. Most methods hand over to the formula engine, the step executor or UdfStore, and work
 * on Python code goes as a message with an "op" name to the PyWorkerPool. What the worker reports
 * about UDF code is cached for the whole process, keyed by the code text. The UDF list of an
 * object is renewed only by populate_arr_udf_related(), so call that after saving or deleting a
 * UDF.
 */
#include "lumivorexcore/dataprep/DataPrepC.h"

#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/dataprep/FormulaEngine.h"
#include "lumivorexcore/dataprep/FunctionCatalog.h"
#include "lumivorexcore/dataprep/UdfStore.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/pyworker/PyUdfCaller.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QHash>
#include <QJsonArray>

#include <mutex>

namespace lumivorexcore {

namespace {

// Catalogue entries read from UDF code, by code text: the tree is rebuilt
// often and the code rarely changes.
struct InfoCache {
    // Guards by_code, which all DataPrepC objects share.
    std::mutex mutex;
    QHash<QString, QJsonObject> by_code;
};

InfoCache& info_cache()
{
    // A function-local static is built on first use, and C++ makes that initialization
    // thread-safe.
    static InfoCache c;
    return c;
}

// Code the worker could not read still gives an entry, with the error as its description and no
// parameters, so the user sees the UDF and why it fails. An empty info object yields just the name
// and the category.
LVXFunction entry_from_info(const QString& stored_name, const QJsonObject& info)
{
    LVXFunction f;
    f.name = stored_name.toUpper();
    f.category = QStringLiteral("UDF");
    const QString error = info.value(QStringLiteral("error")).toString();
    if (!error.isEmpty()) {
        f.description = QStringLiteral("This UDF cannot be read: %1").arg(error);
        f.return_type = QStringLiteral("Any");
        return f;
    }
    f.description = info.value(QStringLiteral("description")).toString();
    f.return_type = info.value(QStringLiteral("return_type")).toString();
    for (const QJsonValue& p : info.value(QStringLiteral("params")).toArray()) {
        const QJsonArray a = p.toArray();
        // at() past the end gives an undefined value that converts to empty text, so a short row
        // still yields three strings.
        f.arr_param << QStringList{a.at(0).toString(), a.at(1).toString(), a.at(2).toString()};
    }
    return f;
}

} // namespace

// The word boundary and the bracket make it match calls only: "1+UDF_TAX(price)" matches as
// "UDF_TAX(", while "MYUDF_TAX(" and "UDF_TAX (" do not. The match includes the opening bracket
// and is case-sensitive.
const QRegularExpression DataPrepC::UDF_FORMULA_REGEX(QStringLiteral("\\bUDF_[A-Za-z0-9_]+\\("));

DataPrepC::DataPrepC() : arr_f(builtin_functions()) { install_python_udf_caller(); }

// Collects the stored codes, asks the worker in one request about those not yet cached, then
// builds the list. The new list is assigned at the very end, so an exception from the worker call
// leaves the previous arr_udf in place.
void DataPrepC::populate_arr_udf_related()
{
    const QStringList names = UdfStore::names();
    QStringList codes;
    // codes runs parallel to names, and the loop that builds the entries pairs them by index.
    for (const QString& n : names)
        codes << UdfStore::get_code(n);

    QStringList missing;
    {
        InfoCache& c = info_cache();
        std::lock_guard<std::mutex> g(c.mutex);
        for (const QString& code : codes) {
            // Two UDFs with identical code need a single question, since the cache goes by code
            // and not by name.
            if (!c.by_code.contains(code) && !missing.contains(code))
                missing << code;
        }
    }
    if (!missing.isEmpty()) {
        PyMessage req;
        req.header.insert(QStringLiteral("op"), QStringLiteral("udf_info"));
        req.header.insert(QStringLiteral("codes"), QJsonArray::fromStringList(missing));
        // Called without the cache lock, so other threads can use the cache while the worker is
        // busy. Two threads may then ask about the same code, and the later insert simply replaces
        // the earlier one.
        const PyMessage reply = PyWorkerPool::instance().call(req);
        const QJsonArray infos = reply.header.value(QStringLiteral("infos")).toArray();
        InfoCache& c = info_cache();
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.by_code.size() > 1000)
            c.by_code.clear();
        // Answers are matched to the questions by position. If the reply is shorter, the remaining
        // codes stay uncached and are asked about again next time.
        for (int i = 0; i < missing.size() && i < infos.size(); ++i)
            c.by_code.insert(missing[i], infos[i].toObject());
    }

    QList<LVXFunction> out;
    InfoCache& c = info_cache();
    std::lock_guard<std::mutex> g(c.mutex);
    for (int i = 0; i < names.size(); ++i)
        out << entry_from_info(names[i], c.by_code.value(codes[i]));
    arr_udf = out;
}

CellValue DataPrepC::instant_eval(const QString& formula, const DataFramePtr& df, int64_t row,
                                  const QStringList& arr_used_udf, bool warnings_as_errors) const
{
    QList<UdfDef> udfs = udf_defs_from_code_list(arr_used_udf);
    // The flag is set on this call's own list of definitions, so it does not carry over to later
    // evaluations.
    for (UdfDef& u : udfs)
        u.warnings_as_errors = warnings_as_errors;
    // The namespace is needed: inside the class the plain name finds this method and hides the
    // free function.
    return lumivorexcore::instant_eval(formula, df, row, udfs);
}

// A blank method means TOP, so "" with size 5 asks for the first 5 rows. ALL, or no size at all,
// returns the very frame passed in rather than a new one.
DataFramePtr DataPrepC::sample(const DataFramePtr& df, const QString& sampling_method,
                               std::optional<int64_t> sample_size)
{
    if (!df)
        throw UserError(QStringLiteral("There is no data to sample"));
    SamplingMethod method = SamplingMethod::TOP;
    if (!sampling_method.trimmed().isEmpty()) {
        const std::optional<SamplingMethod> m = parse_sampling_method(sampling_method);
        if (!m)
            throw UserError(QStringLiteral("Unknown sampling method '%1'").arg(sampling_method));
        method = *m;
    }
    // Checked before the ALL shortcut, so ALL with -1 is an error too. This differs from
    // DaskSession::export_frame(), where a size below 0 means every row.
    if (sample_size && *sample_size < 0)
        throw UserError(QStringLiteral("The sample size cannot be negative (%1)").arg(*sample_size));
    if (method == SamplingMethod::ALL || !sample_size)
        return df;
    return df->sample(method, *sample_size);
}

// Passes on just the frame from the executor's result; the caller has to keep it, as nothing is
// stored here.
DataFramePtr DataPrepC::run_step(const DataFramePtr& df, const Step& step) const
{
    return StepExecutor::apply(df, step).df;
}

// Returns the worker's error text, empty when the reply carries none. Nothing is saved, and
// save_udf() does not call this itself.
QString DataPrepC::validate_udf(const QString& code)
{
    PyMessage req;
    req.header.insert(QStringLiteral("op"), QStringLiteral("validate_udf"));
    req.header.insert(QStringLiteral("code"), code);
    return PyWorkerPool::instance().call(req).header.value(QStringLiteral("error")).toString();
}

QString DataPrepC::get_udf_code(const QString& name) { return UdfStore::get_code(name); }

void DataPrepC::save_udf(const QString& name, const QString& code) { UdfStore::save(name, code); }

bool DataPrepC::delete_udf(const QString& name) { return UdfStore::remove(name); }

// Uses call_in_user_namespace(), as eval_in_user_namespace() does, whereas the UDF requests go
// through call(). The reply is dropped, so code that should give a value back belongs in
// eval_in_user_namespace().
void DataPrepC::run_in_user_namespace(const QString& code)
{
    PyMessage req;
    req.header.insert(QStringLiteral("op"), QStringLiteral("exec_user"));
    req.header.insert(QStringLiteral("code"), code);
    PyWorkerPool::instance().call_in_user_namespace(req);
}

QString DataPrepC::eval_in_user_namespace(const QString& expression)
{
    PyMessage req;
    req.header.insert(QStringLiteral("op"), QStringLiteral("eval_user"));
    req.header.insert(QStringLiteral("expr"), expression);
    // A "value" that is absent or not a JSON string comes back as empty text.
    return PyWorkerPool::instance().call_in_user_namespace(req).header.value(QStringLiteral("value")).toString();
}

} // namespace lumivorexcore
