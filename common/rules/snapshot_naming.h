#pragma once

// What a snapshot's name says: whose it is and of which job and share. The
// plug-in names its snapshots "TZOP_<client>_<subclient>_<job>_<path id>", and
// only a name under the content's prefix is ever the content's own: the
// plug-in deletes nothing else, and the CLI lists nothing else as the
// content's. Job ids are printed unsigned, so the bits of any signed id survive
// the trip through a name.

#include <cstdint>
#include <optional>
#include <string>

namespace rules {

// "TZOP_<client>_<subclient>_": the prefix of every snapshot of one content.
std::string SnapshotNamePrefix(uint32_t clientId, uint32_t subclientId);

// `namePrefix` + "<job>_": the prefix of every snapshot of one job. It ends in
// "_", so job 5's prefix does not match a snapshot of job 55.
std::string JobSnapshotPrefix(const std::string& namePrefix, int64_t jobId);

// The name of `jobId`'s snapshot of the share at `sharePath`: the job prefix
// and the path's identifier (host/GetObjectGuid.h), which is the same for every
// spelling of the path ("//ifs//a/" and "/ifs/a").
std::string ShareSnapshotName(const std::string& namePrefix, int64_t jobId,
                              const std::string& sharePath);

// True when `name` is under `namePrefix` (case-sensitive): one of the content's
// own snapshots, which its cleanups may delete.
bool IsOwnSnapshot(const std::string& name, const std::string& namePrefix);

// The ids a name of client `clientId` carries.
struct SnapshotNameIds {
    uint32_t subclientId = 0;
    int64_t jobId = 0;
    // The rest of the name is a path identifier as ShareSnapshotName makes it
    // (32 lowercase hexadecimal digits). A name under the prefix without one was
    // not made by the plug-in: someone else named a snapshot like ours.
    bool madeByUs = false;
};

// Splits a name of client `clientId` (and of `subclientId` when given) into its
// ids: "TZOP_<client>_<subclient>_<job>_" with both numbers plain decimals (no
// leading zero, as the plug-in prints them), the subclient within 32 bits and
// the job within 64. True exactly when the name is under
// JobSnapshotPrefix(SnapshotNamePrefix(client, subclient), job) for the ids it
// gives. False for every other name, including names of other clients.
bool ParseSnapshotName(const std::string& name, uint32_t clientId,
                       std::optional<uint32_t> subclientId, SnapshotNameIds& ids);

}  // namespace rules
