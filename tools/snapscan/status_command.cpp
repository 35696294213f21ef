/*
 * Reports, per content of one client, its job state from the state directory and its snapshots on
 * the array, and registers this as the `status` subcommand. RunStatus lists the array's snapshots
 * first, then builds the set of subclients to show from the chosen one (or every state file of the
 * client) plus each listed snapshot's subclient. For each subclient it loads the state, emits one
 * JSON record and prints text lines. A failed listing or state load is reported and turns the
 * result into kExitFailed, but the walk goes on so everything readable is still shown.
 */
#include "tools/snapscan/status_command.h"

#include <dirent.h>

#include <memory>
#include <map>
#include <set>

#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

// The subclients the state directory has state for, of one client.
std::set<uint32_t> SubclientsInState(const JobStateStore& store, uint32_t clientId) {
    std::set<uint32_t> subclients;
    DIR* directory = ::opendir(store.Directory().c_str());
    if (directory == nullptr) return subclients;
    // State files are named like "client-7-subclient-12.json": for client 7 this yields subclient
    // 12; files of other clients or other names are skipped.
    const std::string prefix = "client-" + std::to_string(clientId) + "-subclient-";
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        // The size test needs at least one byte between the prefix and ".json", so
        // "client-7-subclient-.json" is rejected before the digits are cut out.
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() <= prefix.size() + 5 ||
            name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 5);
        // At most 10 digits keeps std::stoull from overflowing; ten-digit values above UINT32_MAX,
        // such as 4294967296, are still dropped below.
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned long long value = std::stoull(digits);
        if (value <= UINT32_MAX) subclients.insert(static_cast<uint32_t>(value));
    }
    ::closedir(directory);
    return subclients;
}

std::string StatusWord(int status) {
    switch (status) {
        // A lastStatus of -1 is taken to mean a job that never recorded its end.
        case -1:
            return "running or killed";
        case kExitOk:
            return "succeeded";
        case kExitPartial:
            return "completed, not every share from a snapshot";
        default:
            return "failed";
    }
}

}  // namespace

int RunStatus(const JobStateStore& store, uint32_t clientId, std::optional<uint32_t> subclientId,
              Output& out) {
    int result = kExitOk;
    std::vector<OwnSnapshot> snapshots;
    std::string error;
    // On failure `snapshots` is only used as the empty set, so no subclient is added from the
    // array and no snapshot lines are printed.
    const bool listed = ListOwnSnapshots(clientId, subclientId, snapshots, error);
    if (!listed) {
        out.Error("listing snapshots", error);
        result = kExitFailed;
    }
    std::set<uint32_t> subclients;
    if (subclientId)
        subclients.insert(*subclientId);
    else
        subclients = SubclientsInState(store, clientId);
    // A subclient with snapshots on the array but no state file is still shown, with its job
    // fields from an unloaded state.
    for (const OwnSnapshot& snapshot : snapshots) subclients.insert(snapshot.subclientId);
    if (subclients.empty())
        out.Say("no job of client " + std::to_string(clientId) + " in " + store.Directory() +
                " and no snapshot of it on the array");

    for (const uint32_t subclient : subclients) {
        ContentState state;
        // A load failure does not skip the subclient: its record is emitted with whatever `state`
        // holds.
        if (!store.Load(clientId, subclient, state, error)) {
            out.Error("reading the job state", error);
            result = kExitFailed;
        }
        nlohmann::json shown = nlohmann::json::array();
        std::vector<std::string> lines;
        for (const OwnSnapshot& snapshot : snapshots) {
            if (snapshot.subclientId != subclient) continue;
            const std::string created = EpochToUtc(snapshot.created);
            shown.push_back({{"name", snapshot.name},
                             {"id", snapshot.id},
                             {"path", snapshot.path},
                             {"jobId", snapshot.jobId},
                             {"created", created}});
            // Names and paths are the array's: escaped, they cannot forge a line.
            lines.push_back("    job " + std::to_string(snapshot.jobId) + ": " +
                            EscapeControl(snapshot.name) + "  " + EscapeControl(snapshot.path) +
                            (created.empty() ? "" : "  created " + created));
        }
        nlohmann::json record = {{"event", "status"},
                                 {"clientId", clientId},
                                 {"subclientId", subclient},
                                 {"lastJobId", state.lastIssuedJobId},
                                 {"lastStartedAt", state.lastStartedAt},
                                 {"lastFinishedAt", state.lastFinishedAt},
                                 {"lastStatus", state.lastStatus},
                                 {"baseJobId", state.baseJobId},
                                 {"baseDeliveredAt", state.baseDeliveredAt}};
        // The key is left out when the listing failed, so an empty array always means no snapshots
        // rather than unknown.
        if (listed) record["snapshots"] = shown;
        out.Emit(record, "client " + std::to_string(clientId) + " subclient " +
                             std::to_string(subclient) + ":");
        // Job id 0 is taken as no job recorded.
        if (state.lastIssuedJobId == 0) {
            out.Say("  no job in " + store.Directory());
        } else {
            out.Say(
                "  last job " + std::to_string(state.lastIssuedJobId) +
                (state.lastStartedAt.empty() ? "" : ", started " + state.lastStartedAt) + ": " +
                StatusWord(state.lastStatus) +
                (state.lastStatus >= 0 ? " (exit " + std::to_string(state.lastStatus) + ")" : "") +
                (state.lastFinishedAt.empty() ? "" : ", finished " + state.lastFinishedAt));
            out.Say(state.baseJobId == 0 ? std::string("  no base job: the next job is a full job")
                                         : "  base job " + std::to_string(state.baseJobId) +
                                               (state.baseDeliveredAt.empty()
                                                    ? ""
                                                    : ", delivered " + state.baseDeliveredAt));
        }
        // Without a listing, "no snapshots" would be a false claim, so the section is skipped.
        if (!listed) continue;
        out.Say(lines.empty() ? "  no snapshots on the array" : "  snapshots on the array:");
        for (const std::string& line : lines) out.Say(line);
    }
    return result;
}

Command AddStatusCommand(CLI::App& app, CommonOptions& common) {
    CLI::App* command = app.add_subcommand(
        "status",
        "per content: the last job, the base job, their outcome and snapshots (read-only)");
    AddIdentity(*command, common, false);
    return {command, [&common] { return ReadIdentity(common, false); },
            [&common](Output& out) -> int {
                if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
                // An empty subclient option means every subclient with state or snapshots is
                // reported.
                return RunStatus(JobStateStore(common.stateDir), common.clientId,
                                 common.subclientText.empty()
                                     ? std::nullopt
                                     : std::optional<uint32_t>(common.subclientId),
                                 out);
            }};
}

}  // namespace snapscan
