// Loading small workbooks that expand to much: N one-letter shared strings
// (20,000,000 by default, about 0.8 MB packed), N empty shared strings
// (<si/>), and T tabs (40,000 by default) before the sheet of cells, once as
// chart sheets and once as empty worksheets. Each file is read with
// FileReader in a child run of this program, so that its peak memory is its
// own; prints the wall and CPU seconds and the peak memory of each read, or
// of its refusal. With --pandas, pandas' read_excel reads each file too (the
// sheet the workbench reads), measured the same way (openpyxl finds the
// shared strings by their content type), stopped after 300 s.
//
// bench_xlsx_strings [--pandas] [--strings N] [--tabs T]
#include "MeasuredRead.h"
#include "XlsxFixture.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

using namespace lumivorexcore;

namespace {

const QByteArray NS = "http://schemas.openxmlformats.org/";
const QByteArray REL = NS + "officeDocument/2006/relationships";
const QByteArray MAIN = NS + "spreadsheetml/2006/main";

using Parts = QList<QPair<QByteArray, QByteArray>>;
using Tabs = std::vector<std::pair<QByteArray, QByteArray>>; // relationship type, target

QByteArray relationship(const QByteArray& id, const QByteArray& type, const QByteArray& target)
{
    return "<Relationship Id=\"" + id + "\" Type=\"" + REL + "/" + type + "\" Target=\"" + target + "\"/>";
}

QByteArray relationships(const QByteArray& inner)
{
    return "<Relationships xmlns=\"" + NS + "package/2006/relationships\">" + inner + "</Relationships>";
}

QByteArray worksheet(const QByteArray& rows)
{
    return "<worksheet xmlns=\"" + MAIN + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

// A workbook of the tabs (name, relationship type, target) and the other
// parts given; its shared strings are `shared` (the <si> items) when not null.
Parts workbook(const Tabs& tabs_type_target, const QByteArray& shared,
               const Parts& more)
{
    QByteArray sheets, rels;
    int id = 1;
    for (const auto& [type, target] : tabs_type_target) {
        const QByteArray rid = "rId" + QByteArray::number(id);
        sheets += "<sheet name=\"" + (std::size_t(id) == tabs_type_target.size() ? QByteArray("Data") : "T" + QByteArray::number(id))
                  + "\" sheetId=\"" + QByteArray::number(id) + "\" r:id=\"" + rid + "\"/>";
        rels += relationship(rid, type, target);
        ++id;
    }
    if (!shared.isNull())
        rels += relationship("rIdS", "sharedStrings", "sharedStrings.xml");
    Parts parts{{"[Content_Types].xml",
                 "<Types xmlns=\"" + NS + "package/2006/content-types\"><Default Extension=\"rels\" "
                 "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
                 "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                     + (shared.isNull() ? QByteArray()
                                        : "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
                                          "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>")
                     + "</Types>"},
                {"_rels/.rels", relationships(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
                {"xl/workbook.xml", "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\"><sheets>" + sheets
                                        + "</sheets></workbook>"},
                {"xl/_rels/workbook.xml.rels", relationships(rels)}};
    if (!shared.isNull())
        parts.append({"xl/sharedStrings.xml", "<sst xmlns=\"" + MAIN + "\">" + shared + "</sst>"});
    return parts + more;
}

const QByteArray DATA_ROWS = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>n</t></is></c></row>)"
                             R"(<row r="2"><c r="A2"><v>1</v></c></row>)";

bool write_strings(const QString& path, int64_t n, bool empty)
{
    QByteArray shared;
    shared.reserve(int(n * (empty ? 5 : 18)));
    for (int64_t i = 0; i < n; ++i)
        shared += empty ? QByteArray("<si/>") : "<si><t>" + QByteArray(1, char('a' + i % 26)) + "</t></si>";
    const QByteArray rows = empty ? DATA_ROWS
                                  : R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2"><c r="A2" t="s"><v>)"
                                        + QByteArray::number(qlonglong(std::min<int64_t>(n - 1, 25))) + "</v></c></row>";
    return fixture::write_parts(path, workbook({{"worksheet", "worksheets/sheet1.xml"}}, shared,
                                    {{"xl/worksheets/sheet1.xml", worksheet(rows)}}));
}

// `tabs` - 1 tabs without cells, all of one part, then the sheet "Data".
bool write_tabs(const QString& path, int tabs, bool charts)
{
    Tabs list;
    for (int i = 1; i < tabs; ++i)
        list.emplace_back(charts ? "chartsheet" : "worksheet", charts ? "chartsheets/sheet1.xml" : "worksheets/empty.xml");
    list.emplace_back("worksheet", "worksheets/sheet1.xml");
    Parts more{{"xl/worksheets/sheet1.xml", worksheet(DATA_ROWS)}};
    if (charts) {
        more.append({"xl/chartsheets/sheet1.xml",
                     "<chartsheet xmlns=\"" + MAIN + "\"><sheetViews><sheetView workbookViewId=\"0\"/>"
                     "</sheetViews></chartsheet>"});
        more.append({"xl/chartsheets/_rels/sheet1.xml.rels", relationships({})});
    } else {
        more.append({"xl/worksheets/empty.xml", worksheet({})});
    }
    return fixture::write_parts(path, workbook(list, {}, more));
}

// The goal of each read.
constexpr double GOAL_SECONDS = 10;

int read_one(const QString& path)
{
    const bench::MeasuredRead m = bench::measured_read(path);
    const ReadResult& r = m.result;
    if (r.op_result.error)
        std::printf("  ours:   refused in %.2f s wall, %.2f s CPU, %.0f MB peak: %s\n", m.wall_seconds, m.cpu_seconds,
                    m.peak_mb, qPrintable(r.op_result.msg.left(300)));
    else
        std::printf("  ours:   %lld rows x %d columns: %.2f s wall (goal <= %.0f s), %.2f s CPU, %.0f MB peak (%s)\n",
                    static_cast<long long>(r.df->row_count()), r.df->column_count(), m.wall_seconds, GOAL_SECONDS,
                    m.cpu_seconds, m.peak_mb, qPrintable(r.op_result.msg.left(200)));
    std::fflush(stdout);
    return 0;
}

const char* PANDAS = R"PY(
import resource, sys, time, pandas as pd
t, c = time.time(), time.process_time()
try:
    df = pd.read_excel(sys.argv[1], sheet_name=sys.argv[2] or 0)
    what = '%d rows x %d columns' % df.shape
except Exception as e:
    what = 'refused (%s: %s)' % (type(e).__name__, str(e)[:100])
print('  pandas: %s: %.2f s wall, %.2f s CPU, %.0f MB peak' % (what, time.time() - t, time.process_time() - c,
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
)PY";

// openpyxl takes minutes for some of these files.
constexpr int PANDAS_SECONDS = 300;

void measure(const QString& self, const QString& path, const QString& sheet, bool pandas)
{
    std::printf("%s (%.2f MB)\n", qPrintable(QFileInfo(path).fileName()), double(QFileInfo(path).size()) / 1e6);
    std::fflush(stdout);
    QProcess::execute(self, {QStringLiteral("--read"), path});
    if (pandas) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(PANDAS), path, sheet});
        if (!p.waitForFinished(PANDAS_SECONDS * 1000)) {
            p.kill();
            p.waitForFinished();
            std::printf("  pandas: not done after %d s\n", PANDAS_SECONDS);
            std::fflush(stdout);
        }
    }
    QFile::remove(path);
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("--read"))
        return read_one(args[1]);
    int64_t strings = 20'000'000;
    int tabs = 40'000;
    bool pandas = false;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--strings") && i + 1 < args.size())
            strings = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--tabs") && i + 1 < args.size())
            tabs = args[++i].toInt();
        else if (args[i] == QLatin1String("--pandas"))
            pandas = true;
    }
    QTemporaryDir dir;
    const QString self = app.applicationFilePath();
    for (const bool empty : {false, true}) {
        const QString path = dir.filePath(QStringLiteral("%1-%2.xlsx").arg(empty ? "empty-strings" : "strings").arg(strings));
        if (!write_strings(path, strings, empty))
            return 1;
        measure(self, path, QString(), pandas);
    }
    for (const bool charts : {true, false}) {
        const QString path = dir.filePath(QStringLiteral("%1-%2.xlsx").arg(charts ? "chart-tabs" : "empty-tabs").arg(tabs));
        if (!write_tabs(path, tabs, charts))
            return 1;
        measure(self, path, QStringLiteral("Data"), pandas);
    }
    return 0;
}
