// The read of a CSV file: its plan (CsvPlan), its typed reads (CsvTyped)
// and the pass over the whole file (CsvScan) run together, the fields the
// pass finds DuckDB reads otherwise mended (CsvMend), and the frame that
// comes of them sampled as asked.
#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/CsvMend.h"
#include "lumivorexcore/io/CsvPlan.h"
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/CsvTyped.h"
#include "lumivorexcore/io/WideCsv.h"
#include "lumivorexcore/result/Err.h"

#include <QFile>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

namespace lumivorexcore::file_read {

namespace {

// A quick look at a text file larger than this reads its start only.
constexpr int64_t ESTIMATE_ABOVE_BYTES = int64_t(64) << 20;
// A read of long records from a file of this size or more gives the
// engine's freed memory back.
constexpr int64_t GIVE_BACK_BYTES = int64_t(32) << 20;
// The file read as text (its first `limit` rows when not negative), then
// typed over all its values: the read when the typed reads do not apply.
// Throws UserError naming `path` when DuckDB cannot read it.
DataFramePtr read_as_text_and_type(const QString& path, const DuckPath& dpath, CsvPlan& plan, int64_t limit)
{
    QStringList raw_names;
    for (int i = 0; i < plan.names.size(); ++i)
        raw_names << QStringLiteral("c%1").arg(i);
    QString last_error;
    DataFramePtr raw;
    for (int attempt = 0; attempt < 2 && !raw; ++attempt) {
        const QString sql = QStringLiteral("SELECT * FROM %1").arg(csv_source(dpath, plan)) + rows_clause(limit);
        try {
            const FrameStore::OneThread one(plan.one_thread && limit < 0);
            raw = ordered_frame(sql, raw_names, false);
        } catch (const UserError& e) {
            last_error = QString::fromUtf8(e.what());
            if (!drop_parallel_scanner(plan, last_error))
                break;
        }
    }
    if (!raw) {
        const ReadError err = csv_error(path, last_error, plan.delimiter);
        throw UserError(err.msg + QStringLiteral("\n\n") + err.details);
    }
    return type_csv_columns(raw, plan.names);
}

// The records of the file as DuckDB reads it. Throws UserError naming
// `path` when DuckDB cannot read it.
int64_t count_records(const QString& path, const DuckPath& dpath, CsvPlan& plan)
{
    auto con = FrameStore::instance().connection();
    OPResult r;
    int64_t n = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        n = count_of(*con, QStringLiteral("SELECT count(*) FROM %1").arg(csv_source(dpath, plan)), &r);
        if (!r.error || !drop_parallel_scanner(plan, r.details.value_or(r.msg)))
            break;
    }
    if (r.error) {
        const ReadError err = csv_error(path, r.details.value_or(r.msg), plan.delimiter);
        throw UserError(err.msg + QStringLiteral("\n\n") + err.details);
    }
    return n;
}

// What a look over the first `bytes` of the file at `path` (all of it when
// negative) finds, or what `found` there; its missing-value words with
// `words` alone.
FileLook look_at(const QString& path, QChar delimiter, int64_t bytes, bool words,
                 const std::optional<csv::WordsInFile>& found = std::nullopt)
{
    const csv::WordsInFile in_file = found ? *found : csv::words_in_file(path, delimiter, na_words(), '_', bytes);
    FileLook seen;
    seen.underscore = in_file.holds_byte;
    if (!words)
        return seen; // the rows read may reach past the bytes looked at
    seen.na_fields.emplace();
    for (int i = 0; i < na_words().size(); ++i)
        if (in_file.words[std::size_t(i)])
            seen.na_fields->append(na_words()[i]);
    return seen;
}

// How much of a file a read looks at.
struct ReadScope {
    bool top = false;        // its first rows alone (a TOP read of a given size)
    int64_t limit = -1;      // the rows read; -1: all
    int64_t head_bytes = -1; // DuckDB reads a copy of the first records alone, of these bytes; -1: no
    bool estimate = false;   // the total is estimated from the file's start
    int64_t scan_bytes = -1; // the bytes the pass looks at; -1: the whole file
};

// The scope of a read of `spec`. A quick look at the first rows (a TOP read
// that takes an estimate of the total) reads only the file's start: when a
// sample of the start holds the rows asked for and a header, the look takes
// those records alone (their encoding, their blank lines), DuckDB reads a
// copy of them, and the total is estimated from the sample's bytes per
// record. Rows too long for a sample to hold that many: a file past
// ESTIMATE_ABOVE_BYTES is looked at over its first ESTIMATE_ABOVE_BYTES and
// estimated, a smaller one read and counted whole. `sample` is read on to
// hold the records a quick look takes.
ReadScope read_scope(const QString& path, const ReadSpec& spec, int64_t file_size, csv::Sample& sample)
{
    ReadScope s;
    s.top = spec.method == SamplingMethod::TOP && spec.sample_size >= 0;
    s.limit = s.top ? spec.sample_size : -1;
    const int64_t head_records = spec.sample_size + 1;
    if (s.top && !sample.complete && !spec.exact_total_rows && sample.record_count < head_records)
        sample = csv::read_sample(path, head_records);
    const bool quick = s.top && !sample.complete && !spec.exact_total_rows;
    s.head_bytes = quick && sample.record_count >= head_records ? csv::records_end(sample, head_records) : -1;
    s.estimate = quick && (s.head_bytes >= 0 || file_size > ESTIMATE_ABOVE_BYTES);
    s.scan_bytes = s.head_bytes >= 0 ? s.head_bytes : s.estimate ? ESTIMATE_ABOVE_BYTES : -1;
    return s;
}

// One CSV load. The pass over the file (prepare_csv_source) runs beside the
// read of the file as it stands, which reads the first rows and, for a
// read of the whole file, every row. A whole file whose start is single-byte
// text (Sample::single_byte) is read so from a copy in UTF-8, made at once
// in the code the file's bytes from 0x80 to 0x9F tell, as DuckDB decodes
// Latin-1 at about half its pace in UTF-8; the start of another read as
// Latin-1 when it is plainly Latin-1. When the pass finds that DuckDB
// must read a cleaned copy or the file in another encoding than that read
// took, or the first read fails, the plan and the rows are made again
// afterwards; a few fields DuckDB reads otherwise than
// pandas are mended in the rows read instead. A fault the pass finds is
// reported first, as the pass would have been first alone.
class CsvLoad {
public:
    CsvLoad(const QString& path, const ReadSpec& spec, int64_t file_size)
        : _path(path), _spec(spec), _file_size(file_size)
    {
    }

