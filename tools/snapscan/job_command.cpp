/*
 * Implements `snapscan job`. AddOptions binds the command line into JobOptions and its JobRequest,
 * ReadValues checks the ids after parsing, and Run checks the configuration, loads the plug-in and
 * holds the content's lock around RunLocked. RunLocked fills in what the request needs at run
 * time: the ids, a progress reporter fed from logged lines, the format of the changes, and
 * callbacks that list the content's own snapshots. It then runs a chained job from the state
 * directory, or the job given by --job-id.
 */
#include "tools/snapscan/job_command.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/snapscan/content_lock.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/job_runner.h"
#include "tools/snapscan/progress.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

// The id texts are kept separately from the request so that ReadValues can parse them with the
// CLI's own number rules.
struct JobOptions {
    JobRequest request;
    std::string jobIdText;
    std::string prevJobIdText;
    bool restart = false;
    std::string changesFormat = "nul";
};

void AddOptions(CLI::App& job, JobOptions& options) {
    JobRequest& request = options.request;
    job.add_option("--share", request.shares, "a share of the job content (repeatable)")
        ->required();
    job.add_option("--results-dir", request.resultsDir, "the job results directory")->required();
    job.add_option("--map-file", request.mapFile, "the snapshot map file to write")->required();
    job.add_flag("--auto-mount", request.autoMount,
                 "hand the plug-in a content mapper (host:/path shares)");
    // Both --prev-job-id and --restart need --job-id, so the parser refuses either one alone.
    auto* jobId = job.add_option("--job-id", options.jobIdText,
                                 "this job's id (bypasses the state directory)");
    job.add_option("--prev-job-id", options.prevJobIdText,
                   "the previous job's id, 0 for a full job")
        ->needs(jobId);
    job.add_flag("--restart", options.restart,
                 "with --job-id: this run restarts that job, whose snapshots may exist already")
        ->needs(jobId);
    job.add_flag("--skip-cleanup", request.skipCleanup,
                 "leave the post-backup cleanup to `snapscan cleanup`");
    // capture_default_str shows the request's default in the help text.
    job.add_option("--progress-every", request.progressEvery,
                   "a line on stderr every N items (0: none)")
        ->capture_default_str();
    job.add_flag("--list-changes", request.listChanges, "text output: a line per changed item");
    auto* changesOut = job.add_option(
        "--changes-out", request.changesOut,
        "write the job's changes to FILE when it hands them on (written whole or not at all; "
        "several shares: FILE.1, FILE.2, ... in --share order for nul)");
    job.add_option("--changes-format", options.changesFormat,
                   "nul: paths relative to the read path, NUL-terminated, for rsync --from0 "
                   "--files-from, tar --null -T, cpio -0, with FILE.removed listing what to "
                   "delete; jsonl: the item records as --json prints them")
        ->check(CLI::IsMember({"nul", "jsonl"}))
        ->needs(changesOut)
        ->capture_default_str();
    job.add_option("--metrics-file", request.metricsFile,
                   "write the job's outcome as Prometheus text (node_exporter textfile "
                   "collector), atomically, mode 0644");
}

// The ids: a job id is positive and the previous job's id below it.
bool ReadValues(CommonOptions& common, JobOptions& options) {
    if (!ReadIdentity(common, true) ||
        !ReadJobId("--job-id", options.jobIdText, options.request.jobId))
        return false;
    if (options.prevJobIdText.empty()) return true;
    uint64_t number = 0;
    std::string problem;
    // The minimum is 0 because 0 names a full job.
    if (!ParseDecimal(options.prevJobIdText, 0, INT64_MAX, number, problem)) {
        SayUsage("--prev-job-id", problem);
        return false;
    }
    options.request.prevJobId = static_cast<int64_t>(number);
    // --prev-job-id needs --job-id, so jobId is already a positive number here. For example,
    // --job-id 7 --prev-job-id 7 is refused, while --prev-job-id 6 passes.
    if (options.request.prevJobId >= options.request.jobId) {
        SayUsage("--prev-job-id",
                 options.prevJobIdText + " is not below the job id " + options.jobIdText);
        return false;
    }
    return true;
}

