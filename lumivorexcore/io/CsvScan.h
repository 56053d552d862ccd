#pragma once
// Quote-aware looks at a CSV file before DuckDB reads it: the start of the
// file (its encoding, its delimiter and its first records), and one pass over
// the whole file for what DuckDB would read differently from pandas (bytes
// that are not UTF-8, lines of blanks, rows too long for DuckDB's buffers).
#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lumivorexcore::csv {

struct Sample {
    // Records split into fields: enough to settle the delimiter and the header.
    static constexpr int MAX_RECORDS = 64;

    QString text;                // decoded start of the file, without a byte-order mark
    bool latin1 = false;         // the bytes are not UTF-8
    bool single_byte = false;    // nor a UTF-8 sequence of more than one byte among them
    bool plain_latin1 = false;   // nor a byte from 0x80 to 0x9F
    bool binary = false;         // the bytes hold NULs as no UTF-8 or Latin-1 text does (a binary or UTF-16 file)
    bool bom = false;            // a UTF-8 byte-order mark starts the file, left out of the text
    bool complete = false;       // the text is the whole file
    int64_t bytes = 0;           // bytes the complete records take
    int64_t record_count = 0;    // complete records in the text, blank lines left out
    QList<QStringList> records;  // the first of them (MAX_RECORDS at most)
    int leading_blank_lines = 0; // blank lines before the first record
    QString new_line;            // the first line end outside quotes ("\r\n", "\n" or "\r"); empty: none
};

// The longest row a CSV read takes, in bytes: DuckDB's read buffer (twice
// this) must hold any row whole, or DuckDB misreads it.
constexpr int64_t MAX_RECORD_BYTES = int64_t(4) << 20;

// A record holding a field of FileScan::requote_line's kind.
struct OddRecord {
    int64_t record = 0; // among the file's records, from 0, blank lines left out
    int64_t offset = 0; // of its first byte in the file
};

// What one pass over a whole file finds.
struct FileScan {
    // The records noted in odd_records, at most.
    static constexpr int MAX_ODD_RECORDS = 256;

    // The lines noted in invalid_utf8_lines, at most.
    static constexpr int MAX_INVALID_UTF8_LINES = 5;

    bool underscore = false;        // holds a "_"
    int64_t invalid_utf8_line = 0;  // first line holding bytes that are not UTF-8; 0: none
    int64_t invalid_utf8_line_count = 0;        // lines holding such bytes
    std::vector<int64_t> invalid_utf8_lines;    // the first MAX_INVALID_UTF8_LINES of them
    bool windows_1252 = false;      // among those, a byte from 0x80 to 0x9F (a Windows-1252 character)
    // Among those, the bytes Windows-1252 has no character for (0x81, 0x8D,
    // 0x8F, 0x90, 0x9D), in ascending order, and the first line holding one.
    std::vector<unsigned char> not_windows_1252;
    int64_t not_windows_1252_line = 0;
    bool multibyte_utf8 = false;    // holds a valid UTF-8 sequence of more than one byte
    int64_t blank_lines = 0;        // lines of spaces and tabs only, outside quoted fields
    // First line of a field whose quotes DuckDB reads otherwise than pandas
    // (a quote after the blanks that start the field, text after a closing
    // quote); 0: none.
    int64_t requote_line = 0;
    int64_t odd_record_count = 0;       // records holding such fields
    std::vector<OddRecord> odd_records; // the first MAX_ODD_RECORDS of them, in file order
    int64_t records = 0;                // records, blank lines left out
    bool nul = false;               // holds a NUL byte
    bool mixed_line_ends = false;   // lines end in more than one way ("\r\n", "\n", "\r") outside quoted fields
    int64_t long_record_line = 0;   // first line of the first row longer than MAX_RECORD_BYTES; 0: none
    int64_t open_quote_line = 0;    // line of a quoted field still open at the end of the file; 0: none
    bool quoted_line_break = false; // a quoted field holds a line break
    int64_t wide_record_line = 0;   // first line of the first record of more than `max_fields` fields; 0: none
    int64_t wide_record_fields = 0; // the fields of that record, empty ones at its end included
};