    // A load left by an exception ends the look's wait for an early copy.
    ~CsvLoad() { tell_whole_written(); }
    CsvLoad(const CsvLoad&) = delete;
    CsvLoad& operator=(const CsvLoad&) = delete;

    Loaded run()
    {
        look_at_start();
        start_pass();
        read_as_it_stands();
        settle_plan();
        Loaded out;
        out.note = _source.note;
        // A small file, and the few rows of a file's start, stay in memory.
        const FrameStore::FileBacked file_backed(_stored_in_file);
        out.df = read_rows();
        // The read freed the engine's working memory: for long records far
        // more than the few rows a table is made of tell (DataFrame).
        if (_plan.one_thread && _file_size >= GIVE_BACK_BYTES)
            FrameStore::give_back_freed_memory();
        count_rows(out);
        return out;
    }

private:
    // The file's start: its text, the scope of the read and the delimiter.
    void look_at_start()
    {
        // The engine's store opens (once per process) meanwhile.
        _store_ready = std::async(std::launch::async, []() { FrameStore::instance(); });
        _sample = csv::read_sample(_path);
        if (_sample.binary)
            throw UserError(not_text_message(_path));
        _scope = read_scope(_path, _spec, _file_size, _sample);
        _file_start = _sample;
        _delimiter = _spec.csv.delimiter.isEmpty() ? csv::detect_delimiter(_sample) : _spec.csv.delimiter.at(0);
        _wide = small_wide_csv(_sample, _delimiter, _file_size);
        _wants_head = !(_scope.top && _spec.sample_size <= CsvHead::HEAD_ROWS) && !_wide;
        _stored_in_file = _scope.head_bytes < 0 && !read_into_memory(_file_size);
    }

