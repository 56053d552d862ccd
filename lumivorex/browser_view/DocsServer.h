#pragma once
// The help pages shipped with the workbench (resources under ":/help"),
// served over plain HTTP on 127.0.0.1 for the documentation's development
// mode. GET and HEAD only; "/" is index.html; paths outside the pages are
// not found.
#include "lumivorexcore/util/LoopbackHttpService.h"

#include <QByteArray>

class DocsServer : public lumivorexcore::LoopbackHttpService {
    Q_OBJECT
public:
    static constexpr quint16 DEVELOPMENT_PORT = 8000;

    using LoopbackHttpService::LoopbackHttpService;

    // The process's server on DEVELOPMENT_PORT, started on first use. False
    // when the port was taken (a developer's own server answers there).
    static bool ensure_running();

    // The answer to one request line's method and target.
    static QByteArray page_answer(const QByteArray& method, const QByteArray& target);
    QByteArray answer(const QByteArray& method, const QByteArray& target) const override
    {
        return page_answer(method, target);
    }
};
