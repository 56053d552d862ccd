#pragma once
// The worksheet's CSV export beside the same frame written whole: a chain of
// steps read in pieces must export the bytes of the frame it equals.
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFile>

struct CsvExports {
    QByteArray ours;  // exported by the worksheet
    QByteArray whole; // the frame written by the file writer; empty when it failed
};

inline CsvExports csv_exports(lumivorexcore::WorksheetManager& wsm, const lumivorexcore::DataFramePtr& whole,
                              const QDir& dir)
{
    const QString ours = dir.filePath(QStringLiteral("export_ours.csv"));
    const QString theirs = dir.filePath(QStringLiteral("export_whole.csv"));
    wsm.export_to_csv(ours);
    CsvExports out;
    if (!lumivorexcore::FileWriter::write_csv(whole, theirs).success)
        return out;
    QFile a(ours), b(theirs);
    if (a.open(QIODevice::ReadOnly))
        out.ours = a.readAll();
    if (b.open(QIODevice::ReadOnly))
        out.whole = b.readAll();
    return out;
}
