#pragma once

class QComboBox;

// A list box whose entries read in full: the box as wide as its longest
// entry (up to its maximum width), and its pop-up list as wide as its
// entries need, whatever the style adds around them; kept so as entries
// come and go.
struct ComboFit {
    ComboFit() = delete;
    static void fit_to_items(QComboBox* combo);
    // The width the pop-up list needs for its widest entry.
    static int popup_width_needed(const QComboBox* combo);
};