    // For a read of the whole file, the look over it (for a "_", whether
    // numbers can be read as numbers, and the missing-value words it holds),
    // which runs beside the read begun on the same look at the file's start
    // (after the whole early copy, whose threads take every core and which
    // the read waits for: the copy's parts take the look on their way); and
    // the pass over the file, which runs beside the read once the look is
    // over.
    void start_pass()
    {
        const CsvShape shape = csv_shape(csv::reparse(_sample, _delimiter, false), _spec);
        const bool whole = _wants_head && _scope.head_bytes < 0;
        const bool may_mend = whole && _scope.scan_bytes < 0;
        if (whole) {
            try {
                _start_look = look_at(_path, _delimiter, _sample.bytes, _scope.scan_bytes < 0);
            } catch (const LVXException&) {
                _start_look = FileLook{false, QStringList()}; // the look over the whole file tells
            }
        }
        _copy_early = may_mend && _sample.single_byte;
        _copy_header = shape.header;
        std::shared_future<void> written;
        if (_copy_early)
            written = _whole_written.get_future().share();
        if (whole)
            _file_look = std::async(std::launch::async, [path = _path, delimiter = _delimiter, bytes = _scope.scan_bytes,
                                                         written, found = _copy_words]() {
                             if (written.valid())
                                 written.wait();
                             return look_at(path, delimiter, bytes, bytes < 0, found->get());
                         }).share();
        std::shared_future<bool> copied;
        if (_copy_early)
            copied = _copied.get_future().share();
        _scan = std::async(std::launch::async, [path = _path, delimiter = _delimiter, shape, scope = _scope, may_mend,
                                                look = _file_look, elsewhere = _copy_early, copied]() {
            if (look.valid())
                look.wait();
            bool no_control_bytes = false;
            if (copied.valid()) {
                try {
                    no_control_bytes = copied.get();
                } catch (const std::future_error&) {
                    // the load ended without the copy: the pass is not read
                }
            }
            return prepare_csv_source(path, delimiter, shape, scope.scan_bytes, scope.head_bytes >= 0, may_mend,
                                      elsewhere, no_control_bytes);
        });
    }

    // The plan and the first rows of the file as it stands, and all its rows
    // for a read of the whole file; nothing of it when a read fails.
    void read_as_it_stands()
    {
        try {
            if (_copy_early)
                copy_single_bytes();
            _dpath = std::make_unique<DuckPath>(_early_copy ? _early_copy->first_rows_path() : _path);
            _store_ready.get();
            _early_plan = make_csv_plan(_path, _sample, _delimiter, !_early_copy && _sample.plain_latin1, _spec);
            if (_wants_head)
                _head = read_csv_head(*_dpath, *_early_plan);
            if (_early_copy)
                take_whole_copy();
        } catch (const OrderNotKept&) {
            throw;
        } catch (...) {
            _early_plan.reset();
            _head = {};
            drop_early_copy();
        }
        _read_early = _file_look.valid() && _early_plan && _head.rows;
        if (!_read_early)
            return;
        try {
            const FrameStore::FileBacked file_backed(_stored_in_file);
            _early = read_csv_typed(*_dpath, *_early_plan, _scope.limit, _start_look, [this]() { return look(); },
                                    std::move(_head), wants_first_rows() ? first_rows() : nullptr);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const OrderNotKept&) {
            throw;
        } catch (const std::exception&) {
            _early.reset();
        }
        _head = {};
    }

