/*
 * Collects the layers of an ad-hoc graph: each layer is an ordered list of name and value pairs,
 * built from the fields, checked, appended to arr_layer and listed for the user. The order is
 * fixed: type and x first, then y, s and c as the type needs, and the user's extra features last.
 * additional_params_position() tells where those extras start, and layer_text() reads the values
 * before them by position. _update_layers_list() must follow each change of arr_layer, because
 * deletion takes a list row as the index of a layer.
 */
#include "lumivorex/dialog_pack/GraphDialog.h"

#include "lumivorex/common_widgets/ComboFit.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/ui/Ui_GraphDialog.h"

#include "lumivorexcore/result/Err.h"

#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QUrl>

using lumivorexcore::LVXException;

namespace {
// The plotting library's reference on the look of plotted lines.
const char* const LINE_PROPERTIES_URL = "https://www.qcustomplot.com/documentation/classQCPGraph.html";

// Makes current the entry whose text is exactly `name`; otherwise the
// current entry stays.
void select_text(QComboBox* combo, const QString& name)
{
    // The index is -1 when no entry matches, for instance for a column that is not listed; passing
    // that on to setCurrentIndex() would leave the box with no current entry.
    const int index = combo->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

QString value_at(const GraphLayer& layer, std::size_t position)
{
    if (position >= layer.size())
        throw LVXException(QStringLiteral("Graph layer has no value at position %1").arg(position));
    return layer[position].second;
}
} // namespace

GraphDialog::GraphDialog(QWidget* parent, AppState* bench_state_, const QString& parent_tab_name,
                         const QStringList& arr_column_, const QStringList& arr_type_,
                         const QStringList& arr_selected_columns_)
    : LVXDialog(parent, bench_state_), ui(std::make_unique<Ui_GraphDialog>())
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Ad-hoc graph for %1").arg(parent_tab_name));
    arr_column = arr_column_;
    arr_type = arr_type_;
    arr_selected_columns = arr_selected_columns_;

    ui->addNewGraphFrame->hide();
    ui->applyPushButton->hide();

    connect(ui->graphTypeComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { _on_graph_type_changed(); });
    connect(ui->deleteLayerPushButton, &QPushButton::clicked, this, [this]() { _on_delete_layer(); });

    ui->additionalFeaturesTextEdit->setPlaceholderText(
        QStringLiteral("feature=value\nSample feature:\nlinestyle=--\n"));
    // Features are "feature=value" lines: Tab goes on to the next field
    // instead of writing a tab that would hold Tab in the box.
    ui->additionalFeaturesTextEdit->setTabChangesFocus(true);
    connect(ui->displayAdvancedOptions, &QCheckBox::clicked, this, [this]() { _update_widget_visibility(); });

    // These texts double as the "nothing chosen" values that add_layer() compares with, so they
    // are set before the boxes are filled and stand first in each.
    SELECT_COLUMN = QStringLiteral("Select column");
    SELECT_COLUMN_OPTIONAL = QStringLiteral("Select column (optional)");

    ui->xAxisComboBox->addItem(SELECT_COLUMN);
    ui->xAxisComboBox->addItems(arr_column);
    ui->yAxisComboBox->addItem(SELECT_COLUMN);
    ui->yAxisComboBox->addItems(arr_column);
    ui->sizeComboBox->addItem(SELECT_COLUMN_OPTIONAL);
    ui->sizeComboBox->addItems(arr_column);
    ui->colorComboBox->addItem(SELECT_COLUMN_OPTIONAL);
    ui->colorComboBox->addItems(arr_column);

    QComboBox* const preselect_list[] = {ui->xAxisComboBox, ui->yAxisComboBox, ui->sizeComboBox,
                                         ui->colorComboBox};
    // Selected columns go to X, Y, size and color in that order: with two selected, X and Y are
    // set while size and color stay on their hint; a fifth is ignored.
    for (int i = 0; i < 4 && i < arr_selected_columns.size(); ++i)
        select_text(preselect_list[i], arr_selected_columns.at(i));

    ui->updateLayerPushButton->hide();
    connect(ui->addLayerPushButton, &QPushButton::clicked, this, [this]() { _on_add_layer_button(); });

