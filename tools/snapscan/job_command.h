#pragma once

#include <CLI/CLI.hpp>

#include "tools/snapscan/command.h"

namespace snapscan {

// `snapscan job`: one backup job of a content through the plug-in, with the
// job ids from the state directory or as given (job_runner.h). Takes the
// content's lock.
Command AddJobCommand(CLI::App& app, CommonOptions& common);

}  // namespace snapscan