    // The copy in UTF-8 of the single-byte text the file's start holds, in
    // Windows-1252 or Latin-1 by the bytes from 0x80 to 0x9F the whole file
    // holds, and the text of its start; none when it cannot be written. The
    // whole file is copied on a thread of its own, begun first, while the
    // first rows a head read takes are copied apart: before the look over
    // the file tells the code when they hold no byte on which the codes
    // differ.
    void copy_single_bytes()
    {
        try {
            EarlyCopy copy;
            // Twice the bytes the rows of a head read take in the file's start.
            const double per_record =
                double(_file_start.bytes) / double(std::max<int64_t>(1, _file_start.record_count));
            const int64_t first_bytes = int64_t(2 * per_record * double(CsvHead::HEAD_ROWS + 1)) + (int64_t(1) << 20);
            if (_file_start.complete || first_bytes >= _file_size) {
                copy.file = ReadCopy::make(COPY_PATTERN, _file_size);
                const csv::SingleByteLook look = csv::look_at_single_bytes(_path);
                csv::write_single_byte_copy(_path, copy.file->fileName(), look, look.code);
                copy.take(look);
                tell_whole_written();
            } else {
                // The whole copy in files of whole records, as many as the
                // parts of its look, each with the header when the file has one.
                const int files = _file_size < csv::PARALLEL_COPY_FROM ? 1 : csv::look_parts();
                std::vector<QString> dests;
                for (int i = 0; i < files; ++i) {
                    copy.parts.push_back(ReadCopy::make(COPY_PATTERN, _file_size));
                    dests.push_back(copy.parts.back()->fileName());
                }
                const int64_t prologue = csv::records_end(_file_start, _copy_header ? 1 : 0);
                copy.first_rows = ReadCopy::make(COPY_PATTERN, first_bytes);
                const csv::SingleByteLook first = csv::look_at_single_bytes(_path, first_bytes);
                std::optional<csv::SingleByteLook> look;
                if (first.c1)
                    look = csv::look_at_single_bytes(_path);
                const csv::InvalidBytes code = look ? look->code : csv::InvalidBytes::LATIN1;
                copy.written = std::async(
                    std::launch::async,
                    [this, path = _path, dests, prologue, words = csv::WordsLook(_delimiter, na_words(), '_'),
                     found = _copy_words](std::optional<csv::SingleByteLook> whole) {
                        struct Told {
                            CsvLoad* load;
                            ~Told() { load->tell_whole_written(); }
                        } told{this};
                        if (!whole) {
                            csv::SingleByteCopy copy = csv::copy_single_byte_parts(path, dests, prologue, &words);
                            found->set(std::move(copy.words));
                            return WholeCopy{std::move(copy.look), copy.parts};
                        }
                        const csv::SingleByteParts parts =
                            csv::write_single_byte_parts(path, dests, *whole, whole->code, prologue);
                        return WholeCopy{*whole, parts};
                    },
                    std::move(look));
                csv::write_single_byte_copy(_path, copy.first_rows->fileName(), first, code);
            }
            _sample = csv::read_sample(copy.first_rows_path());
            _early_copy = std::move(copy);
        } catch (const LVXException&) {
            drop_early_copy();
        }
    }

    // The whole early copy, once written, as the file the early read reads;
    // the first rows read from it again when its copy of them held fewer
    // than a head read takes (a read of them that reached the copy's end
    // may have failed).
    void take_whole_copy()
    {
        if (_early_copy->written.valid())
            _early_copy->take(_early_copy->written.get());
        end_copy_wait(!_early_copy->control);
        if (!_early_copy->first_rows)
            return;
        if (_early_plan->header != _copy_header)
            _early_copy->join(_file_size); // the files start with other lines than the plan's
        _dpath = std::make_unique<DuckPath>(_early_copy->names());
        _first_rows_read = std::move(_early_copy->first_rows); // removed once the load is over
        if (_wants_head && (!_head.rows || _head.whole_file()))
            _head = read_csv_head(*_dpath, *_early_plan);
    }

    // The pass, held back while the early copy is written, runs on; told
    // when the look for the copy found no control byte in the whole file.
    void end_copy_wait(bool no_control_bytes = false)
    {
        if (_copy_early && !_copy_waited) {
            _copy_waited = true;
            _copied.set_value(no_control_bytes);
        }
    }

    // The look over the file, held back while the whole early copy is
    // written, runs on. Called once or more, from any thread.
    void tell_whole_written()
    {
        std::call_once(_whole_told, [this]() { _whole_written.set_value(); });
    }

    // No early copy, nor what was read of it.
    void drop_early_copy()
    {
        tell_whole_written();
        end_copy_wait();
        if (!_early_copy)
            return;
        _early_copy.reset();
        _early_plan.reset();
        _early.reset();
        _head = {};
        _dpath.reset();
        _sample = _file_start;
    }

    // The early copy taken as the file DuckDB reads when the pass found the
    // same single-byte text in it (its files kept beside the rows read from
    // them, or joined into one for a read again); else dropped, and the copy
    // the pass left to be written made.
    void settle_copy()
    {
        bool keep = _early_copy && !_source.cleaned && _source.single_byte == _early_copy->bytes;
        if (keep && !_early_copy->parts.empty() && !_early) {
            try {
                _early_copy->join(_file_size);
                _dpath = std::make_unique<DuckPath>(_early_copy->file->fileName());
            } catch (const LVXException&) {
                keep = false;
            }
        }
        if (keep) {
            if (_early_copy->parts.empty()) {
                _source.cleaned = std::move(_early_copy->file);
                _source.path = _source.cleaned->fileName();
            } else {
                _parts_read = std::move(_early_copy->parts); // removed once the load is over
            }
            _source.latin1 = false;
            _source.rewritten = true;
            _early_copy.reset();
            _copy_kept = true;
            return;
        }
        drop_early_copy();
        if (_source.single_byte && _source.rewritten && !_source.cleaned)
            write_single_byte_source(_source, _path);
    }

