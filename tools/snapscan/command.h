#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/snapscan/output.h"
#include "tools/snapscan/plugin_loader.h"

namespace snapscan {

// The options every command shares: those before the command word, and the
// content the command is about.
struct CommonOptions {
    std::string plugin;
    std::string stateDir;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    std::string progress = "auto";
    double progressInterval = 5;
    std::string clientText;
    std::string subclientText;
    uint32_t clientId = 0;     // read from clientText by ReadIdentity
    uint32_t subclientId = 0;  // read from subclientText, when given or required
};

// One command as main sees it, made by the command's Add...Command function:
// its subcommand with its options on the parser, what reads the values the
// parser left as text, and its run.
struct Command {
    CLI::App* parser = nullptr;
    // False when a value is bad; it has said why on the standard error.
    std::function<bool()> readValues;
    // The command's run; its result is the exit status.
    std::function<int(Output& out)> run;
};

// --client-id and --subclient-id on `command`.
void AddIdentity(CLI::App& command, CommonOptions& common, bool subclientRequired = true);

// Reads the ids AddIdentity took as text: the client always, the subclient when
// given or `subclientRequired`. False (said) when one is not a plain decimal
// number in range.
bool ReadIdentity(CommonOptions& common, bool subclientRequired);

// A plain decimal number in [minimum, maximum]: digits only, no sign, no
// leading zero. "010" is refused rather than read as 10 or, as C would, 8:
// either reading could name another client's snapshots.
bool ParseDecimal(const std::string& text, uint64_t minimum, uint64_t maximum, uint64_t& value,
                  std::string& problem);

// Says on the standard error that `option` is bad.
void SayUsage(const std::string& option, const std::string& problem);

// Reads a job id given as `text` to `option` into `id` (left as it is when
// the option was not given). False (said) when it is not a positive decimal
// number.
bool ReadJobId(const std::string& option, const std::string& text, int64_t& id);

// The configuration must read exactly before anything touches the array: an
// unreadable line could be the one that forbids reading shares live.
bool ConfigurationUsable(uint32_t clientId, Output& out);

// Loads the plug-in; on failure prints why and returns null.
GetSnapClientFn LoadPlugin(PluginLibrary& library, const CommonOptions& common, Output& out);

// The job id of the content's last job from the state directory: the base job
// (last job whose changes were delivered) or the last job started.
std::optional<int64_t> StateJobId(const CommonOptions& common, bool lastStarted, Output& out);

}  // namespace snapscan
