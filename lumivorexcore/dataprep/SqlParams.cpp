#include "lumivorexcore/dataprep/SqlParams.h"

#include <QHash>
#include <QRegularExpression>

namespace lumivorexcore {

std::pair<QString, std::vector<CellValue>> used_params(const QString& sql, const std::vector<CellValue>& params)
{
    static const QRegularExpression ref(QStringLiteral("\\$(\\d+)"));
    QHash<int, int> renumber;
    std::vector<CellValue> kept;
    QString out;
    int last = 0;
    QRegularExpressionMatchIterator it = ref.globalMatch(sql);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const int n = m.captured(1).toInt();
        if (n < 1 || n > int(params.size()))
            continue;
        if (!renumber.contains(n)) {
            kept.push_back(params[std::size_t(n - 1)]);
            renumber.insert(n, int(kept.size()));
        }
        out += sql.midRef(last, m.capturedStart() - last);
        out += QStringLiteral("$%1").arg(renumber.value(n));
        last = m.capturedEnd();
    }
    out += sql.midRef(last);
    return {out, kept};
}

} // namespace lumivorexcore
