#pragma once
// The check that node-only worksheet commands make before they ask the user
// for anything.

class WSTab;

// True when the worksheet's data is on a cloud node with a worker, which
// node-only commands (code export, Apply Steps) need. Otherwise says so at
// once, offering to upload the data or to launch a node, and is false.
bool node_ready_for_node_only_command(WSTab& tab);
