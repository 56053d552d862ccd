// The file readers on any bytes: the first byte picks the kind of file, the
// rest is written to a file of that kind and opened as the workbench opens
// it. Every file is read or refused with a message, never a crash or a hang.
// Two first bytes lead to the rewriting steps alone: JSON_LAYOUT to the JSON
// layout reader (the layout, its rows as records, the record keys, the
// depth check) and CSV_COPIES to the CSV copies made for DuckDB (the
// normalised and the cleaned copy). PARQUET writes a parquet file, read by
// the decoder of wide files first (its seeds are wide).
#include "FuzzHome.h"

#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/JsonLayout.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QBuffer>
#include <QFile>

#include <cstddef>
#include <cstdint>

using namespace lumivorexcore;

namespace {

constexpr uint8_t JSON_LAYOUT = 0xF0;
constexpr uint8_t CSV_COPIES = 0xF1;
constexpr uint8_t PARQUET = 0xF2;

void rewrite_json(const QString& path, const QByteArray& bytes)
{
    QBuffer rows;
    rows.open(QIODevice::WriteOnly);
    json::restructure(bytes, &rows, 1'000'000);
    QBuffer records;
    records.open(QIODevice::WriteOnly);
    QString error;
    json::write_records(bytes, &records, &error);
    json::record_keys(bytes, 100);
    json::outline(path, 1000);
}

void rewrite_csv(const QString& path, const QByteArray& bytes)
{
    const QString dest = path + QStringLiteral(".copy");
    const QChar delimiter = bytes.isEmpty() || bytes[0] != '\t' ? QLatin1Char(',') : QLatin1Char('\t');
    try {
        csv::write_normalised_copy(path, dest, delimiter);
        csv::write_cleaned_copy(path, dest, delimiter, csv::InvalidBytes::REPLACE);
        csv::write_cleaned_copy(path, dest, delimiter, csv::InvalidBytes::WINDOWS_1252, -1, true);
        csv::write_normalised_copy(path, dest, delimiter, bytes.size() / 2);
    } catch (const LVXException&) {
    }
    QFile::remove(dest);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    lvx_fuzz::home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const suffixes[] = {".csv", ".tsv", ".json", ".xlsx", ".ws"};
    if (size == 0)
        return 0;
    const bool rewriting = data[0] == JSON_LAYOUT || data[0] == CSV_COPIES;
    const std::size_t kind = data[0] == JSON_LAYOUT  ? 2
                             : data[0] == CSV_COPIES ? 0
                                                     : data[0] % (sizeof suffixes / sizeof *suffixes);
    const QString path = lvx_fuzz::home().filePath(
        QStringLiteral("input") + QLatin1String(data[0] == PARQUET ? ".parquet" : suffixes[kind]));
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), int(size - 1));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(bytes);
    }
    if (rewriting && data[0] == JSON_LAYOUT) {
        rewrite_json(path, bytes);
    } else if (rewriting) {
        rewrite_csv(path, bytes);
    } else if (path.endsWith(QLatin1String(".ws"))) {
        try {
            WsFile::read(path);
        } catch (const UserError&) {
        }
    } else {
        FileReader::read(path);
    }
    QFile::remove(path);
    return 0;
}