// The job ids of the content's own snapshots on the array.
ArrayJobIds ContentJobIds(uint32_t clientId, uint32_t subclientId) {
    // Returns a callback, so the array is listed when the job runner calls it, not when the
    // command is set up.
    return [clientId, subclientId](std::map<int64_t, ArrayJob>& jobIds, std::string& error) {
        std::vector<OwnSnapshot> snapshots;
        if (!ListOwnSnapshots(clientId, subclientId, snapshots, error)) return false;
        for (const OwnSnapshot& snapshot : snapshots) {
            // Merges the snapshots of one job. The first snapshot sets the entry, later ones not
            // made by us overwrite its name, and madeByUs ends true if any of them was made by us.
            // For example, job 5 listed as A (made by us) then B (not) ends with name B and
            // madeByUs true.
            auto [job, first] = jobIds.try_emplace(snapshot.jobId);
            if (first || !snapshot.madeByUs) job->second.name = snapshot.name;
            job->second.madeByUs = (!first && job->second.madeByUs) || snapshot.madeByUs;
        }
        return true;
    };
}

ProgressReporter::Mode ProgressMode(const std::string& text) {
    // Any text other than "always" or "never", "auto" included, gives kAuto.
    return text == "always"  ? ProgressReporter::Mode::kAlways
           : text == "never" ? ProgressReporter::Mode::kNever
                             : ProgressReporter::Mode::kAuto;
}

// The job itself, holding the content's lock.
int RunLocked(GetSnapClientFn factory, const CommonOptions& common, JobOptions& options,
              Output& out) {
    JobRequest& request = options.request;
    request.clientId = common.clientId;
    request.subclientId = common.subclientId;
    const ArrayJobIds ids = ContentJobIds(common.clientId, common.subclientId);
    ProgressReporter progress(
        out, ProgressMode(common.progress), common.quiet,
        std::chrono::milliseconds(static_cast<int64_t>(common.progressInterval * 1000)));
    // The observer refers to `progress`, a local, and is cleared after the run so that no later
    // logged line reaches it after it is gone.
    ObserveLoggedLines([&progress](const std::string& line) { progress.OnLogLine(line); });
    request.progress = &progress;
    // The result is not checked; by this point the format is nul or jsonl, limited by the option
    // check.
    ParseChangesFormat(options.changesFormat, request.changesFormat);
    // This callback counts at the time it is called, and relies on `common` living as long as the
    // run.
    request.countOwnSnapshots = [&common](size_t& count, std::string& error) {
        std::vector<OwnSnapshot> own;
        if (!ListOwnSnapshots(common.clientId, common.subclientId, own, error)) return false;
        count = own.size();
        return true;
    };
    // Without --job-id, the ids come from the state directory; with it, they come from the
    // request, together with --restart.
    const int result =
        options.jobIdText.empty()
            ? RunChainedJob(factory, request, JobStateStore(common.stateDir), ids, out)
            : RunGivenJob(factory, request, options.restart, ids, out);
    ObserveLoggedLines({});
    return result;
}

int Run(const CommonOptions& common, JobOptions& options, Output& out) {
    if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
    PluginLibrary library;
    const GetSnapClientFn factory = LoadPlugin(library, common, out);
    if (factory == nullptr) return kExitFailed;
    // One run of a content at a time on this machine.
    return WithContentLock(common.clientId, common.subclientId, out,
                           [&] { return RunLocked(factory, common, options, out); });
}

}  // namespace

Command AddJobCommand(CLI::App& app, CommonOptions& common) {
    // Shared so that the parser's bindings and the returned lambdas keep the options alive after
    // this function returns.
    auto options = std::make_shared<JobOptions>();
    CLI::App* command = app.add_subcommand("job", "run a backup job: snapshots, changes, cleanup");
    AddIdentity(*command, common);
    AddOptions(*command, *options);
    return {command, [&common, options] { return ReadValues(common, *options); },
            [&common, options](Output& out) { return Run(common, *options, out); }};
}

}  // namespace snapscan
