#pragma once
#include "lumivorexcore/conn/ConnConf.h"

namespace lumivorexcore {

// A file on this computer (".csv", ".ws", ...). Made empty it stands for the
// local side of a file transfer.
class LocalFileConnConf : public ConnConf {
public:
    LocalFileConnConf() : ConnConf(LVXConn::LOCAL_FILE) {}
    // For an output, `sampling_method` and `sample_size` (0 = none) say which
    // rows are written.
    explicit LocalFileConnConf(const QString& file_path, const QString& sampling_method = {},
                               std::optional<int64_t> sample_size = std::nullopt);

    ConnConfPtr clone() const override;

protected:
    ConnConfValidation _validate() const override;
};

// A file on a cloud node; the node travels separately.
class NodeFileConnConf : public ConnConf {
public:
    NodeFileConnConf() : ConnConf(LVXConn::NODE_FILE) {}
    explicit NodeFileConnConf(const QString& file_path);

    ConnConfPtr clone() const override;

protected:
    ConnConfValidation _validate() const override;
};

} // namespace lumivorexcore
