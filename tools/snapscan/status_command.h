#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/snapscan/command.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/output.h"

namespace snapscan {

// `snapscan status`: per content of the client in the state directory (one
// subclient, or all it has state for) the last job and the base job, when they
// ran and how the last one ended, and the content's snapshots on the array with
// their creation times. Read-only. kExitFailed when the state or the array
// cannot be read (what could be read is still shown).
int RunStatus(const JobStateStore& store, uint32_t clientId, std::optional<uint32_t> subclientId,
              Output& out);

// Adds `status` to `app`.
Command AddStatusCommand(CLI::App& app, CommonOptions& common);

}  // namespace snapscan
