#pragma once
// A file transfer request: files or folders from a source place (this
// computer, a cloud node, an S3 bucket) into a target folder. Immutable once
// built.
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace lumivorexcore {

enum class FileTransferType {
    LOCAL_TO_LOCAL,
    LOCAL_TO_NODE,
    LOCAL_TO_CLOUD,
    NODE_TO_LOCAL,
    NODE_TO_NODE,
    NODE_TO_CLOUD,
    CLOUD_TO_LOCAL,
    CLOUD_TO_NODE,
    CLOUD_TO_CLOUD,
    UNKNOWN, // a side that is neither local files, node files nor S3
};

QString file_transfer_type_name(FileTransferType type);

class FileTransferDef {
public:
    struct Args {
        ConnConfPtr source_conn_conf;
        CloudNodePtr source_node;
        ConnConfPtr target_conn_conf;
        CloudNodePtr target_node;
        QStringList source_path_list;
        QString target_dir_path;
        std::optional<QString> source_path_to_cut;
        bool skip_unmodified_files = false;
        std::optional<bool> auto_start_transfer;
        std::optional<bool> close_tab_after_upload;
        std::optional<bool> open_new_sheet_view_after_upload;
    };
    explicit FileTransferDef(Args args);

    const ConnConfPtr source_conn_conf;
    const CloudNodePtr source_node;
    const ConnConfPtr target_conn_conf;
    const CloudNodePtr target_node;
    const QStringList source_path_list;
    const QString target_dir_path;
    const std::optional<QString> source_path_to_cut;
    const bool skip_unmodified_files;
    const std::optional<bool> auto_start_transfer;
    const std::optional<bool> close_tab_after_upload;
    const std::optional<bool> open_new_sheet_view_after_upload;

    // Derived from the two sides.
    const FileTransferType file_transfer_type;
    const QString source_text;
    const QString target_text;

    // A flag counts as set only when it is true.
    bool is_auto_start_transfer() const { return auto_start_transfer.value_or(false); }
    bool is_close_tab_after_upload() const { return close_tab_after_upload.value_or(false); }
    bool is_open_new_sheet_view_after_upload() const { return open_new_sheet_view_after_upload.value_or(false); }

    // Where a source file lands: the first occurrence of a non-empty cut is
    // removed from the source path, backslashes and colons become "/", the
    // target folder is put in front (with a "/" between when neither ends or
    // starts with one), "//" becomes "/" in one left-to-right pass and blanks
    // become "_".
    static QString generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                            const std::optional<QString>& source_path_to_cut = std::nullopt);
    // The same, refusing (UserError) a result with a ".." part, which could
    // write outside the target folder, or one that does not lie inside it.
    static QString checked_path_for_target(const QString& target_dir_path, const QString& source_path,
                                           const std::optional<QString>& source_path_to_cut = std::nullopt);
    // The folder the files land in, as the rule writes it (blanks become
    // "_"), cleaned.
    static QString target_folder(const QString& target_dir_path);
};

} // namespace lumivorexcore