    // The plan of the read, once the pass is over: the early one when DuckDB
    // reads the file as it stands in the encoding it took (its odd fields
    // mended), or the early copy the pass found right, else one of the
    // cleaned copy or of the encoding the pass found, with the first rows
    // read again.
    void settle_plan()
    {
        _source = _scan.get();
        if (!_source.odd_records.empty())
            mend_or_rewrite();
        settle_copy();
        _plan_kept = _early_plan && (_copy_kept || (!_source.cleaned && _source.latin1 == _early_plan->latin1));
        if (_plan_kept) {
            _plan = *_early_plan;
        } else {
            _early.reset();
            _head = {};
            if (_source.cleaned) {
                if (_source.rewritten)
                    _sample = csv::read_sample(_source.path); // the text as DuckDB reads it
                _dpath = std::make_unique<DuckPath>(_source.path);
            } else if (!_dpath) {
                _dpath = std::make_unique<DuckPath>(_path);
            }
            _plan = make_csv_plan(_path, _sample, _delimiter, _source.latin1, _spec);
            if (_wants_head)
                _head = read_csv_head(*_dpath, _plan);
        }
        // A copy of the start is read on one thread: the parallel scanner
        // would read ahead a buffer per thread, far more than those records.
        if (_scope.head_bytes >= 0)
            _plan.parallel = false;
    }

    // The odd records the pass left to the early read mended in its rows;
    // when they cannot be, the rewritten copy written for the read again.
    void mend_or_rewrite()
    {
        DataFramePtr mended;
        const FrameStore::FileBacked file_backed(_stored_in_file);
        if (_read_early && _early)
            mended = mend_odd_records(std::move(_early), _path, *_early_plan, _source.odd_records, _source.records, _scope.limit);
        if (mended) {
            _early = std::move(mended);
            _source.odd_records.clear();
            return;
        }
        _early.reset();
        write_rewritten_copy(_source, _path, _delimiter);
    }

    // The frame of the rows read.
    DataFramePtr read_rows()
    {
        DataFramePtr df;
        if (_wide && !_plan.latin1 && _plan.skip_lines == 0) {
            const csv::WideRead in_memory{_source.cleaned ? _source.path : _path, _plan.delimiter, _plan.header,
                                          _plan.names, _plan.new_line, _scope.limit, na_words()};
            df = csv::read_in_memory(in_memory);
        }
        if (_wide && !df)
            df = read_wide_csv(*_dpath, _plan, _scope.limit);
        if (_read_early && _plan_kept)
            df = std::move(_early); // null: a value broke its column's type, or the read failed
        else if (_wants_head)
            df = read_csv_typed(*_dpath, _plan, _scope.limit, FileLook{_source.has_underscore, std::nullopt},
                                [this]() { return FileLook{_source.has_underscore, std::nullopt}; },
                                std::move(_head), wants_first_rows() ? first_rows() : nullptr);
        if (!df)
            df = read_as_text_and_type(_path, *_dpath, _plan, _scope.limit);
        return df;
    }

    // The total rows of `out`, and its rows sampled as asked.
    void count_rows(Loaded& out)
    {
        if (!_scope.top) {
            out.total_rows = out.df->row_count();
            out.df = out.df->sample(_spec.method, _spec.sample_size, _spec.seed);
        } else if (_scope.estimate) {
            const int64_t records = csv::reparse(_file_start, _plan.delimiter).record_count;
            const double per_record = double(_file_start.bytes) / double(std::max<int64_t>(1, records));
            out.total_rows = int64_t(double(_file_size) / per_record) - (_plan.header ? 1 : 0);
        } else {
            out.total_rows = count_records(_path, *_dpath, _plan);
        }
    }

    // Whether the first rows still go over: once, from whichever read comes first.
    bool wants_first_rows() const
    {
        return _spec.on_first_rows && !_first_rows_given
               && (_spec.method == SamplingMethod::ALL || _scope.top);
    }

    FirstRowsReceiver first_rows()
    {
        return [this](const DataFramePtr& df) {
            if (!_first_rows_given)
                _spec.on_first_rows(df);
            _first_rows_given = true;
        };
    }

    // Asked once the first rows have gone over: what the look over the
    // file found; a look that failed tells nothing.
    FileLook look()
    {
        try {
            return _file_look.get();
        } catch (const std::exception&) {
            return {};
        }
    }

