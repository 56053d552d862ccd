/*
 * Redirects new-window requests into the existing page through a temporary child page that reports
 * its URL.
 */
#include "lumivorex/browser_view/WebEnginePage.h"

QWebEnginePage* WebEnginePage::createWindow(QWebEnginePage::WebWindowType)
{
    auto* new_page = new WebEnginePage(this);
    connect(new_page, &QWebEnginePage::urlChanged, this, &WebEnginePage::on_url_changed);
    return new_page;
}

void WebEnginePage::on_url_changed(const QUrl& url)
{
    QObject* from = sender();
    setUrl(url);
    // Deferred, because the temporary page is still emitting the signal.
    if (from)
        from->deleteLater();
}