    ui->graphTypeComboBox->addItem(icons->graph_plot_icon(), AppDef::GRAPH_PLOT);
    ui->graphTypeComboBox->addItem(icons->graph_bar_icon(), AppDef::GRAPH_BAR);
    ui->graphTypeComboBox->addItem(icons->graph_barh_icon(), AppDef::GRAPH_BARH);
    ui->graphTypeComboBox->addItem(icons->graph_hist_icon(), AppDef::GRAPH_HIST);
    ui->graphTypeComboBox->addItem(icons->graph_scatter_icon(), AppDef::GRAPH_SCATTER);
    // Wide enough for the longest kind, in the box and in its list.
    ComboFit::fit_to_items(ui->graphTypeComboBox);

    _update_widget_visibility();
    _update_layers_list();

    connect(ui->tipPushButton, &QPushButton::clicked, this, []() { _on_tip_button(); });
}

GraphDialog::~GraphDialog() = default;

void GraphDialog::_on_graph_type_changed() { _update_widget_visibility(); }

void GraphDialog::_update_widget_visibility()
{
    const bool advanced = ui->displayAdvancedOptions->isChecked();
    const QString kind = ui->graphTypeComboBox->currentText();
    const bool scatter = kind == AppDef::GRAPH_SCATTER;
    // A histogram needs X alone, so Y is hidden for it. A hidden box keeps its choice, but
    // add_layer() does not read Y for a histogram, nor size and color for a type other than
    // scatter.
    const bool y_shown = scatter || kind == AppDef::GRAPH_PLOT || kind == AppDef::GRAPH_BAR ||
                         kind == AppDef::GRAPH_BARH;

    ui->yAxisLabel->setVisible(y_shown);
    ui->yAxisComboBox->setVisible(y_shown);
    ui->sizeLabel->setVisible(scatter);
    ui->sizeComboBox->setVisible(scatter);
    ui->colorLabel->setVisible(scatter);
    ui->colorComboBox->setVisible(scatter);

    for (QWidget* widget : {static_cast<QWidget*>(ui->resampleFrame), static_cast<QWidget*>(ui->additionalFeaturesLabel),
                            static_cast<QWidget*>(ui->additionalFeaturesTextEdit),
                            static_cast<QWidget*>(ui->advancedAddLayerButtonsFrame),
                            static_cast<QWidget*>(ui->deleteLayerPushButton), static_cast<QWidget*>(ui->layersLabel),
                            static_cast<QWidget*>(ui->layersListWidget), static_cast<QWidget*>(ui->titleFrame)})
        widget->setVisible(advanced);
    // The size hints of the rows just hidden are cached until the layouts
    // are redone: redo them now, so the dialog shrinks at once.
    ui->gridLayout->invalidate();
    ui->verticalLayout->invalidate();
    ui->verticalLayout->activate();
    adjustSize();
}

void GraphDialog::_on_tip_button()
{
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(LINE_PROPERTIES_URL)));
}

void GraphDialog::_on_add_layer_button() { add_layer(); }

int GraphDialog::additional_params_position(const QString& graph_type)
{
    // The counts follow the pairs add_layer() writes: type and x give 2 for a histogram, y makes
    // it 3, and s and c make it 5 for a scatter. A new type needs an entry here, in add_layer()
    // and in layer_text().
    if (graph_type == QLatin1String("hist"))
        return 2;
    if (graph_type == QLatin1String("plot") || graph_type == QLatin1String("bar") ||
        graph_type == QLatin1String("barh"))
        return 3;
    if (graph_type == QLatin1String("scatter"))
        return 5;
    return -1;
}

