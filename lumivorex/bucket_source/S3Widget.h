#pragma once
// The S3 panel: the S3 properties form (credential choice, typed keys,
// bucket box, Browse) and the keys selected in the prefix tree. The secret
// access key is masked while typed. GUI thread only.
#include <QStringList>
#include <QWidget>

#include <memory>

class Ui_S3WidgetBase;

namespace lumivorexcore {
class Logger;
}

class S3Widget : public QWidget {
    Q_OBJECT

public:
    explicit S3Widget(QWidget* parent_widget);
    ~S3Widget() override;

    lumivorexcore::Logger& logger;
    std::unique_ptr<Ui_S3WidgetBase> ui;
    // The object keys of the tree's current selection.
    QStringList s3_keys;
};
