#include "lumivorex/common_widgets/ComboFit.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QMetaObject>
#include <QStyle>
#include <QStyledItemDelegate>

#include <functional>

int ComboFit::popup_width_needed(const QComboBox* combo)
{
    QAbstractItemView* view = combo->view();
    int width = view->sizeHintForColumn(combo->modelColumn()) +
                2 * view->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    if (combo->count() > combo->maxVisibleItems())
        width += view->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    return width;
}

void ComboFit::fit_to_items(QComboBox* combo)
{
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The menu-style drawing of the entries takes more room than it asks for
    // and cuts long entries in the middle; list items ask for what they draw.
    combo->setItemDelegate(new QStyledItemDelegate(combo));
    // The box is as wide as its longest entry, even past a width its form caps.
    auto fit = [combo]() {
        combo->view()->setMinimumWidth(popup_width_needed(combo));
        const int box = combo->sizeHint().width();
        if (box > combo->maximumWidth())
            combo->setMaximumWidth(box);
        combo->setMinimumWidth(box);
    };
    QAbstractItemModel* model = combo->model();
    QObject::connect(model, &QAbstractItemModel::rowsInserted, combo, fit);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, combo, fit);
    QObject::connect(model, &QAbstractItemModel::modelReset, combo, fit);
    QObject::connect(model, &QAbstractItemModel::dataChanged, combo, fit);
    // A new font (the dialog's, the application's) needs other widths.
    struct FontWatch : QObject {
        std::function<void()> on_change;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange)
                QMetaObject::invokeMethod(this, [this]() { on_change(); }, Qt::QueuedConnection);
            return false;
        }
    };
    auto* watch = new FontWatch;
    watch->setParent(combo);
    watch->on_change = fit;
    combo->installEventFilter(watch);
    fit();
}
