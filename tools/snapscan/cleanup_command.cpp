/*
 * Implements `snapscan cleanup`, which keeps one job's snapshots and has the plug-in delete the
 * subclient's others. Run first checks the configuration and loads the plug-in. It then picks the
 * job to keep: the one given with --job-id, or else the one StateJobId returns. A dry run computes
 * the same deletions from the array's snapshot list and deletes nothing, without the content lock.
 * A real run takes the content lock, checks that the array is reachable and calls the plug-in's
 * post-backup cleanup.
 */
#include "tools/snapscan/cleanup_command.h"

#include <memory>
#include <optional>
#include <string>

#include "common/rules/snapshot_deletion.h"
#include "common/rules/snapshot_naming.h"
#include "tools/snapscan/content_lock.h"
#include "tools/snapscan/dry_deletion.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/plugin_calls.h"

namespace snapscan {

namespace {

struct CleanupOptions {
    std::string jobText;
    int64_t jobId = 0;
    bool dryRun = false;
};

// The job to keep: the one given, else the content's base job.
std::optional<int64_t> JobToKeep(const CommonOptions& common, const CleanupOptions& options,
                                 Output& out) {
    // An empty text means --job-id was not given; when it was, ReadJobId has already parsed it
    // into jobId.
    if (options.jobText.empty()) return StateJobId(common, false, out);
    return options.jobId;
}

int Run(const CommonOptions& common, const CleanupOptions& options, Output& out) {
    if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
    PluginLibrary library;
    const GetSnapClientFn factory = LoadPlugin(library, common, out);
    if (factory == nullptr) return kExitFailed;
    // The dry run also needs the plug-in to load, and it fails the same way when the plug-in does
    // not.
    if (options.dryRun) {
        const std::optional<int64_t> id = JobToKeep(common, options, out);
        if (!id) return kExitFailed;
        return RunCleanupDryRun(common.clientId, common.subclientId, *id, out);
    }
    // A cleanup during a job would delete the snapshots the job reads.
    return WithContentLock(common.clientId, common.subclientId, out, [&]() -> int {
        // Both the job lookup and the reachability test happen inside the lock; the lambda's exit
        // status is what Run returns.
        const std::optional<int64_t> id = JobToKeep(common, options, out);
        if (!id || !ArrayReachable(common.clientId, out)) return kExitFailed;
        return RunCleanup(factory, common.clientId, common.subclientId, *id, out);
    });
}

}  // namespace

Command AddCleanupCommand(CLI::App& app, CommonOptions& common) {
    auto options = std::make_shared<CleanupOptions>();
    CLI::App* command =
        app.add_subcommand("cleanup", "post-backup cleanup: keep only one job's snapshots");
    AddIdentity(*command, common);
    command->add_option("--job-id", options->jobText,
                        "the job to keep (default: the last delivered job)");
    command->add_flag("--dry-run", options->dryRun,
                      "list the snapshots it would delete; delete nothing");
    return {command,
            [&common, options] {
                return ReadIdentity(common, true) &&
                       ReadJobId("--job-id", options->jobText, options->jobId);
            },
            [&common, options](Output& out) { return Run(common, *options, out); }};
}

int RunCleanup(GetSnapClientFn getClient, uint32_t clientId, uint32_t subclientId, int64_t jobId,
               Output& out) {
    ClientPtr client = NewClient(getClient, out);
    // Short-circuits: a missing client, a failed Initialize or a failed cleanup call each end the
    // run with kExitFailed, and the later steps do not run.
    if (!client ||
        !Initialize(*client, jobId, clientId, subclientId, "", "", 0, ContentMapperAPIPtr(), out) ||
        Failed(client->CleanupSnapshotsPostBackup(true), "CleanupSnapshotsPostBackup", out))
        return kExitFailed;
    out.Emit({{"event", "cleanup"}, {"jobId", jobId}},
             "post-backup cleanup done: only job " + std::to_string(jobId) + "'s snapshots remain");
    return kExitOk;
}

int RunCleanupDryRun(uint32_t clientId, uint32_t subclientId, int64_t jobId, Output& out) {
    // The rule and the setting the plug-in's real run applies, with the names
    // it would build: what is listed here is what the real run deletes.
    return RunDryDeletion(
        clientId, subclientId,
        [&](const std::vector<_IsilonSnapInfo>& snapshots) {
            // The prefix selects this client's and subclient's snapshots; JobSnapshotPrefix
            // narrows it to the kept job's, which PostBackupDeletions spares unless deleteCurrent
            // is set.
            const std::string prefix = rules::SnapshotNamePrefix(clientId, subclientId);
            int value = 0;
            // Only whether the setting can be read is tested, not its value: any value that is
            // present makes the kept job's snapshots deletions too.
            const bool deleteCurrent =
                rules::ReadAgentSetting(rules::kDisableSnapdiffSetting, value);
            if (deleteCurrent)
                out.Say(std::string("setting ") + rules::kDisableSnapdiffSetting + " = " +
                        std::to_string(value) + ": job " + std::to_string(jobId) +
                        "'s snapshots go too; the next job reads every share in full");
            return rules::PostBackupDeletions(
                snapshots, prefix, rules::JobSnapshotPrefix(prefix, jobId), deleteCurrent);
        },
        out);
}

}  // namespace snapscan
