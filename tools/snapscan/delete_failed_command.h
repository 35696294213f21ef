#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/CFileServerSnapClientBase.h"
#include "tools/snapscan/command.h"
#include "tools/snapscan/output.h"

namespace snapscan {

// `snapscan delete-failed`: deletes a job's snapshots of the shares whose
// mount failed. Takes the content's lock; with --dry-run lists what it would
// delete instead.
Command AddDeleteFailedCommand(CLI::App& app, CommonOptions& common);

// Initialize for `jobId` in auto-mount mode, then DeleteAutoMountFailedSnapshots
// with `failedMounts` (host:path each): that job's snapshots of those shares go.
int RunDeleteFailed(GetSnapClientFn getClient, uint32_t clientId, uint32_t subclientId,
                    int64_t jobId, const std::vector<std::string>& failedMounts, Output& out);

// What RunDeleteFailed would delete, from the array's own list and the
// plug-in's rule and names; nothing is deleted.
int RunDeleteFailedDryRun(uint32_t clientId, uint32_t subclientId, int64_t jobId,
                          const std::vector<std::string>& failedMounts, Output& out);

}  // namespace snapscan
