#pragma once
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace lumivorexcore {

// How a data source is sampled when it is read: the technique, the rows read
// into the workbench (as a count and as a percentage of the total), the rows
// read on a cloud node and the node's engine. A plain record: copied by value,
// compared by value, edited in the GUI thread only.
//
// The change_with_* operations take the one value the user changed and bring
// every other field into line with it:
//  - sample_size_app_percentage is sample_size_app as a share of total_rows
//    (0..100; at least 1 while any row is read), when total_rows is known;
//  - sample_size_node is never below sample_size_app (the workbench reads its
//    rows from what the node read);
//  - the technique "All" reads every row: the percentage is 100 and, with a
//    known total, sample_size_app is the total. Asking for fewer rows while
//    "All" is chosen switches the technique to "Top".
class SamplingSettings {
public:
    // Rows read into the workbench when nothing else is said.
    static constexpr int64_t DEFAULT_SAMPLE_SIZE = 10000;

    SamplingSettings() = default;
    SamplingSettings(std::optional<int64_t> total_rows, std::optional<int64_t> sample_size_app,
                     std::optional<int64_t> sample_size_node, std::optional<int64_t> total_size_in_bytes);

    // "All", "Top", "Random" or "Bottom"; empty = not chosen.
    QString sampling_technique;
    std::optional<int64_t> sample_size_app;
    int sample_size_app_percentage = 100;
    std::optional<int64_t> sample_size_node;
    std::optional<LVXEng> engine;
    // Estimated row count and size of the whole source, when known.
    std::optional<int64_t> total_rows;
    std::optional<int64_t> total_size_in_bytes;

    // Fills what is not set (technique "Top", DEFAULT_SAMPLE_SIZE rows or the
    // total when smaller, node rows = workbench rows, engine PANDAS) and makes
    // the fields consistent.
    void initialize();

    // The technique in any letter case; it is stored in the widgets' spelling.
    // An unknown text is stored as given and changes nothing else.
    void change_with_sampling_technique(const QString& technique);
    // Percentage of the total read into the workbench (clamped to 0..100).
    void change_with_percentage(int percentage);
    // Rows read into the workbench (negative counts as 0). With
    // `set_with_rounding` the count is first made readable
    // (NumberUtil::round_number_to_readable_number).
    void change_with_sample_size_app(int64_t rows, bool set_with_rounding = false);
    // Rows read on the node; the workbench rows follow when they exceed it.
    void change_with_sample_size_node(int64_t rows, bool set_with_rounding = false);

    // The configuration of the chosen engine (pandas when none is chosen).
    EngConfPtr create_eng_conf() const;

    // The technique the record names, in any spelling.
    std::optional<SamplingMethod> sampling() const { return parse_sampling_method(sampling_technique); }

    SamplingSettingsPtr copy() const { return std::make_shared<SamplingSettings>(*this); }

    QJsonObject to_json() const;
    // Throws LVXException for a malformed field.
    static SamplingSettings from_json(const QJsonObject& obj);

    // Field by field; the technique compared without regard to case.
    bool operator==(const SamplingSettings& o) const;
    bool operator!=(const SamplingSettings& o) const { return !(*this == o); }

private:
    void _apply_all_rows();
    void _update_percentage();
    void _keep_node_at_least_app();
    void _leave_all_when_partial();
};

} // namespace lumivorexcore
