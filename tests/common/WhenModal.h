#pragma once
// Answers a modal dialog from a test: `act` runs on the next modal widget of
// type D once it is shown (polled from the event loop the dialog runs).
#include <QApplication>
#include <QTimer>

#include <functional>

template <class D>
void when_modal(std::function<void(D*)> act, int interval_msec = 5)
{
    auto* timer = new QTimer;
    timer->setInterval(interval_msec);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            act(dialog);
        }
    });
    timer->start();
}
