#pragma once
// The tunnel manager lives with the tunnels.
#include "lumivorexcore/tunnel/TCPTunnelManager.h"
