/*
 * Runs a formula's UDF as one request to a pooled Python worker, with arguments and result passed
 * as frames through one FrameCodec, and lets the worker's exceptions (PythonError, PyCallStopped)
 * pass to the caller unchanged.
 */
#include "lumivorexcore/pyworker/PyUdfCaller.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"

#include <mutex>

namespace lumivorexcore {

DataFramePtr PyUdfCaller::call_udf(const UdfDef& udf, const DataFramePtr& args)
{
    if (!args)
        throw LVXException(QStringLiteral("No arguments given for %1").arg(udf.name));
    PyMessage req;
    req.header.insert(QStringLiteral("op"), QStringLiteral("call_udf"));
    req.header.insert(QStringLiteral("name"), udf.name);
    req.header.insert(QStringLiteral("code"), udf.code);
    req.header.insert(QStringLiteral("warnings_as_errors"), udf.warnings_as_errors);
    // Has to live until decode() is done: its destructor keeps or removes the shared files that
    // the request names.
    FrameCodec exchange;
    req.header.insert(QStringLiteral("frame"), exchange.encode(args));
    const PyMessage reply = PyWorkerPool::instance().call(req);
    DataFramePtr out = exchange.decode(reply, FrameCodec::Keep::InPlace);
    // A function without arguments is called once; one value answers every
    // row when the function gave one for the whole column.
    const int64_t rows = args->column_count() == 0 ? 1 : args->row_count();
    // With 5 rows, 5 values or 1 pass and 3 throw; without argument columns rows is 1, so just a
    // single value passes.
    if (out->column_count() != 1 || (out->row_count() != rows && out->row_count() != 1))
        throw LVXException(QStringLiteral("%1 gave %2 values for %3 rows").arg(udf.name, QString::number(out->row_count()), QString::number(rows)));
    return out;
}

void install_python_udf_caller()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A caller set earlier stays; the flag is spent either way, so later calls change nothing.
        if (!udf_caller())
            set_udf_caller(std::make_shared<PyUdfCaller>());
    });
}

} // namespace lumivorexcore