// How a read decodes a file's bytes, by what a scan of its text found: only
// a file without one valid multi-byte UTF-8 sequence is single-byte text,
// Windows-1252 when it holds one of that code's own characters (0x80 to
// 0x9F) and none of the bytes it has no character for, else Latin-1; in
// other text a byte that is not UTF-8 is a fault of its own, read as U+FFFD
// (UTF8_REPLACED).
enum class TextEncoding { UTF8, UTF8_REPLACED, WINDOWS_1252, LATIN1 };
TextEncoding text_encoding(const FileScan& text);

// Scans the file (its first `max_bytes` when not negative) with `delimiter`
// separating fields. A line of spaces and tabs (other than the delimiter)
// outside a quoted field is blank, as pandas skips it. A record of more than
// `max_fields` fields (when positive) is noted. Throws LVXException when
// the file cannot be read.
// A whole file of SCAN_PARTS_FROM bytes or more is scanned in parts of at
// least SCAN_PART_BYTES at once, at most SCAN_PARTS, each from a line start;
// the result is that of one pass (a part is scanned again after the one
// before it when that ends within a quoted field).
FileScan scan_file(const QString& path, QChar delimiter, int64_t max_bytes = -1, int64_t max_fields = -1);
constexpr int64_t SCAN_PARTS_FROM = int64_t(64) << 20;
constexpr int64_t SCAN_PART_BYTES = int64_t(32) << 20;
constexpr unsigned SCAN_PARTS = 8;
// One plain look over the file (its first `max_bytes` when not negative),
// at about the speed of the disk or its cache, in look_parts() parts at
// once from LOOK_PARTS_FROM bytes: whether it holds `byte`, and which
// of `words` it may hold as a whole field, one per word. A word counts where
// it stands between two of the delimiter, a quote, a line end and the file's
// ends (a byte-order mark left out), in or out of quoted fields, so no such
// field is missed. An empty word counts; all do when a word holds one of
// those bytes or a byte past ASCII, or `delimiter` is not ASCII. Throws
// LVXException when the file cannot be read.
struct WordsInFile {
    bool holds_byte = false;
    std::vector<char> words;
};
WordsInFile words_in_file(const QString& path, QChar delimiter, const QStringList& words, char byte,
                          int64_t max_bytes = -1);
// words_in_file's look block by block, for another pass over the file's
// parts to take on its way: each part keeps a Found of the blocks it looks
// at, and result() joins those of all the parts.
struct WordSearch;
class WordsLook {
public:
    WordsLook(QChar delimiter, const QStringList& words, char byte);
    struct Found {
        bool holds_byte = false;
        std::vector<char> words; // one per word looked for
    };
    // Nothing found yet.
    Found found() const;
    // The bytes a block is read with past its end, as far as the file goes:
    // those of a field that starts in it.
    int64_t margin() const;
    // Looks at the `block` bytes at `at` of the `size` looked at, which `u`
    // holds as read from `first` (at - 1, or 0 at the file's start): `got`
    // bytes, the margin after the block among them.
    void look(Found& found, const unsigned char* u, int64_t first, int64_t got, int64_t at, int64_t block,
              int64_t size) const;
    // What the blocks of all the parts hold.
    WordsInFile result(const std::vector<Found>& parts) const;

private:
    std::shared_ptr<const WordSearch> _search;
    int _words = 0;
    char _byte = 0, _delim = ',';
    bool _searching = false;
};
constexpr int64_t LOOK_PARTS_FROM = int64_t(64) << 20;
// One part per core the process may use, 8 at least (reads of a file not
// in the cache keep several under way) and 16 at most: the read waits for
// the look.
int look_parts();
// The first control byte of the file (its first `max_bytes` when not
// negative) that text in a single-byte encoding does not hold: one below
// 0x20 but a tab, a line end, a form feed or the end-of-file mark 0x1A.
struct ControlByte {
    unsigned char byte = 0;
    int64_t line = 0; // 0: none
};
ControlByte first_control_byte(const QString& path, int64_t max_bytes = -1);
// What a cleaned copy makes of bytes that are not UTF-8: keeps them, replaces
// each maximal invalid sequence by U+FFFD (as Python's "replace" decoding
// does), or writes each byte as the UTF-8 of its Windows-1252 character (its
// Latin-1 one where Windows-1252 has none), or of its Latin-1 character.
enum class InvalidBytes { KEEP, REPLACE, WINDOWS_1252, LATIN1 };

