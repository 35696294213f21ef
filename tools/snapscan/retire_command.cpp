/*
 * Implements `snapscan retire`. It lists the array's snapshots, keeps those that
 * rules::RetirementDeletions picks for the content's name prefix, and deletes them. Retire runs
 * inside WithContentLock, tries every deletion even after one fails, then lists again, so the exit
 * status follows what the array still holds rather than what each call answered. DryRetire only
 * lists and reports. AddRetireCommand wires the flags to RunRetire, behind ReadIdentity and a
 * ConfigurationUsable check.
 */
#include "tools/snapscan/retire_command.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/rules/snapshot_deletion.h"
#include "common/rules/snapshot_naming.h"
#include "host/ManageIsilon.h"
#include "tools/snapscan/content_lock.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/output.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

std::string Content(uint32_t clientId, uint32_t subclientId) {
    return "client " + std::to_string(clientId) + " subclient " + std::to_string(subclientId);
}

// The record and line of one snapshot the retirement deletes (or would).
void EmitSnapshot(const char* event, const char* verb, const _IsilonSnapInfo& snapshot,
                  uint32_t clientId, uint32_t subclientId, Output& out) {
    nlohmann::json record = {
        {"event", event}, {"name", snapshot.name}, {"id", snapshot.id}, {"path", snapshot.path}};
    std::string job = "job unknown";
    rules::SnapshotNameIds ids;
    // The job id is taken from the name only when the name parses as the content's. Otherwise the
    // line says "job unknown" and the record carries no jobId.
    if (rules::ParseSnapshotName(snapshot.name, clientId, subclientId, ids)) {
        record["jobId"] = ids.jobId;
        job = "job " + std::to_string(ids.jobId);
    }
    out.Emit(record, std::string(verb) + " " + EscapeControl(snapshot.name) + " (" + job + ", " +
                         EscapeControl(snapshot.path) + ")");
}

// The content's own snapshots as the array lists them now, by name.
bool ListRetired(uint32_t clientId, uint32_t subclientId,
                 std::map<std::string, _IsilonSnapInfo>& retired, std::string& error) {
    std::vector<_IsilonSnapInfo> snapshots;
    if (!ListArraySnapshots(clientId, snapshots, error)) return false;
    const std::set<std::string> names =
        rules::RetirementDeletions(snapshots, rules::SnapshotNamePrefix(clientId, subclientId));
    retired.clear();
    // The map is keyed by name, so two array entries with the same name leave a single one, the
    // later.
    for (const _IsilonSnapInfo& snapshot : snapshots)
        if (names.count(snapshot.name) != 0) retired[snapshot.name] = snapshot;
    return true;
}

int Retire(uint32_t clientId, uint32_t subclientId, Output& out) {
    std::map<std::string, _IsilonSnapInfo> retired;
    std::string error;
    if (!ListRetired(clientId, subclientId, retired, error)) {
        out.Error("listing snapshots", error);
        return kExitFailed;
    }
    ManageIsilon array;
    // Connects only when something is to be deleted. With nothing listed the loop below does not
    // run, and the second listing confirms that none is left.
    if (!retired.empty() && !ConnectClientArray(clientId, array, error)) {
        out.Error("connecting to the array", error);
        return kExitFailed;
    }
    size_t deleted = 0;
    for (const auto& [name, snapshot] : retired) {
        if (array.DeleteSnapshot("Empty", name, 0)) {
            ++deleted;
            EmitSnapshot("deleted", "deleted", snapshot, clientId, subclientId, out);
            continue;
        }
        std::string code;
        std::string message;
        array.GetLastError(code, message);
        // One failure does not stop the others: whatever can go, goes; the
        // check below decides the exit status.
        out.Problem({{"event", "notDeleted"},
                     {"name", name},
                     {"id", snapshot.id},
                     {"path", snapshot.path},
                     {"code", code},
                     {"message", message}},
                    "not deleted " + EscapeControl(name) + ": " + EscapeControl(code) + ": " +
                        EscapeControl(message));
    }
    // Whatever each call answered, what counts is what the array lists now.
    std::map<std::string, _IsilonSnapInfo> left;
    if (!ListRetired(clientId, subclientId, left, error)) {
        out.Error("listing snapshots after the deletions", error);
        return kExitFailed;
    }
    // Every snapshot listed now counts, whether its deletion failed or it appeared since. With 3
    // listed, 1 refused and none new, 2 are counted as deleted, the second listing finds 1, and
    // the command fails saying 1 is still on the array.
    if (!left.empty()) {
        out.Error(
            "retiring " + Content(clientId, subclientId),
            std::to_string(left.size()) + " of the content's snapshots are still on the array",
            std::to_string(left.size()) + " of the content's snapshots are still on the " +
                "array (listed above as not deleted, or new since); run `snapscan retire` " +
                "again, or see `snapscan snapshots`");
        return kExitFailed;
    }
    // Reached only when the second listing is empty; `deleted` counts the calls that succeeded.
    out.Emit({{"event", "retired"},
              {"clientId", clientId},
              {"subclientId", subclientId},
              {"deleted", deleted}},
             "retired " + Content(clientId, subclientId) + ": " + std::to_string(deleted) +
                 " snapshots deleted; none of the content's is left on the array");
    return kExitOk;
}

int DryRetire(uint32_t clientId, uint32_t subclientId, Output& out) {
    std::map<std::string, _IsilonSnapInfo> retired;
    std::string error;
    if (!ListRetired(clientId, subclientId, retired, error)) {
        out.Error("listing snapshots", error);
        return kExitFailed;
    }
    // Uses the same selection as Retire, but takes no lock and opens no connection beyond the one
    // the listing makes.
    for (const auto& entry : retired)
        EmitSnapshot("wouldDelete", "would delete", entry.second, clientId, subclientId, out);
    out.Emit({{"event", "dryRun"}, {"wouldDelete", retired.size()}},
             "dry run: " + std::to_string(retired.size()) +
                 " snapshots would be deleted; nothing was changed");
    return kExitOk;
}

}  // namespace

int RunRetire(uint32_t clientId, uint32_t subclientId, bool dryRun, Output& out) {
    if (dryRun) return DryRetire(clientId, subclientId, out);
    // A dry run bypasses the content lock; a real one runs Retire inside WithContentLock.
    return WithContentLock(clientId, subclientId, out,
                           [&]() { return Retire(clientId, subclientId, out); });
}

Command AddRetireCommand(CLI::App& app, CommonOptions& common) {
    // Held by a shared_ptr so that the flag's storage outlives this function; the run lambda keeps
    // it alive through its copy.
    auto dryRun = std::make_shared<bool>(false);
    CLI::App* command = app.add_subcommand(
        "retire",
        "decommissioning a content: delete all its snapshots on the array, the last job's too");
    AddIdentity(*command, common);
    command->add_flag("--dry-run", *dryRun, "list the snapshots it would delete; delete nothing");
    return {command, [&common] { return ReadIdentity(common, true); },
            [&common, dryRun](Output& out) -> int {
                if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
                return RunRetire(common.clientId, common.subclientId, *dryRun, out);
            }};
}

}  // namespace snapscan
