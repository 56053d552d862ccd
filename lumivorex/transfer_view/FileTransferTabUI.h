#pragma once
#include <QPointer>
#include <QWidget>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTreeView;
class QVBoxLayout;

// The form of a file transfer tab. The form object is a child of the page
// but holds nothing itself: every layout and widget is built on the page
// (`parent`), which owns them; the members only point at them. Each member is
// named as its Qt object.
class FileTransferTabUI : public QWidget {
public:
    explicit FileTransferTabUI(QWidget* parent);

    QPointer<QWidget> parent;

    QVBoxLayout* main_vertical_layout = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* horizontalLayout_1 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QLabel* source_header_label = nullptr;
    QLabel* total_files_label = nullptr;
    QLabel* total_files_header_label = nullptr;
    QLabel* target_label = nullptr;
    QLabel* total_size_header_label = nullptr;
    QLabel* source_label = nullptr;
    QLabel* target_header_label = nullptr;
    QLabel* total_size_label = nullptr;
    QPushButton* start_transfer_button = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QTreeView* file_transfer_tree_view = nullptr;
    QHBoxLayout* horizontalLayout_6 = nullptr;

private:
    void _create_widgets_core();
    // The visible texts; sets the button back to "Start Transfer".
    void _retranslateUi();
};