// Writes to `dest` the file (its first `max_bytes` when not negative) as
// pandas reads it, for DuckDB: bytes that are not UTF-8 as `invalid` says,
// and blank lines emptied; with `normalise`, the text as
// write_normalised_copy rewrites it, cleaned so, in one copy. Lines keep
// their numbers. Throws LVXException when a file cannot be read or written.
void write_cleaned_copy(const QString& path, const QString& dest, QChar delimiter, InvalidBytes invalid,
                        int64_t max_bytes = -1, bool normalise = false);
// The copy write_cleaned_copy makes, with `invalid` WINDOWS_1252 or LATIN1,
// of a file without one UTF-8 sequence of more than one byte, blank lines or
// anything to normalise: each byte from 0x80 on as the UTF-8 of its
// character. Written in parts at once from PARALLEL_COPY_FROM bytes, as
// first_control_byte looks.
void write_single_byte_copy(const QString& path, const QString& dest, InvalidBytes invalid, int64_t max_bytes = -1);
constexpr int64_t PARALLEL_COPY_FROM = int64_t(8) << 20;
// What the parts of a single-byte file (its first `max_bytes` when not
// negative) hold, which write_single_byte_copy converts and writes at once
// at their places in the copy: the bytes from 0x80 on, and how many of each
// from 0x80 to 0x9F; and the code text_encoding settles for those as a
// single-byte file's: Windows-1252 when they hold one of its own characters
// and none it has no character for, else Latin-1.
struct SingleByteLook {
    struct Part {
        int64_t from = 0, to = 0;
        int64_t high = 0;
        int64_t quotes = 0; // double quotes
        int64_t c1[32] = {};
    };
    std::vector<Part> parts;
    bool c1 = false; // a byte from 0x80 to 0x9F among them: the codes differ
    bool control = false; // a control byte single-byte text does not hold (as first_control_byte finds)
    InvalidBytes code = InvalidBytes::LATIN1;
};
SingleByteLook look_at_single_bytes(const QString& path, int64_t max_bytes = -1);
// The copy of the bytes `look` looked at, in `invalid` (WINDOWS_1252 or
// LATIN1). Each part writes its text at its place at once, stored through
// a mapping of the copy that moves on `window_bytes` (a whole number of
// pages, at least one) at a time; a file system that reserves no blocks
// for a file (whose writes through a mapping could then fail) is written
// with pwrite instead. The copy may be a file in memory alone (a memfd at
// /proc/self/fd/N).
constexpr int64_t COPY_WINDOW_BYTES = int64_t(8) << 20;
void write_single_byte_copy(const QString& path, const QString& dest, const SingleByteLook& look, InvalidBytes invalid,
                            int64_t window_bytes = COPY_WINDOW_BYTES);
// The copy of the whole file `look` looked at, in `invalid` (WINDOWS_1252
// or LATIN1), as files of whole records that a CSV read of them all, in
// order, reads as it reads the one copy write_single_byte_copy writes: the
// first (dests[0]) holds the file's start, each later one the UTF-8 of the
// file's first `prologue_bytes` (the lines before the records a read takes:
// a header) before its records. The parts are written at once, each file
// by one thread with pwrite, so that no two ask the kernel for pages of one
// file. A part starts past its first line end outside quoted fields by the
// count of the quotes before it, and goes with the one before it when it
// holds none; a quote inside a field not quoted can mislead the count, and
// a read of the files then finds a quote still open at the end of one.
// The files written (dests[0] on): one per part of `look` at most,
// which `dests` must hold; throws LVXException when a file cannot be read
// or written.
struct SingleByteParts {
    int files = 0;        // dests[0] to dests[files - 1]
    int64_t prologue = 0; // the bytes of UTF-8 before the records of every file but the first
};
SingleByteParts write_single_byte_parts(const QString& path, const std::vector<QString>& dests,
                                       const SingleByteLook& look, InvalidBytes invalid, int64_t prologue_bytes);
