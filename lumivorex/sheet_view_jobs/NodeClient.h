#pragma once
// The node client a worksheet job talks through.
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

// The worksheet's node client; throws when there is no worksheet or it has
// no node client.
inline lumivorexcore::APIManagerPtr require_api_manager(const lumivorexcore::WorksheetManagerPtr& wsm)
{
    if (!wsm)
        throw lumivorexcore::LVXException(QStringLiteral("No worksheet"));
    lumivorexcore::APIManagerPtr api = wsm->api_manager();
    if (!api)
        throw lumivorexcore::LVXException(QStringLiteral("The worksheet has no node client"));
    return api;
}
