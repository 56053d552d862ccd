#pragma once
// Reaching relational databases and search services: connection tests, query
// reads into frames and writing a frame to a new table. Databases go through
// Qt SQL drivers (SQLite, MySQL/MariaDB, PostgreSQL and Redshift, MS SQL
// through FreeTDS ODBC, any ODBC source); Elasticsearch through its SQL REST
// endpoint. Oracle, Snowflake, Hive and Athena have no driver on this system.
//
// Every call opens its own connection and closes it before returning, so
// calls from several threads do not share one. Values are bound as
// parameters and identifiers quoted; passwords are never part of a message.
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conn/SqlSourceTypes.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace lumivorexcore {

struct RelationalRead {
    DataFramePtr df;
    // Rows the query gave, when all were read; none when the read stopped
    // at the row limit.
    std::optional<int64_t> total_rows;
    // The declared types of the columns the frame cannot hold as they are.
    SqlSourceTypes source_types;
};

class RelationalClient {
public:
    // True when the engine can reach this kind of source here.
    static bool driver_available(LVXConn kind);
    // "<kind name> is not available on this system: its driver is not installed."
    static QString driver_missing_message(LVXConn kind);

    // Connects (and for a search service asks for its state); a failure
    // says what went wrong, without the password.
    static OPResult test_connection(const RelationalConnConf& conf);
    // Runs the configuration's query, one statement in a read-only
    // transaction. A MariaDB/MySQL statement is ended on its server should
    // this process die while it runs. The server parses it first (read_statement::check): text
    // it takes for several statements, a statement that returns no rows, a
    // CALL and one that writes files (COPY, SQLite's ATTACH and VACUUM) never
    // run.
    // With `max_rows` >= 0 at most that many rows are read. Throws UserError
    // with the server's message.
    static RelationalRead read_query(const RelationalConnConf& conf, int64_t max_rows = -1);
    // Why read_query refuses the one statement `statement` by its first
    // words in any reading the kind's server may use, before the server sees
    // it: a file writer or a CALL. Empty when it does not.
    static QString keyword_refusal(LVXConn kind, const QString& statement);
    // The server's part of read_query, on `sql` as given: it runs in a
    // read-only transaction, and only when the server parses it as one
    // statement that returns rows. read_query counts the statements and
    // refuses CALL and file writers before it comes here.
    static RelationalRead read_one_statement(const RelationalConnConf& conf, const QString& sql,
                                             int64_t max_rows = -1);
    // Stops every read running in this process, whatever it is doing: one
    // still connecting or being checked stops before its statement runs, and
    // a running statement is stopped by its server (PostgreSQL's cancel
    // request; a KILL QUERY from a second connection for MariaDB/MySQL),
    // asked again while the read goes on. The cancels run on threads of
    // their own, together, and are waited for a few seconds at most; each
    // read stopped fails. The number of reads told to stop.
    static int cancel_running_reads();
    // Marks the reads the constructing thread runs while it lives as
    // `owner`'s (a worksheet's, say), for cancel_reads_of.
    class ReadOwner {
    public:
        explicit ReadOwner(const void* owner);
        ~ReadOwner();
        ReadOwner(const ReadOwner&) = delete;
        ReadOwner& operator=(const ReadOwner&) = delete;

    private:
        const void* _previous;
    };
    // cancel_running_reads for the reads of `owner` alone.
    static int cancel_reads_of(const void* owner);
    // The query's rows sampled as the configuration says ("TOP", "BOTTOM",
    // "RANDOM", "ALL"; none = all): TOP stops reading at the sample size.
    static RelationalRead read_sampled(const RelationalConnConf& conf);
    // Creates `table` (which must not exist; "schema.table" names a schema)
    // with columns typed after the frame's and inserts its rows in one
    // transaction. A column named in `source_types` is created with its kept
    // type where its values still fit it (sql_source_types::column_write).
    // Throws UserError with the server's message.
    static void write_table(const RelationalConnConf& conf, const DataFrame& df, const QString& table,
                            const SqlSourceTypes& source_types = {});

    // `name` as a quoted identifier of the kind's SQL dialect.
    static QString quote_identifier(LVXConn kind, const QString& name);

private:
    // The running reads of `owner`; of every owner when null.
    static int cancel_matching_reads(const void* owner);
};

} // namespace lumivorexcore
