#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/Records.h"
#include "tools/snapscan/output.h"

namespace snapscan {

// The names of the snapshots a deleting command would delete, picked from the
// array's list of the client's snapshots by that command's rule
// (common/rules/snapshot_deletion.h), as the plug-in's real run applies it.
using DeletionChoice =
    std::function<std::set<std::string>(const std::vector<_IsilonSnapInfo>& snapshots)>;

// The dry run of `cleanup` or `delete-failed`: the array's own list of the
// client's snapshots, the ones `choose` picks reported with their jobs, and
// their count; nothing is deleted. kExitFailed (reported) when the array
// cannot be asked.
int RunDryDeletion(uint32_t clientId, uint32_t subclientId, const DeletionChoice& choose,
                   Output& out);

}  // namespace snapscan
