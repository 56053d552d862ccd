#pragma once
// The server's own judgement of a read's query, before any of it runs: the
// server parses it as a prepared statement, which holds exactly one
// statement, and describes what it returns. PostgreSQL and Redshift (through
// libpq on the Qt driver's connection) then run that very statement;
// MySQL/MariaDB run the text the server has taken for one statement that
// returns rows (never a CALL, which has no rows until it runs). A PostgreSQL
// statement runs only when every function of the server's catalog or of an
// extension that it may reach, from what its text and then its plan name
// (calls, operators, aggregates, types, relations) through the catalog
// (views, casts, the CHECK constraints of domains, read policies), is not
// volatile or is one of a few known to act only inside the read (random,
// clock and sleep functions and the like), and none runs SQL, a relation or
// a type it is given as data; the text is judged before the server parses
// it, as parsing reads literals into their types, on the names PostgreSQL's
// own grammar finds in it (a text it cannot read as one statement is
// refused). A function in C or internal is judged as the catalog's
// functions whose code it runs. A function of the user's own (SQL,
// PL/pgSQL and the like) runs with the role's rights, whatever its body
// does; so do the functions a concurrent session changes between the
// judgement and the run, as no lock a read-only transaction may take holds
// a type's constraints or a function's body. Other
// kinds run the text as given (Qt's SQLite driver itself refuses text past
// the first statement).
#include "lumivorexcore/conn/ConnDef.h"

#include <QString>

class QSqlDatabase;

namespace lumivorexcore {
namespace read_statement {

struct Checked {
    enum class Verdict {
        RUN,     // `text` runs the one statement
        REFUSED, // the server refused it (several statements, bad SQL): `text` holds its words
        NO_ROWS, // one statement, but one that returns no rows: not to be run by a read
        OUTSIDE, // it may call server functions a read does not run: `text` names each once
    };
    Verdict verdict = Verdict::REFUSED;
    QString text;
};

// Has the server of the open connection `db` (of the kind `kind`) prepare
// `sql` without running it. A PostgreSQL statement stays prepared on `db`
// for the returned text to run.
Checked check(const QSqlDatabase& db, LVXConn kind, const QString& sql);

} // namespace read_statement
} // namespace lumivorexcore
