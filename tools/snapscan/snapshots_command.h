#pragma once

#include <CLI/CLI.hpp>

#include "tools/snapscan/command.h"

namespace snapscan {

// `snapscan snapshots`: the client's own snapshots on the array (of one
// subclient, or with --all-subclients of every one), grouped by job.
Command AddSnapshotsCommand(CLI::App& app, CommonOptions& common);

}  // namespace snapscan
