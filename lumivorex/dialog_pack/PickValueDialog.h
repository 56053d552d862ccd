#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/frame/FrameValue.h"

#include <functional>
#include <memory>
#include <vector>

class QListWidgetItem;
class Ui_PickValuesDialog;

// Called once, in the GUI thread, with a column's distinct values.
using UniqueValueReceiver = std::function<void(std::vector<lumivorexcore::CellValue> unique_values)>;
// Gathers at most `limit` distinct values of a column and hands them to the
// receiver before it returns.
using UniqueValueProvider =
    std::function<void(const QString& col_name, int64_t limit, const UniqueValueReceiver& receiver)>;

// A column's distinct values as check boxes below a "Select All" row. The
// caller reads the ticked rows from row 1 on after an accepted run; missing
// values show as "Blank" rows right below "Select All".
class PickValueDialog : public LVXDialog {
    Q_OBJECT

public:
    static inline const QString SELECT_ALL = QStringLiteral("Select All");
    static inline const QString BLANK_ROW = QStringLiteral("Blank");

    // Asks the provider for the values; an exception of the provider leaves
    // the constructor.
    PickValueDialog(QWidget* parent, AppState* bench_state, UniqueValueProvider unique_value_provider,
                    const QString& selected_column);
    ~PickValueDialog() override;

    // Fills the list from the values, sorted in their natural order.
    void _on_unique_value_received(std::vector<lumivorexcore::CellValue> unique_values);

    // The row text of one value.
    static QString value_text(const lumivorexcore::CellValue& value);
    // Natural order: numbers by value, text by character code, times by
    // time; values of different kinds are ordered by kind.
    static bool natural_less(const lumivorexcore::CellValue& a, const lumivorexcore::CellValue& b);

    std::unique_ptr<Ui_PickValuesDialog> ui;
    UniqueValueProvider unique_value_provider;
    QString selected_column;
    std::vector<lumivorexcore::CellValue> unique_values;

private:
    void _on_list_widget_clicked(QListWidgetItem* item);
    static QListWidgetItem* _new_row(const QString& text);
};
