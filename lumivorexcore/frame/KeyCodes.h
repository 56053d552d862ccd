#pragma once
// Small codes for the distinct texts of one statement's group key, so that
// the engine groups rows by a one-byte code in a table of fixed size rather
// than hashing each text into its hash table; every database opened
// through duck::Connection has the functions:
//
//   lvx_key_code(t, codes)  the code (UTINYINT, 0 to 254) of the text t
//                           in the KeyCodes numbered `codes`: a new one for
//                           a text not met before, in the order the
//                           engine's threads meet them; NULL for NULL. A
//                           256th distinct text fails the statement
//                           (KeyCodes::is_too_many)
//   lvx_key_text(c, codes)  the text whose code is c
//
// A code says nothing of its text's order: a statement sorts by the texts.
#include <QString>

#include <cstdint>
#include <memory>

struct _duckdb_connection; // duckdb.h's duckdb_connection points to one

namespace lumivorexcore::duck {

void register_key_codes(_duckdb_connection* con);

// The codes of one statement's key texts, held while it lives. The texts
// are given codes by threads at once.
class KeyCodes {
public:
    static constexpr int kMaxCodes = 255;

    KeyCodes();
    ~KeyCodes();
    KeyCodes(const KeyCodes&) = delete;
    KeyCodes& operator=(const KeyCodes&) = delete;

    // "lvx_key_code(<text>, <number>)": a statement naming codes no longer
    // alive fails.
    QString code_sql(const QString& text) const;
    // "lvx_key_text(<code>, <number>)".
    QString text_sql(const QString& code) const;
    // Whether a statement's failure is a key of more texts than codes.
    static bool is_too_many(const QString& message);

    struct Impl;

private:
    std::shared_ptr<Impl> _d;
};

} // namespace lumivorexcore::duck