// Nothing is stored until the checks have passed: each refusal shows an error and returns with the
// fields as they were, so the user can correct them. accept() detects a refusal by arr_layer still
// being empty.
void GraphDialog::add_layer()
{
    const QString graph_combo = ui->graphTypeComboBox->currentText();
    const QString x_axis = ui->xAxisComboBox->currentText();
    if (x_axis == SELECT_COLUMN) {
        notice_box->error(QStringLiteral("Please select a column for X Axis."), QString(), QString(), true);
        return;
    }

    QString y_axis;
    QString size_axis;
    QString color_axis;
    bool y_needed = true;
    QString graph_type;
    if (graph_combo == AppDef::GRAPH_HIST) {
        graph_type = QStringLiteral("hist");
        y_needed = false;
    } else if (graph_combo == AppDef::GRAPH_PLOT) {
        graph_type = QStringLiteral("plot");
    } else if (graph_combo == AppDef::GRAPH_BAR) {
        graph_type = QStringLiteral("bar");
    } else if (graph_combo == AppDef::GRAPH_BARH) {
        graph_type = QStringLiteral("barh");
    } else if (graph_combo == AppDef::GRAPH_SCATTER) {
        graph_type = QStringLiteral("scatter");
        if (ui->sizeComboBox->currentText() != SELECT_COLUMN_OPTIONAL)
            size_axis = ui->sizeComboBox->currentText();
        if (ui->colorComboBox->currentText() != SELECT_COLUMN_OPTIONAL)
            color_axis = ui->colorComboBox->currentText();
    } else {
        throw LVXException(QStringLiteral("Unknown graph type: %1").arg(graph_combo));
    }

    GraphLayer arr_layer_params{{QStringLiteral("type"), graph_type}, {QStringLiteral("x"), x_axis}};
    if (y_needed) {
        y_axis = ui->yAxisComboBox->currentText();
        if (y_axis == SELECT_COLUMN) {
            notice_box->error(QStringLiteral("Please select a column for Y Axis."), QString(), QString(), true);
            return;
        }
    }
    if (!y_axis.isEmpty())
        arr_layer_params.emplace_back(QStringLiteral("y"), y_axis);
    const bool scatter = graph_combo == AppDef::GRAPH_SCATTER;
    // A scatter layer carries s and c even when they are empty, which keeps its extras at position
    // 5; without the empty entries, a layer with a color alone would have it read as the size.
    if (!size_axis.isEmpty() || scatter)
        arr_layer_params.emplace_back(QStringLiteral("s"), size_axis);
    if (!color_axis.isEmpty() || scatter)
        arr_layer_params.emplace_back(QStringLiteral("c"), color_axis);

    QString additional_features = ui->additionalFeaturesTextEdit->toPlainText();
    if (!additional_features.isEmpty()) {
        // Quotes are dropped throughout, so linestyle='--' and linestyle=-- store the same value;
        // spaces are kept as typed.
        additional_features.remove(QLatin1Char('"'));
        additional_features.remove(QLatin1Char('\''));
        for (const QString& additional_feature : additional_features.split(QLatin1Char('\n'))) {
            if (additional_feature.isEmpty())
                continue;
            const QStringList arr_feature_name_value = additional_feature.split(QLatin1Char('='));
            // A line must hold exactly one '=': "linestyle=--" splits into two parts, while "a"
            // gives one and "a=b=c" three, and both are refused. One bad line refuses the whole
            // layer, including the good lines before it.
            if (arr_feature_name_value.size() != 2) {
                notice_box->error(
                    QStringLiteral("Please use feature_name=some_value format\nfor the below feature.\n%1")
                        .arg(additional_feature),
                    QString(), QString(), true);
                return;
            }
            arr_layer_params.emplace_back(arr_feature_name_value.at(0), arr_feature_name_value.at(1));
        }
    }

    if (layer_check) {
        // The check sees the whole list with the new layer at its end, in a copy, so a refusal
        // leaves arr_layer untouched. An empty reason means the layer is accepted.
        GraphLayerList candidate = arr_layer;
        candidate.push_back(arr_layer_params);
        const QString reason = layer_check(candidate);
        if (!reason.isEmpty()) {
            notice_box->error(QStringLiteral("This layer cannot be drawn: %1").arg(reason), QString(), QString(),
                              true);
            return;
        }
    }
    arr_layer.push_back(std::move(arr_layer_params));
    _update_layers_list();

    // With the fields back on their hints, a second click on the add button stops at the X check
    // instead of storing the same layer twice; the graph type stays as chosen.
    ui->xAxisComboBox->setCurrentText(SELECT_COLUMN);
    ui->yAxisComboBox->setCurrentText(SELECT_COLUMN);
    ui->sizeComboBox->setCurrentText(SELECT_COLUMN_OPTIONAL);
    ui->colorComboBox->setCurrentText(SELECT_COLUMN_OPTIONAL);
    ui->additionalFeaturesTextEdit->setText(QString());
}

