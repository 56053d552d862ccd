#pragma once
// The page class of web page tabs (only with the web engine).
#include <QWebEnginePage>

// A page that loads a request for a new window (a link with a target, a
// script's window.open) into itself: the temporary page made for the request
// lives only until its URL is known.
class WebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    using QWebEnginePage::QWebEnginePage;

    void on_url_changed(const QUrl& url);

protected:
    QWebEnginePage* createWindow(QWebEnginePage::WebWindowType type) override;
};
