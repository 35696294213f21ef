#pragma once

// How a chained job's id is chosen: never an id whose snapshots are on the
// array (the plug-in would take them for the new job's own), and never blocked
// by a snapshot somebody else named like ours.

#include <cstdint>
#include <map>
#include <string>

namespace snapscan {

// A job id that the content's snapshots on the array carry: one of those
// snapshots' names (for messages) and whether any of them was made by the
// plug-in (rules::SnapshotNameIds::madeByUs).
struct ArrayJob {
    std::string name;
    bool madeByUs = true;
};

// The id of the content's next job after `lastIssued` (the state's last id),
// given the job ids of the content's snapshots on the array. It is above
// `lastIssued` and never an id in `onArray`. It is also above every id of a
// snapshot the plug-in made, so that a lost or older state keeps the ids
// rising; a snapshot that only looks like ours (a name without the plug-in's
// path identifier) is stepped over but never raises the ids, and when the ids
// above the plug-in's highest are used up the lowest free id above
// `lastIssued` serves. False when no id above `lastIssued` is free; then
// `blocking` names the snapshot that holds the highest id above it ("" when it
// is the state's own id that is the highest).
bool ChooseNextJobId(int64_t lastIssued, const std::map<int64_t, ArrayJob>& onArray, int64_t& next,
                     std::string& blocking);

}  // namespace snapscan
