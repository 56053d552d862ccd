#pragma once
#include <QString>

class QWidget;

// What to do with a file that is already where a new one would be written.
enum class ReplaceAnswer {
    REPLACE,   // the new file takes its place
    KEEP_BOTH, // the new file goes beside it under a free name
    SKIP,      // nothing is written
};

// Asks "<place> already holds <path>: Replace, Keep Both or Skip?" (Keep
// Both by default, Escape skips). `incoming` names what would be written
// ("the file being copied"). With `for_all` a check box offers the same
// answer for the other files and its state is written there. Shown through
// NoticeSeam as a question. GUI thread only.
ReplaceAnswer ask_replace(QWidget* parent, const QString& place, const QString& path, const QString& incoming,
                          bool* for_all = nullptr);
