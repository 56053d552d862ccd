#pragma once
#include "lumivorexcore/conn/ConnConf.h"

namespace lumivorexcore {

// A frame held in memory, e.g. the data of another worksheet. The frame is
// shared, never copied; it has no JSON form, so a configuration read back from
// JSON has no frame.
class InMemoryConnConf : public ConnConf {
public:
    InMemoryConnConf() : ConnConf(LVXConn::IN_MEMORY) {}
    explicit InMemoryConnConf(const DataFramePtr& df, const QString& ws_uuid = {});

    DataFramePtr df;

    QString friendly_desc() const override;
    QString friendly_long_desc() const override;
    ConnConfPtr clone() const override;

protected:
    ConnConfValidation _validate() const override;
    // The same frame object (identity, frames being immutable).
    bool _equals_extra(const ConnConf& o) const override;
};

} // namespace lumivorexcore
