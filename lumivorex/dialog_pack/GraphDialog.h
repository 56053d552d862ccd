#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class Ui_GraphDialog;

// One layer of an ad-hoc graph: (name, value) pairs in order, names may
// repeat. The kind's fixed pairs come first ("type", "x" and, by kind, "y",
// "s", "c"), then one pair per additional-feature line. Values are texts as
// typed; the drawing interprets them.
using GraphLayerParam = std::pair<QString, QString>;
using GraphLayer = std::vector<GraphLayerParam>;
using GraphLayerList = std::vector<GraphLayer>;

// Composes the layers of an ad-hoc graph of a worksheet: the graph kind, the
// X and Y columns, for a scatter plot the size and colour columns and, with
// the advanced options on, extra name=value features, a list of layers, a
// title and the legend switch. The caller runs it modally; once accepted it
// reads arr_layer (never empty then), ui->displayLegendCheckBox and
// ui->titleLineEdit. GUI thread only.
class GraphDialog : public LVXDialog {
    Q_OBJECT

public:
    GraphDialog(QWidget* parent, AppState* bench_state, const QString& parent_tab_name,
                const QStringList& arr_column, const QStringList& arr_type, const QStringList& arr_selected_columns);
    ~GraphDialog() override;

    // Turns the current choices into a layer appended to arr_layer and resets
    // the inputs. A missing X or Y column, a feature line not of the form
    // name=value or a layer that layer_check refuses is told to the user and
    // adds nothing. A kind text none of the five throws LVXException.
    void add_layer();
    // OK: with no layer listed, the current choices become the one layer;
    // choices that make no layer are told and the dialog stays open with
    // them, so that the user can mend them.
    void accept() override;

    // Why the layers (arr_layer and the one being added, last) cannot be
    // drawn; "" when they can. Unset: every well-formed layer is taken.
    std::function<QString(const GraphLayerList&)> layer_check;

    std::unique_ptr<Ui_GraphDialog> ui;
    GraphLayerList arr_layer;
    QStringList arr_column;
    QStringList arr_type;
    QStringList arr_selected_columns;
    QString SELECT_COLUMN;
    QString SELECT_COLUMN_OPTIONAL;

    // Position of the first additional feature of a layer of that "type"
    // value ("plot", "bar", "barh": 3, "hist": 2, "scatter": 5), or -1.
    static int additional_params_position(const QString& graph_type);
    // Text of the layer's row in the list; throws LVXException ("Unknown
    // chart type %s") for another "type" value.
    static QString layer_text(const GraphLayer& layer);

private:
    void _on_graph_type_changed();
    void _update_widget_visibility();
    static void _on_tip_button();
    void _on_add_layer_button();
    void _on_delete_layer();
    void _update_layers_list();
};
