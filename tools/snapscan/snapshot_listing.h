#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Records.h"

class ManageIsilon;

namespace snapscan {

// One of a client's own snapshots on the array, with the ids its name carries
// ("TZOP_<client>_<subclient>_<job>_<path identifier>").
struct OwnSnapshot {
    uint32_t subclientId = 0;
    int64_t jobId = 0;
    std::string name;
    int64_t id = 0;
    std::string path;
    int64_t created = 0;  // seconds since the epoch, as the array gives it
    // The name ends in a path identifier as the plug-in makes it; a name under
    // the content's prefix without one was given by someone else
    // (rules::SnapshotNameIds).
    bool madeByUs = false;
};

// Splits a snapshot name of `clientId` (and of `subclientId` when given) into
// its ids (rules::ParseSnapshotName). False for every other name, including
// names of other clients.
bool ParseOwnSnapshotName(const std::string& name, uint32_t clientId,
                          std::optional<uint32_t> subclientId, OwnSnapshot& snapshot);

// Points `array` at the array of `clientId` with the client's credentials
// (NASSnapUtil) and opens the connection. False with a reason when that is not
// possible: for a connection refused or not made, one made by WithDetail with
// the operator's line (ArrayFailureLine) before the array client's code and
// message; otherwise those alone.
bool ConnectClientArray(uint32_t clientId, ManageIsilon& array, std::string& error);

// Every snapshot on the array of `clientId`, as the array lists it, through the
// client's credentials. False with a reason when that is not possible.
bool ListArraySnapshots(uint32_t clientId, std::vector<_IsilonSnapInfo>& snapshots,
                        std::string& error);

// The client's own snapshots on the array, ordered by subclient, job and name.
// Connects with the client's credentials (NASSnapUtil) through the array client
// of the host library. False with a reason when that is not possible.
bool ListOwnSnapshots(uint32_t clientId, std::optional<uint32_t> subclientId,
                      std::vector<OwnSnapshot>& snapshots, std::string& error);

}  // namespace snapscan
