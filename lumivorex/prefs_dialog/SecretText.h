#pragma once
// How secrets and texts that carry them are shown: never in clear.
#include <QString>

namespace secret_text {

// What stands for a hidden secret; tells nothing of its length or content.
extern const QString MASK;

// An access key ID: its first three characters, "..." and its last three;
// the empty text for a key of 6 characters or fewer.
QString mask_access_key(const QString& key);
// A secret key: MASK, or the empty text for a key of 6 characters or fewer.
QString mask_secret_key(const QString& key);

// A database URL ("dialect+driver://user:password@host:port/db?password=x")
// with every password in it (after the user name, and the values of the
// query parameters password, pwd and passwd) replaced by MASK.
QString mask_conn_str(const QString& conn_str);
// The text the user leaves in a field that showed mask_conn_str(stored): a
// password still reading MASK is the stored one at the same place; anything
// typed stays as typed.
QString unmask_conn_str(const QString& typed, const QString& stored);
// True when the text (blanks around it aside) is empty or has the form of a
// database URL: a scheme, "://" and something after it.
bool is_conn_str(const QString& conn_str);

} // namespace secret_text
