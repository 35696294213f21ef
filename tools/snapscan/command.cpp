/*
 * Turns the text options every subcommand shares into checked numbers, and prepares what a command
 * needs before it touches the array. AddIdentity binds the client and subclient options as text,
 * and ReadIdentity must run after parsing to turn that text into ids through ParseDecimal.
 * ReadJobId reads job ids the same way. Bad values are said on the standard error through
 * SayUsage, while ConfigurationUsable, LoadPlugin and StateJobId report through Output. Failure is
 * signalled by false, null or nullopt, so each caller can stop before doing anything else.
 */
#include "tools/snapscan/command.h"

#include <iostream>

#include "host/NASSnapUtil.h"
#include "host/TZPlatformInfo.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/operator_errors.h"

namespace snapscan {

void AddIdentity(CLI::App& command, CommonOptions& common, bool subclientRequired) {
    // Only the client option is required by the parser itself; the subclient's requirement depends
    // on the command.
    command.add_option("--client-id", common.clientText, "the job's client id (decimal)")
        ->required();
    auto* subclient = command.add_option("--subclient-id", common.subclientText,
                                         "the job's subclient id (decimal)");
    if (subclientRequired) subclient->required();
}

bool ReadIdentity(CommonOptions& common, bool subclientRequired) {
    uint64_t number = 0;
    std::string problem;
    // The client id takes the full uint32 range, 0 included, and is always parsed, even when the
    // parser left its text empty.
    if (!ParseDecimal(common.clientText, 0, UINT32_MAX, number, problem)) {
        SayUsage("--client-id", problem);
        return false;
    }
    common.clientId = static_cast<uint32_t>(number);
    // An empty subclient that is not required leaves subclientId at its default of 0. A required
    // one that is empty fails in ParseDecimal as "[] is not a plain decimal number".
    if (!common.subclientText.empty() || subclientRequired) {
        if (!ParseDecimal(common.subclientText, 0, UINT32_MAX, number, problem)) {
            SayUsage("--subclient-id", problem);
            return false;
        }
        common.subclientId = static_cast<uint32_t>(number);
    }
    return true;
}

bool ParseDecimal(const std::string& text, uint64_t minimum, uint64_t maximum, uint64_t& value,
                  std::string& problem) {
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    // "0" alone passes, since only texts longer than one character are refused for a leading zero.
    if (!digits || (text.size() > 1 && text[0] == '0')) {
        problem = "[" + text + "] is not a plain decimal number";
        return false;
    }
    value = 0;
    for (const char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checks for overflow before multiplying: value*10+digit stays within maximum exactly when
        // value <= (maximum-digit)/10. With maximum 4294967295, the text "4294967296" reaches
        // value 429496729 with digit 6, and (4294967295-6)/10 is 429496728, so it is refused. With
        // digit 5 the bound is 429496729, so 4294967295 is accepted.
        if (value > (maximum - digit) / 10) {
            problem = text + " is above " + std::to_string(maximum);
            return false;
        }
        value = value * 10 + digit;
    }
    // The minimum is checked only once the whole number is read. ReadJobId passes 1, so "0" is
    // refused there.
    if (value < minimum) {
        problem = text + " is below " + std::to_string(minimum);
        return false;
    }
    return true;
}

void SayUsage(const std::string& option, const std::string& problem) {
    std::cerr << "snapscan: " << option << ": " << problem << "\n";
}

bool ReadJobId(const std::string& option, const std::string& text, int64_t& id) {
    // When the option was absent, `id` keeps whatever the caller set, 0 in the callers' option
    // structs.
    if (text.empty()) return true;
    uint64_t number = 0;
    std::string problem;
    // The INT64_MAX bound makes the cast to int64_t below lossless.
    if (!ParseDecimal(text, 1, INT64_MAX, number, problem)) {
        SayUsage(option, problem + " (a job id is a positive decimal number)");
        return false;
    }
    id = static_cast<int64_t>(number);
    return true;
}

bool ConfigurationUsable(uint32_t clientId, Output& out) {
    std::string problem;
    // The settings are checked before the credentials, and either failure stops the command before
    // the plug-in is loaded.
    if (!TZPlatformInfo::CheckSettings(problem)) {
        out.Error("reading the settings", ConfigurationFailure(problem));
        return false;
    }
    NASSnapUtil credentials;
    int lookupId = static_cast<int>(clientId);
    if (!credentials.CheckCredentials(lookupId, problem)) {
        out.Error("reading the credentials", ConfigurationFailure(problem));
        return false;
    }
    return true;
}

GetSnapClientFn LoadPlugin(PluginLibrary& library, const CommonOptions& common, Output& out) {
    std::string error;
    // An empty --plugin falls back to DefaultPluginPath.
    const std::string path = common.plugin.empty() ? DefaultPluginPath() : common.plugin;
    if (!library.Load(path, error)) {
        out.Error("loading the plug-in", error);
        return nullptr;
    }
    // The factory comes from `library`, and its callers keep that library in scope for as long as
    // they use the factory.
    return library.Factory();
}

std::optional<int64_t> StateJobId(const CommonOptions& common, bool lastStarted, Output& out) {
    const JobStateStore store(common.stateDir);
    ContentState state;
    std::string error;
    if (!store.Load(common.clientId, common.subclientId, state, error)) {
        out.Error("reading the job state", error);
        return std::nullopt;
    }
    // lastStarted picks the last job issued; otherwise the base job, whose changes were delivered.
    const int64_t id = lastStarted ? state.lastIssuedJobId : state.baseJobId;
    // 0 means the state holds no such job. The error names the state file and asks for --job-id
    // instead.
    if (id == 0) {
        out.Error("reading the job state",
                  "no job of client " + std::to_string(common.clientId) + " subclient " +
                      std::to_string(common.subclientId) + " in " +
                      store.StatePath(common.clientId, common.subclientId) + "; give --job-id");
        return std::nullopt;
    }
    return id;
}

}  // namespace snapscan
