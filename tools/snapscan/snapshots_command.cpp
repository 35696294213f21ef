/*
 * Implements `snapscan snapshots`, which prints the client's own snapshots on the array, for one
 * subclient or for all of them. The run lambda checks the configuration and then calls
 * ListSnapshots. ListSnapshots relies on ListOwnSnapshots ordering by subclient and job to group
 * its text output.
 */
#include "tools/snapscan/snapshots_command.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

struct SnapshotsOptions {
    bool allSubclients = false;
};

int ListSnapshots(const CommonOptions& common, bool allSubclients, Output& out) {
    std::vector<OwnSnapshot> snapshots;
    std::string error;
    const std::optional<uint32_t> subclient =
        allSubclients ? std::nullopt : std::optional<uint32_t>(common.subclientId);
    if (!ListOwnSnapshots(common.clientId, subclient, snapshots, error)) {
        out.Error("listing snapshots", error);
        return kExitFailed;
    }
    bool first = true;
    uint32_t lastSubclient = 0;
    int64_t lastJob = 0;
    for (const OwnSnapshot& snapshot : snapshots) {
        // In text mode a heading comes before the first snapshot and whenever the subclient or job
        // changes; since the list is sorted, each pair gets exactly one heading. JSON output has
        // no headings, because the job id is in every record.
        if (!out.Json() &&
            (first || snapshot.subclientId != lastSubclient || snapshot.jobId != lastJob))
            out.Emit({}, "subclient " + std::to_string(snapshot.subclientId) + " job " +
                             std::to_string(snapshot.jobId) + ":");
        first = false;
        lastSubclient = snapshot.subclientId;
        lastJob = snapshot.jobId;
        out.Emit({{"event", "snapshot"},
                  {"clientId", common.clientId},
                  {"subclientId", snapshot.subclientId},
                  {"jobId", snapshot.jobId},
                  {"name", snapshot.name},
                  {"id", snapshot.id},
                  {"path", snapshot.path},
                  {"created", EpochToUtc(snapshot.created)}},
                 "  " + EscapeControl(snapshot.name) + "  id=" + std::to_string(snapshot.id) +
                     "  " + EscapeControl(snapshot.path));
    }
    // An empty listing still exits with kExitOk; only text mode says that there are none.
    if (!out.Json() && snapshots.empty())
        out.Emit({}, "no snapshots of client " + std::to_string(common.clientId) +
                         (allSubclients ? "" : " subclient " + std::to_string(common.subclientId)));
    return kExitOk;
}

}  // namespace

Command AddSnapshotsCommand(CLI::App& app, CommonOptions& common) {
    // Shared so that the flag's storage lives on in the run lambda after this function returns.
    auto options = std::make_shared<SnapshotsOptions>();
    CLI::App* command = app.add_subcommand("snapshots", "list the client's snapshots on the array");
    AddIdentity(*command, common, false);
    command->add_flag("--all-subclients", options->allSubclients, "every subclient of the client");
    return {command, [&common] { return ReadIdentity(common, false); },
            [&common, options](Output& out) -> int {
                if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
                return ListSnapshots(common, options->allSubclients, out);
            }};
}

}  // namespace snapscan