void GraphDialog::accept()
{
    // With layers already listed, the fields are not read and arr_layer is accepted as it is. When
    // the list is empty and add_layer() refuses, its message has been shown and the dialog stays
    // open.
    if (arr_layer.empty()) {
        add_layer();
        if (arr_layer.empty())
            return;
    }
    LVXDialog::accept();
}

void GraphDialog::_on_delete_layer()
{
    // The row is -1 when the list has no current item, and the range check sends that case to the
    // error below. Rows match indexes because the list is rebuilt in the order of arr_layer.
    const int row_index = ui->layersListWidget->selectionModel()->currentIndex().row();
    if (row_index >= 0 && row_index < int(arr_layer.size())) {
        arr_layer.erase(arr_layer.begin() + row_index);
        ui->layersListWidget->clearSelection();
        _update_layers_list();
        return;
    }
    notice_box->error(QStringLiteral("Please select a layer to delete."), QString(), QString(), true);
}

QString GraphDialog::layer_text(const GraphLayer& layer)
{
    const QString type = value_at(layer, 0);
    // For an unknown type this is -1, which would turn into a huge index in the cast below; the
    // throw in the last branch comes before that.
    const int start = additional_params_position(type);
    QString list_item_text;
    if (type == QLatin1String("hist")) {
        list_item_text = QStringLiteral("Histogram (X: %1").arg(value_at(layer, 1));
    } else if (type == QLatin1String("plot") || type == QLatin1String("bar") || type == QLatin1String("barh")) {
        const QString beginning = type == QLatin1String("plot")  ? QStringLiteral("Plot")
                                  : type == QLatin1String("bar") ? QStringLiteral("Bar")
                                                                 : QStringLiteral("Horizontal Bar");
        list_item_text = beginning + QStringLiteral(" (X: ") + value_at(layer, 1) + QStringLiteral(", Y: ") +
                         value_at(layer, 2);
    } else if (type == QLatin1String("scatter")) {
        // An empty s or c means no column was chosen: x a, y b, no size and color c read "Scatter
        // Plot (X: a, Y: b, Size: None, Color: c)".
        const auto or_none = [](const QString& text) { return text.isEmpty() ? QStringLiteral("None") : text; };
        list_item_text = QStringLiteral("Scatter Plot (X: ") + value_at(layer, 1) + QStringLiteral(", Y: ") +
                         value_at(layer, 2) + QStringLiteral(", Size: ") + or_none(value_at(layer, 3)) +
                         QStringLiteral(", Color: ") + or_none(value_at(layer, 4));
    } else {
        throw LVXException(QStringLiteral("Unknown chart type %1").arg(type));
    }
    // A histogram of age with the feature bins=20 holds type, x and bins, so the loop starts at 2
    // and the text becomes "Histogram (X: age, bins: 20)".
    for (std::size_t i = std::size_t(start); i < layer.size(); ++i)
        list_item_text += QStringLiteral(", ") + layer[i].first + QStringLiteral(": ") + layer[i].second;
    return list_item_text + QStringLiteral(")");
}

void GraphDialog::_update_layers_list()
{
    ui->layersListWidget->clear();
    for (const GraphLayer& layer : arr_layer) {
        // Given the list as its parent, the item is appended at once and owned by it, so the next
        // clear() deletes it.
        auto* list_item = new QListWidgetItem(ui->layersListWidget);
        const QString type = value_at(layer, 0);
        // layer_text() throws for an unknown type, so the last branch of the icon choice is
        // reached for scatter alone.
        const QString text = layer_text(layer);
        QIcon icon;
        if (type == QLatin1String("hist"))
            icon = icons->graph_hist_icon();
        else if (type == QLatin1String("plot"))
            icon = icons->graph_plot_icon();
        else if (type == QLatin1String("bar"))
            icon = icons->graph_bar_icon();
        else if (type == QLatin1String("barh"))
            icon = icons->graph_barh_icon();
        else
            icon = icons->graph_scatter_icon();
        list_item->setIcon(icon);
        list_item->setText(text);
    }
}
