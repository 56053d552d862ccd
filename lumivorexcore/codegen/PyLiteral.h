#pragma once
// Python source literals for values that generated code embeds. Every text
// becomes a quoted literal with each character outside printable ASCII, the
// quote and the backslash escaped, so no value can end the literal or the
// line it stands in.
#include "lumivorexcore/worksheet/StepValue.h"

#include <QString>
#include <QStringList>

namespace lumivorexcore::codegen {

// 'text' with escapes; py_str("a'b\n") == "'a\\'b\\n'".
QString py_str(const QString& text);
// ['a', 'b'].
QString py_str_list(const QStringList& list);
// A float as Python reads it back exactly (float('nan'), float('inf') included).
QString py_float(double v);
// A step value: None, True/False, ints, floats, texts, lists of texts or
// booleans, and timestamps as pd.Timestamp('...'). Throws UserError for a
// kind that has no literal form (connections, records).
QString py_value(const StepValue& v);
// True for a Python identifier made of ASCII letters, digits and "_" that is
// no keyword.
bool is_py_identifier(const QString& name);

} // namespace lumivorexcore::codegen
