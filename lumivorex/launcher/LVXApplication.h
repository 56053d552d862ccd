#pragma once
#include <QApplication>
#include <QStringList>

#include <memory>

// The workbench's application object. Every event is delivered through
// notify, which hands an escaping exception to the uncaught-error hook so the
// event loop goes on. Files the system asks to open (QFileOpenEvent) before
// the main window reads them are queued in open_file_event_list.
class LVXApplication : public QApplication {
    Q_OBJECT

public:
    LVXApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    std::shared_ptr<QStringList> open_file_event_list;

protected:
    bool event(QEvent* event) override;
};
