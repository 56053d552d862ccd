#pragma once
// Forward declarations and shared-handle aliases of the engine objects that
// travel between modules (signals, threads, dialogs). Engine records are shared
// by reference and never copied when passed around.
#include <QMetaType>

#include <memory>
#include <vector>

namespace lumivorexcore {

class DataFrame;        // immutable, DuckDB-backed table
class CloudNode;        // a cloud node, shared and never copied
class CloudRegionDef;   // one cloud region of the engine's region list
class Step;             // one recorded data-preparation step
class ConnConf;         // connection configuration (polymorphic by kind)
class EngConf;          // processing-engine configuration
class SamplingSettings; // sampling record of a data source
class FileTransferDef;  // one file transfer request
class WorksheetManager;
class OPResult;
class APIManager;       // the node client
class WebSocketClient;  // a connection to one node worker

using DataFramePtr = std::shared_ptr<DataFrame>;
using CloudNodePtr = std::shared_ptr<CloudNode>;
using CloudRegionDefPtr = std::shared_ptr<CloudRegionDef>;
using StepPtr = std::shared_ptr<Step>;
using StepList = std::vector<StepPtr>;
using ConnConfPtr = std::shared_ptr<ConnConf>;
using EngConfPtr = std::shared_ptr<EngConf>;
using SamplingSettingsPtr = std::shared_ptr<SamplingSettings>;
using FileTransferDefPtr = std::shared_ptr<FileTransferDef>;
using APIManagerPtr = std::shared_ptr<APIManager>;
using WebSocketClientPtr = std::shared_ptr<WebSocketClient>;

} // namespace lumivorexcore

// Handles travel through queued signals and variants.
Q_DECLARE_METATYPE(lumivorexcore::DataFramePtr)
Q_DECLARE_METATYPE(lumivorexcore::CloudNodePtr)
Q_DECLARE_METATYPE(lumivorexcore::ConnConfPtr)
Q_DECLARE_METATYPE(lumivorexcore::EngConfPtr)
Q_DECLARE_METATYPE(lumivorexcore::SamplingSettingsPtr)
Q_DECLARE_METATYPE(lumivorexcore::StepList)
Q_DECLARE_METATYPE(lumivorexcore::FileTransferDefPtr)
Q_DECLARE_METATYPE(lumivorexcore::CloudRegionDefPtr)
