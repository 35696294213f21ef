#pragma once

// `snapscan retire`: when a content is decommissioned, the snapshots its last
// job kept as the next job's comparison base (and any others of its own that
// a failed cleanup left) stay on the array until somebody deletes them. This
// command deletes exactly the content's own snapshots (rules::
// RetirementDeletions), never another content's or anybody else's.

#include <cstdint>

#include "tools/snapscan/command.h"

namespace snapscan {

// Adds the `retire` command (--client-id, --subclient-id, --dry-run).
Command AddRetireCommand(CLI::App& app, CommonOptions& common);

// Lists the array's snapshots and deletes every one of the content's own,
// holding the content's lock so that no job of it runs meanwhile; then lists
// again. kExitOk only when the array lists none of the content's snapshots
// afterwards; a snapshot not deleted is reported and makes it kExitFailed.
// With `dryRun`: lists what it would delete, deletes nothing, takes no lock.
int RunRetire(uint32_t clientId, uint32_t subclientId, bool dryRun, Output& out);

}  // namespace snapscan
