#pragma once
// The statements of a database query text, told apart without a server:
// semicolons inside quoted text, quoted names, comments and dollar-quoted
// bodies do not end a statement; and the names a statement's code holds. Where dialects read a text differently (a
// backslash in a string, "--" without a blank after it, nested block
// comments), every reading that the kind's server may use is tried, so text
// that one of them would run as several statements is never taken for one.
#include "lumivorexcore/conn/ConnDef.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace lumivorexcore {
namespace sql_statements {

// The statements of `text` in the kind's dialect, in the reading that the
// kind's server uses by default, without their ending semicolons; parts that
// hold only blanks and comments are left out.
QStringList split(const QString& text, LVXConn kind);

// The number of statements of `text`: the largest count of all the readings
// the kind's server may use.
int count(const QString& text, LVXConn kind);

// The one statement of `text`, without an ending semicolon. Throws UserError
// for text holding no statement or more than one.
QString single(const QString& text, LVXConn kind);

// The first word of a statement, in upper case, past blanks, comments and
// opening parentheses ("" when it starts with none), with "--" and "/* */"
// comments that end at a line feed and do not nest.
QString first_keyword(const QString& statement);

// The first words of a statement (as first_keyword) in every reading the
// kind's server may use, each once: a server may start it with any of them.
QStringList first_keywords(const QString& statement, LVXConn kind);

// The names and operator symbols in a statement's code, outside quoted
// text, comments and dollar-quoted bodies, as PostgreSQL reads names:
// unquoted ones in lower case, quoted ones as written with U&"..." escapes
// decoded, each also cut to the 63 bytes a name keeps.
struct Names {
    QSet<QString> calls;     // names right before "(", past blanks and comments
    QSet<QString> words;     // every name
    QSet<QString> operators; // operator symbols ("!=" also as "<>")
};

// The names of `statement` in every reading the kind's server may use,
// together: a name any of them sees is in.
Names names(const QString& statement, LVXConn kind);

} // namespace sql_statements
} // namespace lumivorexcore
