#pragma once
// The built-in formula functions.
#include "lumivorexcore/dataprep/LVXFunction.h"

#include <QList>
#include <QString>

namespace lumivorexcore {

// The built-in catalogue (DataPrepC::arr_f), in category order.
const QList<LVXFunction>& builtin_functions();
// The built-in function of that name (any case), or null.
const LVXFunction* find_builtin_function(const QString& name);
// The folder holding one HTML help page per built-in function, written on
// first use into the engine folder; each entry's help_url points into it.
QString function_help_dir();

} // namespace lumivorexcore
