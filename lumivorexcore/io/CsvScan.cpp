#include "lumivorexcore/io/CsvScan.h"

#include "lumivorexcore/result/Err.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTextCodec>

namespace lumivorexcore::csv {

namespace {

// Splits text into records: the first MAX_RECORDS into fields, the rest only
// counted. Incomplete trailing text (no final line break while more of the
// file follows) is left out unless `whole` is set.
void split(Sample& s, QChar delim, bool whole)
{
    s.records.clear();
    s.record_count = 0;
    s.leading_blank_lines = 0;
    const QString& t = s.text;
    const QChar* p = t.constData();
    const int n = t.size();
    QStringList fields;
    QString field;
    bool in_quotes = false, any = false;
    int record_end = 0;
    auto finish = [&](int end) {
        if (!any && fields.isEmpty() && field.isEmpty()) {
            if (s.record_count == 0)
                ++s.leading_blank_lines;
        } else {
            ++s.record_count;
            if (s.records.size() < Sample::MAX_RECORDS) {
                fields << field;
                s.records << fields;
            }
        }
        fields.clear();
        field.clear();
        any = false;
        record_end = end;
    };
    for (int i = 0; i < n; ++i) {
        const QChar c = p[i];
        // Past the kept records only the record ends matter.
        const bool keep = s.records.size() < Sample::MAX_RECORDS;
        if (in_quotes) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < n && p[i + 1] == QLatin1Char('"')) {
                    if (keep)
                        field += c;
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else if (keep) {
                field += c;
            }
            continue;
        }
        if (c == QLatin1Char('"')) {
            in_quotes = true;
            any = true;
        } else if (c == delim) {
            if (keep)
                fields << field;
            field.clear();
            any = true;
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r') && i + 1 < n && p[i + 1] == QLatin1Char('\n'))
                ++i;
            finish(i + 1);
        } else {
            if (keep)
                field += c;
            any = true;
        }
    }
    if (whole && (any || !fields.isEmpty() || !field.isEmpty()))
        finish(n);
    s.bytes = s.latin1 ? record_end : t.left(record_end).toUtf8().size();
}

} // namespace

Sample read_sample(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(path, f.errorString()));
    Sample s;
    QByteArray data;
    qint64 want = qint64(1) << 20;
    for (;;) {
        data += f.read(want - data.size());
        s.complete = f.atEnd();
        QByteArray bytes = data;
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        QTextCodec::ConverterState state;
        QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
        const QString text = utf8->toUnicode(bytes.constData(), bytes.size(), &state);
        s.latin1 = state.invalidChars > 0;
        s.binary = data.contains('\0');
        s.text = s.latin1 ? QString::fromLatin1(data.constData(), data.size()) : text;
        split(s, QLatin1Char(','), s.complete);
        // Read on until the first record is complete (a huge header line).
        if (s.record_count > 0 || s.complete || want >= (qint64(64) << 20))
            break;
        want *= 4;
    }
    return s;
}

Sample reparse(const Sample& in, QChar delimiter)
{
    Sample s = in;
    split(s, delimiter, s.complete);
    return s;
}

QChar detect_delimiter(const Sample& s)
{
    QChar best = QLatin1Char(',');
    double best_score = 0;
    for (QChar d : {QLatin1Char(','), QLatin1Char('\t'), QLatin1Char(';'), QLatin1Char('|')}) {
        Sample p = reparse(s, d);
        const int n = std::min<int>(p.records.size(), 50);
        if (n == 0)
            continue;
        QHash<int, int> freq;
        for (int i = 0; i < n; ++i)
            ++freq[p.records[i].size()];
        int mode = 0, mode_n = 0;
        for (auto it = freq.cbegin(); it != freq.cend(); ++it)
            if (it.value() > mode_n || (it.value() == mode_n && it.key() > mode)) {
                mode = it.key();
                mode_n = it.value();
            }
        if (mode < 2)
            continue;
        // Consistency first; more fields break ties between consistent ones.
        const double score = double(mode_n) / n + mode * 1e-6;
        if (score > best_score + 1e-9) {
            best_score = score;
            best = d;
        }
    }
    return best;
}

bool looks_like_data(const QStringList& fields)
{
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*([eE][+-]?\\d+)?|\\.\\d+([eE][+-]?\\d+)?)\\s*$"));
    for (const QString& f : fields)
        if (number.match(f).hasMatch())
            return true;
    return false;
}

int64_t physical_line_of_record(const QString& path, int64_t record)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || record <= 1)
        return std::max<int64_t>(record, 1);
    int64_t rec = 1, line = 1;
    bool in_quotes = false, last_cr = false;
    char buf[65536];
    qint64 got;
    while ((got = f.read(buf, sizeof buf)) > 0) {
        for (qint64 i = 0; i < got; ++i) {
            const char c = buf[i];
            if (c == '\n' && last_cr) {
                last_cr = false;
                continue;
            }
            last_cr = c == '\r';
            if (c == '"') {
                in_quotes = !in_quotes;
            } else if (c == '\n' || c == '\r') {
                ++line;
                if (!in_quotes && ++rec == record)
                    return line;
            }
        }
    }
    return line;
}

} // namespace lumivorexcore::csv
