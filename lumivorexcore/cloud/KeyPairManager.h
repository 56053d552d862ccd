#pragma once
#include "lumivorexcore/cloud/CloudConf.h"

#include <QString>

namespace lumivorexcore {

struct KeyPairInfo {
    QString key_pair_name;
    QString key_file_path; // the private key, readable by its owner only (0600)
    bool created = false;  // a new key pair was made by this call
};

// The cloud key pairs that nodes are launched with, one per user and region.
// The private keys live in the key-pair folder (0700), one 0600 file each.
class KeyPairManager {
public:
    explicit KeyPairManager(QString key_pairs_dir);

    // The user's key pair in the region whose private key is in the folder;
    // when there is none, a new pair is made at the cloud and its key stored.
    // A pair the cloud lists but whose key is not here is not used. Raises
    // LVXException when the cloud refuses or the key cannot be stored.
    KeyPairInfo get_latest_key_pair_name_and_path(const CloudRegionDef& region, const CloudAuth& auth,
                                                  const QString& username);

    const QString key_pairs_dir;
};

} // namespace lumivorexcore
