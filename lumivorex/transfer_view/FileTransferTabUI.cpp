/*
 * Builds the transfer form straight onto the page widget passed to the constructor: a grid of
 * header and value labels with the start button, and a tree view below it. Creating the form runs
 * the whole sequence: _create_widgets_core makes the layouts and widgets, then calls
 * _retranslateUi for the fixed texts. The value labels and the tree are left empty here, for the
 * form's user to fill through the public pointers.
 */
#include "lumivorex/transfer_view/FileTransferTabUI.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QTreeView>
#include <QVBoxLayout>

// parent_ must not be null: the page is dereferenced during construction. The member named parent
// hides QWidget::parent() inside this class.
FileTransferTabUI::FileTransferTabUI(QWidget* parent_) : QWidget(parent_), parent(parent_)
{
    _create_widgets_core();
}

void FileTransferTabUI::_create_widgets_core()
{
    QWidget* page = parent.data();
    page->resize(800, 595);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // setSizePolicy replaces the whole policy, so the page's own height-for-width flag is carried
    // over first.
    policy.setHeightForWidth(page->sizePolicy().hasHeightForWidth());
    page->setSizePolicy(policy);

    // Passing the page installs this as its top-level layout, so the page must not have a layout
    // yet. The layouts below start without a parent and get one from addLayout.
    main_vertical_layout = new QVBoxLayout(page);
    main_vertical_layout->setObjectName(QStringLiteral("main_vertical_layout"));

    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSizeConstraint(QLayout::SetMaximumSize);
    // A margin of -1 leaves that side at the layout's default; only the bottom is forced to 0.
    verticalLayout->setContentsMargins(-1, -1, -1, 0);
    verticalLayout->setSpacing(0);

    horizontalLayout_1 = new QHBoxLayout();
    horizontalLayout_1->setObjectName(QStringLiteral("horizontalLayout_1"));

    gridLayout = new QGridLayout();
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(-1, -1, 0, -1);
    gridLayout->setHorizontalSpacing(50);

    // Makes a label owned by the page. Value labels start with empty text; header labels get
    // theirs in _retranslateUi.
    auto label = [page](const char* name, bool empty_text) {
        auto* l = new QLabel(page);
        if (empty_text)
            l->setText(QString());
        l->setObjectName(QLatin1String(name));
        return l;
    };
    // Column 0 holds headers and column 1 values. Each cell is given explicitly, so the order of
    // these calls does not decide the placing.
    source_header_label = label("source_header_label", false);
    gridLayout->addWidget(source_header_label, 1, 0, 1, 1);
    total_files_label = label("total_files_label", true);
    gridLayout->addWidget(total_files_label, 8, 1, 1, 1);
    total_files_header_label = label("total_files_header_label", false);
    gridLayout->addWidget(total_files_header_label, 8, 0, 1, 1);
    target_label = label("target_label", true);
    gridLayout->addWidget(target_label, 6, 1, 1, 1);
    total_size_header_label = label("total_size_header_label", false);
    gridLayout->addWidget(total_size_header_label, 9, 0, 1, 1);
    source_label = new QLabel(page);
    // The widest minimum in a column counts for the whole column, so this also keeps 300 pixels
    // for the target and the totals.
    source_label->setMinimumSize(QSize(300, 0));
    source_label->setText(QString());
    source_label->setObjectName(QStringLiteral("source_label"));
    gridLayout->addWidget(source_label, 1, 1, 1, 1);
    target_header_label = label("target_header_label", false);
    gridLayout->addWidget(target_header_label, 6, 0, 1, 1);
    total_size_label = label("total_size_label", true);
    gridLayout->addWidget(total_size_label, 9, 1, 1, 1);
    start_transfer_button = new QPushButton(page);
    start_transfer_button->setObjectName(QStringLiteral("start_transfer_button"));
    gridLayout->addWidget(start_transfer_button, 10, 1, 1, 1);

    horizontalLayout_1->addLayout(gridLayout);
    // Takes up the spare width, which keeps the grid at the left.
    horizontalLayout_1->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_1);

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    // The enclosing layout has spacing 0, so this top margin of 20 makes the gap between grid and
    // tree.
    horizontalLayout_2->setContentsMargins(-1, 20, -1, -1);
    file_transfer_tree_view = new QTreeView(page);
    file_transfer_tree_view->setObjectName(QStringLiteral("file_transfer_tree_view"));
    horizontalLayout_2->addWidget(file_transfer_tree_view);
    verticalLayout->addLayout(horizontalLayout_2);

    horizontalLayout_6 = new QHBoxLayout();
    horizontalLayout_6->setObjectName(QStringLiteral("horizontalLayout_6"));
    horizontalLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_6);

    main_vertical_layout->addLayout(verticalLayout);

    // Must come last: it dereferences the labels and the button created above.
    _retranslateUi();
}

void FileTransferTabUI::_retranslateUi()
{
    QWidget* page = parent.data();
    // The page's object name is the translation context, so it has to be set before the form is
    // built. Where no translation is found, translate returns the English text.
    const QByteArray context = page->objectName().toUtf8();
    auto tr = [&context](const char* text) { return QCoreApplication::translate(context.constData(), text); };
    page->setWindowTitle(tr("Form"));
    source_header_label->setText(tr("Source:"));
    total_files_header_label->setText(tr("Total Files:"));
    total_size_header_label->setText(tr("Total Size:"));
    target_header_label->setText(tr("Target:"));
    start_transfer_button->setText(tr("Start Transfer"));
}
