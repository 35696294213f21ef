/*
 * Implements `snapscan delete-failed`, which removes a job's snapshots of shares whose mount
 * failed. AddDeleteFailedCommand binds the options into a shared DeleteFailedOptions and returns a
 * value reader and a run. Run checks the configuration and loads the plug-in first. A real run
 * then takes the content's lock, resolves the job, checks that the array answers, and has a
 * plug-in client delete through DeleteAutoMountFailedSnapshots. A dry run takes no lock and
 * computes the same names from the array's listing with the shared deletion rule.
 */
#include "tools/snapscan/delete_failed_command.h"

#include <list>
#include <memory>
#include <optional>
#include <set>

#include <boost/make_shared.hpp>

#include "common/rules/snapshot_deletion.h"
#include "common/rules/snapshot_naming.h"
#include "host/ContentMapper.h"
#include "tools/snapscan/content_lock.h"
#include "tools/snapscan/dry_deletion.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/plugin_calls.h"

namespace snapscan {

namespace {

// jobText is the option as typed; jobId is filled from it by ReadJobId and is used only when
// jobText is not empty.
struct DeleteFailedOptions {
    std::string jobText;
    int64_t jobId = 0;
    std::vector<std::string> mounts;
    bool dryRun = false;
};

// The job whose snapshots go: the one given, else the last job started.
std::optional<int64_t> FailedJob(const CommonOptions& common, const DeleteFailedOptions& options,
                                 Output& out) {
    // Without --job-id, the job is the last one started, read from the state directory.
    if (options.jobText.empty()) return StateJobId(common, true, out);
    return options.jobId;
}

int Run(const CommonOptions& common, const DeleteFailedOptions& options, Output& out) {
    if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
    PluginLibrary library;
    const GetSnapClientFn factory = LoadPlugin(library, common, out);
    if (factory == nullptr) return kExitFailed;
    // The dry run changes nothing, so it neither takes the lock nor checks ArrayReachable;
    // RunDryDeletion reports its own listing failure.
    if (options.dryRun) {
        const std::optional<int64_t> id = FailedJob(common, options, out);
        if (!id) return kExitFailed;
        return RunDeleteFailedDryRun(common.clientId, common.subclientId, *id, options.mounts, out);
    }
    return WithContentLock(common.clientId, common.subclientId, out, [&]() -> int {
        // The job id is read inside the lock, so no other locked run can change the state between
        // this read and the deletion.
        const std::optional<int64_t> id = FailedJob(common, options, out);
        if (!id || !ArrayReachable(common.clientId, out)) return kExitFailed;
        return RunDeleteFailed(factory, common.clientId, common.subclientId, *id, options.mounts,
                               out);
    });
}

}  // namespace

Command AddDeleteFailedCommand(CLI::App& app, CommonOptions& common) {
    // The parser's option bindings and both lambdas point into this object. The shared_ptr held by
    // the returned lambdas keeps it alive after this function returns, while `common` must outlive
    // the Command.
    auto options = std::make_shared<DeleteFailedOptions>();
    CLI::App* command = app.add_subcommand("delete-failed",
                                           "delete a job's snapshots of shares whose mount failed");
    AddIdentity(*command, common);
    command->add_option("--job-id", options->jobText, "the job (default: the last job started)");
    // A required positional takes one or more HOST:PATH shares.
    command->add_option("mounts", options->mounts, "failed shares as HOST:PATH")->required();
    command->add_flag("--dry-run", options->dryRun,
                      "list the snapshots it would delete; delete nothing");
    return {command,
            [&common, options] {
                // The subclient is required here; the job id stays optional.
                return ReadIdentity(common, true) &&
                       ReadJobId("--job-id", options->jobText, options->jobId);
            },
            [&common, options](Output& out) { return Run(common, *options, out); }};
}

int RunDeleteFailed(GetSnapClientFn getClient, uint32_t clientId, uint32_t subclientId,
                    int64_t jobId, const std::vector<std::string>& failedMounts, Output& out) {
    ClientPtr client = NewClient(getClient, out);
    // A content mapper is always given, since these shares are the auto-mounted kind.
    ContentMapperAPIPtr mapper = boost::make_shared<CContentMapper>();
    const std::list<std::string> mounts(failedMounts.begin(), failedMounts.end());
    // Short-circuits in order, so no deletion is attempted when the client cannot be made or
    // Initialize fails. Each of the three failures returns kExitFailed.
    if (!client || !Initialize(*client, jobId, clientId, subclientId, "", "", 0, mapper, out) ||
        Failed(client->DeleteAutoMountFailedSnapshots(mounts), "DeleteAutoMountFailedSnapshots",
               out))
        return kExitFailed;
    // Each event carries a JSON record and a text line for the two output modes.
    out.Emit({{"event", "deleteFailed"}, {"jobId", jobId}, {"shares", failedMounts}},
             "job " + std::to_string(jobId) + "'s snapshots of " +
                 std::to_string(failedMounts.size()) + " failed shares deleted");
    return kExitOk;
}

int RunDeleteFailedDryRun(uint32_t clientId, uint32_t subclientId, int64_t jobId,
                          const std::vector<std::string>& failedMounts, Output& out) {
    // The rule the plug-in's real run applies, with the names it would build
    // for the failed shares: what is listed here is what the real run deletes.
    return RunDryDeletion(
        clientId, subclientId,
        [&](const std::vector<_IsilonSnapInfo>& snapshots) {
            // Uses the same prefix and per-share names as the plug-in's run, so the listed names
            // match what a real run would target.
            const std::string prefix = rules::SnapshotNamePrefix(clientId, subclientId);
            std::set<std::string> failedNames;
            for (const std::string& mount : failedMounts)
                failedNames.insert(
                    rules::ShareSnapshotName(prefix, jobId, rules::ExportPathOfFailedShare(mount)));
            // The rule picks only listed snapshots with this prefix whose names are among
            // failedNames.
            return rules::FailedShareDeletions(snapshots, prefix, failedNames);
        },
        out);
}

}  // namespace snapscan
