/*
 * Implements the dry run shared by `cleanup` and `delete-failed`. It lists the client's snapshots
 * on the array, lets the command's DeletionChoice pick names, and emits one wouldDelete event per
 * name followed by a count, without deleting anything.
 */
#include "tools/snapscan/dry_deletion.h"

#include <map>

#include "common/rules/snapshot_naming.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

int RunDryDeletion(uint32_t clientId, uint32_t subclientId, const DeletionChoice& choose,
                   Output& out) {
    std::vector<_IsilonSnapInfo> snapshots;
    std::string error;
    if (!ListArraySnapshots(clientId, snapshots, error)) {
        out.Error("listing snapshots", error);
        return kExitFailed;
    }
    // Each name `choose` returns must be in `snapshots`: byName.at below throws std::out_of_range
    // for any other.
    const std::set<std::string> names = choose(snapshots);
    std::map<std::string, const _IsilonSnapInfo*> byName;
    // On duplicate names, emplace keeps the first snapshot listed.
    for (const _IsilonSnapInfo& snapshot : snapshots) byName.emplace(snapshot.name, &snapshot);
    for (const std::string& name : names) {
        const _IsilonSnapInfo& listed = *byName.at(name);
        nlohmann::json record = {
            {"event", "wouldDelete"}, {"name", name}, {"id", listed.id}, {"path", listed.path}};
        std::string job = "job unknown";
        rules::SnapshotNameIds ids;
        // A name that does not parse for this client and subclient is still listed, as "job
        // unknown" and without jobId in its record.
        if (rules::ParseSnapshotName(name, clientId, subclientId, ids)) {
            record["jobId"] = ids.jobId;
            job = "job " + std::to_string(ids.jobId);
        }
        // Names and paths come from the array, so control characters are escaped before going into
        // a text line.
        out.Emit(record, "would delete " + EscapeControl(name) + " (" + job + ", " +
                             EscapeControl(listed.path) + ")");
    }
    out.Emit({{"event", "dryRun"}, {"wouldDelete", names.size()}},
             "dry run: " + std::to_string(names.size()) +
                 " snapshots would be deleted; nothing was changed");
    return kExitOk;
}

}  // namespace snapscan