    const QString _path;
    const ReadSpec& _spec;
    const int64_t _file_size;
    std::future<void> _store_ready;
    csv::Sample _sample;     // the file's start; the cleaned copy's once DuckDB reads that
    csv::Sample _file_start; // the file's start as it stands
    ReadScope _scope;
    QChar _delimiter;
    bool _wide = false, _wants_head = false, _stored_in_file = false;
    // The whole copy written in files of whole records, and its look.
    struct WholeCopy {
        csv::SingleByteLook look;
        csv::SingleByteParts parts;
    };
    static inline const QString COPY_PATTERN = QStringLiteral("csv-XXXXXX.csv");
    // The copy in UTF-8 of a single-byte file, made before the pass tells
    // its encoding, and the bytes it was written for.
    struct EarlyCopy {
        csv::InvalidBytes bytes = csv::InvalidBytes::LATIN1;
        std::unique_ptr<ReadCopy> file;                // the whole copy; none: `parts` hold it
        std::vector<std::unique_ptr<ReadCopy>> parts;  // its files of whole records, read as one
        int64_t prologue = 0;                          // the bytes each of `parts` but the first starts with
        std::unique_ptr<ReadCopy> first_rows; // of the first records alone; none: `file` holds them
        bool control = true;                  // the whole file may hold a control byte (SingleByteLook::control)
        std::future<WholeCopy> written;       // of `parts`, while first_rows is read: `bytes` and `control`

        void take(const csv::SingleByteLook& whole)
        {
            bytes = whole.code;
            control = whole.control;
        }

        void take(const WholeCopy& whole)
        {
            take(whole.look);
            prologue = whole.parts.prologue;
            parts.resize(std::size_t(whole.parts.files));
        }

        QStringList names() const
        {
            if (parts.empty())
                return {file->fileName()};
            QStringList out;
            for (const auto& part : parts)
                out << part->fileName();
            return out;
        }

        // The parts joined into `file`, for reads of one file; about
        // `bytes` long.
        void join(int64_t bytes)
        {
            if (parts.empty())
                return;
            const QStringList files = names();
            file = ReadCopy::make(COPY_PATTERN, bytes);
            csv::join_single_byte_parts({files.begin(), files.end()}, prologue, file->fileName());
            parts.clear();
        }

        QString first_rows_path() const { return first_rows ? first_rows->fileName() : file->fileName(); }
    };
    bool _copy_early = false, _copy_kept = false;
    bool _copy_header = true; // each file of the early copy but the first starts with the file's first record
    // The look over the file waits for the early copy's whole file, which
    // tells it from its own thread: these outlive that copy.
    std::promise<void> _whole_written;
    std::once_flag _whole_told;
    std::optional<EarlyCopy> _early_copy;
    // The words the whole early copy found on its way, for the look over the
    // file once the copy has told it is written (or is dropped: then none).
    struct CopyWords {
        std::mutex mutex;
        std::optional<csv::WordsInFile> words;

        void set(std::optional<csv::WordsInFile> found)
        {
            const std::lock_guard<std::mutex> hold(mutex);
            words = std::move(found);
        }
        std::optional<csv::WordsInFile> get()
        {
            const std::lock_guard<std::mutex> hold(mutex);
            return words;
        }
    };
    std::shared_ptr<CopyWords> _copy_words = std::make_shared<CopyWords>();
    std::unique_ptr<ReadCopy> _first_rows_read;
    std::vector<std::unique_ptr<ReadCopy>> _parts_read;
    std::future<CsvSource> _scan;
    FileLook _start_look; // of the file's start, what the read assumes of the whole
    std::shared_future<FileLook> _file_look;
    std::unique_ptr<DuckPath> _dpath;
    std::optional<CsvPlan> _early_plan;
    CsvHead _head;
    bool _read_early = false;
    DataFramePtr _early;
    bool _first_rows_given = false;
    CsvSource _source;
    CsvPlan _plan;
    bool _plan_kept = false;
    // The pass waits for the early copy; destroyed before it, this ends the wait.
    std::promise<bool> _copied;
    bool _copy_waited = false;
};

} // namespace

Loaded load_csv(const QString& path, const ReadSpec& spec, int64_t file_size)
{
    return CsvLoad(path, spec, file_size).run();
}

} // namespace lumivorexcore::file_read
