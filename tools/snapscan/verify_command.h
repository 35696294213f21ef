#pragma once

#include <cstdint>

#include <CLI/CLI.hpp>

#include "host/CFileServerSnapClientBase.h"
#include "tools/snapscan/command.h"
#include "tools/snapscan/output.h"

namespace snapscan {

// `snapscan verify`: whether the client's array supports snap scan, through
// the plug-in (which enables what it needs); with --dry-run the read-only
// check of `snapscan check --array` instead.
Command AddVerifyCommand(CLI::App& app, CommonOptions& common);

// Initialize, then VerifySnapScanSupport.
int RunVerify(GetSnapClientFn getClient, uint32_t clientId, uint32_t subclientId, Output& out);

}  // namespace snapscan
