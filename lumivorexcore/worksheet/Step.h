#pragma once
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/worksheet/StepDef.h"
#include "lumivorexcore/worksheet/StepValue.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace lumivorexcore {

// One recorded data-preparation step: its kind and its parameters. Steps are
// shared by pointer (StepPtr); the parameters are edited in place, so an edit
// is seen by every holder of the step.
class Step {
public:
    Step(StepType step_type, StepParams step_params = {})
        : step_type(step_type), step_params(std::move(step_params))
    {
    }

    StepType step_type;
    StepParams step_params;

    // One-line display text of the step, e.g. "Sort: a ascending, b descending".
    QString get_friendly_name() const;

    // True for a step whose run reaches beyond the worksheet's data: it
    // writes a file (SAVE), runs custom code (a code step, a formula with
    // user-defined functions), builds or applies a model, or runs a query on
    // a database or search service (a load or a join of such a source).
    // Such steps in a file run only once the user has seen them and agreed.
    bool acts_beyond_data() const;
    // True for a step that runs the user's Python code in the Python worker:
    // a code step, or a formula with user-defined functions.
    bool runs_python() const;
    // True for a load or join of a database or search service: a query that
    // a worksheet file stores and its opening would run.
    bool reads_database() const;
    // What such a step does, for the user to review: its one-line name and,
    // below it, the code it runs, the connection and query of a database it
    // reads, or the model registry it loads from; "" for other steps.
    QString action_text() const;

    // The name of the function that Python `code` defines at its top level:
    // the first one whose name does not start with "_", else the first one;
    // "" when the code defines none. Decorators, "async def", comments, string
    // literals (which may hold "def x(" text), nested and indented definitions
    // are told apart without running the code.
    static QString get_method_name_in_code(const QString& code);
    // True for a Python identifier that is no keyword and does not start with
    // "_".
    static bool is_valid_method_name(const QString& name);
    // Python's reserved words, in alphabetical order.
    static const QStringList& python_keywords();

    // The step's attribute dictionary, the form in which it travels to a node
    // and is stored in worksheet files:
    // {"step_type": "SORT", "step_params": [["COLUMN_LIST", <value>], ...]}
    // (pairs keep the parameters' order; values in StepValue's JSON form).
    QJsonObject to_dict() const;
    // Throws LVXException for an unknown kind or key, or a malformed value.
    static Step from_dict(const QJsonObject& dict);
    static StepList from_dict_list(const QJsonArray& dict_list);
    static QJsonArray to_dict_list(const StepList& steps);

    // Same kind and equal parameters.
    bool operator==(const Step& o) const { return step_type == o.step_type && step_params == o.step_params; }
    bool operator!=(const Step& o) const { return !(*this == o); }
};

} // namespace lumivorexcore
