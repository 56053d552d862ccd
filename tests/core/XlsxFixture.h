/*
 * Builds small Excel workbooks as raw zip archives, so that a test controls the exact XML a reader
 * meets. The workbook writer composes the fixed package parts around the caller's cell XML and
 * hands them to the zip writer, which makes the file. Nothing in the given XML is escaped or
 * checked, so malformed input reaches the file as it stands.
 */
#pragma once
// Workbooks written byte by byte, as other programs write them.
#include <zip.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

namespace fixture {

// Writes the parts (name, bytes) as a zip archive.
inline bool write_parts(const QString& path, const QList<QPair<QByteArray, QByteArray>>& parts)
{
    int err = 0;
    // An existing file at the path is emptied first, so no part of an earlier workbook survives.
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        return false;
    for (const auto& [name, bytes] : parts) { // `parts` outlives zip_close
        // The last argument 0 leaves the bytes with the caller: libzip neither copies nor frees
        // them and reads them only in zip_close().
        zip_source_t* src = zip_source_buffer(z, bytes.constData(), zip_uint64_t(bytes.size()), 0);
        if (!src || zip_file_add(z, name.constData(), src, ZIP_FL_OVERWRITE) < 0) {
            // The archive takes over a source only when the add succeeds, so after a failed add it
            // is freed here; freeing null does nothing.
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
    }
    // The parts are compressed and written here, so a full disk or a bad path may show up only
    // now.
    return zip_close(z) == 0;
}

// Writes a workbook of one sheet holding `cells` (its rows in sheet XML) and,
// when given, shared strings (the <si> items).
inline bool write_raw_xlsx(const QString& path, const QByteArray& cells, const QByteArray& shared = {},
                    const QByteArray& sheet = "S")
{
    const QByteArray ns = "http://schemas.openxmlformats.org/";
    const QByteArray rel = ns + "officeDocument/2006/relationships";
    const QByteArray type = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
    QByteArray types = "<Types xmlns=\"" + ns + "package/2006/content-types\">"
                       "<Default Extension=\"rels\" ContentType=\"application/"
                       "vnd.openxmlformats-package.relationships+xml\"/>"
                       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                       "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + type + "sheet.main+xml\"/>"
                       "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + type + "worksheet+xml\"/>";
    QByteArray rels = "<Relationships xmlns=\"" + ns + "package/2006/relationships\">"
                      "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
    // Null, not empty, decides: the default leaves the part out, while QByteArray("") writes a
    // shared string table with no items.
    if (!shared.isNull()) {
        types += "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + type + "sharedStrings+xml\"/>";
        rels += "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    }
    QList<QPair<QByteArray, QByteArray>> parts{
        {"[Content_Types].xml", types + "</Types>"},
        {"_rels/.rels", "<Relationships xmlns=\"" + ns + "package/2006/relationships\"><Relationship Id=\"rId1\" "
                        "Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + ns + "spreadsheetml/2006/main\" xmlns:r=\"" + rel +
                                "\"><sheets><sheet name=\"" + sheet + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", rels + "</Relationships>"},
        {"xl/worksheets/sheet1.xml",
         "<worksheet xmlns=\"" + ns + "spreadsheetml/2006/main\"><sheetData>" + cells + "</sheetData></worksheet>"}};
    // Must go with the same test above: the part, its content type and its relationship are
    // present together or not at all.
    if (!shared.isNull())
        parts.append({"xl/sharedStrings.xml", "<sst xmlns=\"" + ns + "spreadsheetml/2006/main\">" + shared + "</sst>"});
    return write_parts(path, parts);
}

} // namespace fixture