// look_at_single_bytes of the whole file and the files write_single_byte_parts
// writes of it in its code, with `dests` and `prologue_bytes`, in one pass
// at once: each part writes its file as it looks, from the record start
// its first bytes tell (which side of a quote they stand on), in
// Windows-1252 until it meets a byte that code has no character for. The
// parts that the count of the quotes before them puts on the other side,
// or that the whole file's code proves wrong, are written again, at once;
// when a part holds no record start, the files are written in a pass of
// their own. With `words`, the look for them (words_in_file's over the
// whole file) on its way; none from a file too small for parts, or whose
// prologue holds a byte from 0x80 to 0x9F (then written in two passes).
struct SingleByteCopy {
    SingleByteLook look;
    SingleByteParts parts;
    std::optional<WordsInFile> words;
};
SingleByteCopy copy_single_byte_parts(const QString& path, const std::vector<QString>& dests, int64_t prologue_bytes,
                                      const WordsLook* words = nullptr);
// Writes to `dest` the one copy that the files `parts` written by
// write_single_byte_parts make together: each but the first without its
// first `prologue` bytes (SingleByteParts::prologue).
void join_single_byte_parts(const std::vector<QString>& parts, int64_t prologue, const QString& dest);
// scan_file of the text write_normalised_copy would write, without writing it.
FileScan scan_normalised(const QString& path, QChar delimiter, int64_t max_bytes = -1);

// Writes to `dest` the file (its first `max_bytes` when not negative) in a
// form DuckDB splits as pandas splits the file: every line end outside
// quoted fields as "\n", a value cut at its first NUL byte (as pandas ends
// it there), and a field of FileScan::requote_line or cut at a NUL quoted
// whole, as its value. Other fields keep their bytes, and lines their
// numbers (but for line breaks in a quoted value after its NUL). Throws
// LVXException when a file cannot be read or written.
void write_normalised_copy(const QString& path, const QString& dest, QChar delimiter, int64_t max_bytes = -1);

// Reads the start of a file (at least its first `min_records` records, or
// the first record alone when they take more than MAX_RECORD_BYTES) split on
// commas. Bytes that are not UTF-8 are read as Windows-1252 when they hold
// one of its own characters (0x80 to 0x9F) and no byte it has no character
// for, else as Latin-1. Throws LVXException when the file cannot be opened.
Sample read_sample(const QString& path, int64_t min_records = 1);
// The bytes of the file that the first `records` complete records of `s`
// take (all of them when it holds fewer), a byte-order mark and blank lines
// before them included: where a copy of those records alone ends.
int64_t records_end(const Sample& s, int64_t records);
// The same text split on `delimiter`. Without `count_all` only the first
// MAX_RECORDS records are split: record_count and bytes cover those alone.
Sample reparse(const Sample& s, QChar delimiter, bool count_all = true);
// The delimiter among ",", tab, ";" and "|" that splits the records most
// consistently into more than one field; a comma when none does.
// A delimiter that leaves the first record one field while it splits later
// ones is no guess: a file of one column keeps its tabs and commas.
QChar detect_delimiter(const Sample& s);
// How a message names fields split on `delimiter`: "commas", "tabs"...
QString delimiter_name(QChar delimiter);
// True when a first line looks like data rather than names: it holds a number.
bool looks_like_data(const QStringList& fields);
// The 1-based line of a file on which a record starts; records are counted
// the way DuckDB reports them (from 1, blank lines included, a quoted line
// break staying inside its record), fields split on `delimiter`.
int64_t physical_line_of_record(const QString& path, int64_t record, QChar delimiter);

} // namespace lumivorexcore::csv
