#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

#include "host/CFileServerSnapClientBase.h"
#include "tools/snapscan/command.h"
#include "tools/snapscan/output.h"

namespace snapscan {

// `snapscan cleanup`: the post-backup cleanup of one job, on its own. Takes
// the content's lock; with --dry-run lists what it would delete instead.
Command AddCleanupCommand(CLI::App& app, CommonOptions& common);

// Initialize for `jobId`, then CleanupSnapshotsPostBackup: every snapshot of the
// client and subclient except those of `jobId` goes.
int RunCleanup(GetSnapClientFn getClient, uint32_t clientId, uint32_t subclientId, int64_t jobId,
               Output& out);

// What RunCleanup would delete for `jobId`, from the array's own list and the
// plug-in's rule and setting; nothing is deleted.
int RunCleanupDryRun(uint32_t clientId, uint32_t subclientId, int64_t jobId, Output& out);

}  // namespace snapscan
