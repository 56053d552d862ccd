#pragma once
// The names a PostgreSQL statement holds, as PostgreSQL's own parser reads
// it (libpg_query, the parser of PostgreSQL 15, with
// standard_conforming_strings on, as the server has it by default): string
// continuations, escapes, U& forms, dollar quotes and comments are read as
// the server reads them, so no name hides inside what a lexer of our own
// would take for a literal.
#include "lumivorexcore/conn/SqlStatements.h"

#include <QString>

namespace lumivorexcore {
namespace pg_grammar {

struct Parsed {
    bool placed = false;       // the text is exactly one statement of the grammar
    QString error;             // why not, in the parser's words
    sql_statements::Names names; // as sql_statements::Names: calls, every other name, operator symbols
};

// The one statement of `statement` and its names: calls are the functions
// a call names (qualified names give each part to words as well), words
// every name of the statement outside its literals (relations, columns,
// types, aliases, schemas), operators every operator symbol, with "=" for a
// CASE that compares a value and for DISTINCT, and the comparisons of
// BETWEEN.
Parsed names(const QString& statement);

} // namespace pg_grammar
} // namespace lumivorexcore
