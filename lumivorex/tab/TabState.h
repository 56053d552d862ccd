#pragma once

// Lifecycle state of a tab. The base stores it and never reads it; the tab
// kinds move their tabs between the states.
enum class TabState : int {
    UNKNOWN = 0,    // a new tab
    LOADING = 1,    // data is being loaded
    READY = 2,      // content usable
    PROCESSING = 3, // one of the tab's jobs runs
    ERROR = 4,
    DELETED = 5,    // the placeholder of a closed tab
};
