// The filter and formula parser on any text: it gives a tree or an
// ExprParseError, never a crash, a stack overflow or a hang. Filters are also
// compiled to SQL against a small frame of each column type.
#include "FuzzHome.h"

#include "lumivorexcore/dataprep/ExprParser.h"
#include "lumivorexcore/dataprep/FilterCompiler.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"

#include <cstddef>
#include <cstdint>

using namespace lumivorexcore;

namespace {

// The option sets of the filter, of formulas and of neither.
std::vector<ExprParseOptions> option_sets(const QStringList& columns)
{
    ExprParseOptions filter;
    filter.columns = columns;
    filter.bare_values = true;
    ExprParseOptions formula;
    formula.columns = columns;
    formula.placeholders = true;
    formula.condition_args = true;
    ExprParseOptions plain;
    plain.calls = false;
    return {filter, formula, plain};
}

const DataFrame& frame()
{
    static const DataFramePtr df = DataFrame::from_rows(
        {"A", "B", "City", "Flag", "Day", "a]b"}, {"int64", "float64", "object", "bool", "datetime64[ns]", "category"},
        {{int64_t(1), 0.5, QString("Paris"), true, duck::Timestamp{0}, QString("x")},
         {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, QString("y")}});
    return *df;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    lvx_fuzz::home();
    frame();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    static const std::vector<ExprParseOptions> sets = option_sets(frame().columns());
    for (const ExprParseOptions& o : sets) {
        try {
            ExprParser::parse(text, o);
        } catch (const ExprParseError&) {
        }
    }
    try {
        FilterCompiler::compile(text, frame());
    } catch (const UserError&) {
    }
    return 0;
}
