/*
 * The `apply` subcommand brings a mirror directory up to the snapshot of a content's last job.
 * AddApplyCommand registers the options, and RunApplyCommand runs the steps in order: LoadLastJob,
 * FillRequest, a read of the mirror's record, and then, when the mirror can take increments,
 * ReadJobChanges and ConnectRanges. After that ApplyToMirror does the copying. An ArrayRanges
 * object lets changed files be patched by byte range instead of copied whole. The outcome is
 * emitted as an `applied` record carrying this process's I/O counters. `--verify` and
 * `--verify-only` compare the mirror with the snapshot through VerifyMirror.
 */
#include "tools/snapscan/apply_command.h"

#include <dirent.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>

#include "common/rules/paths.h"
#include "host/ManageIsilon.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/mirror_apply.h"
#include "tools/snapscan/mirror_verify.h"
#include "tools/snapscan/output.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

// Returned when ApplyToMirror answers kRefused, so a refusal has its own status apart from
// kExitFailed.
constexpr int kExitRefused = 4;

// The ranges of the job's changelist, from the array. After the first answer
// that the changelist keeps none, it is not asked again.
class ArrayRanges : public RangeSource {
public:
    // Must run before Ranges, which uses the stored ids and the connected m_array.
    bool Connect(uint32_t clientId, uint64_t baseId, uint64_t currentId, std::string& error) {
        m_baseId = baseId;
        m_currentId = currentId;
        return ConnectClientArray(clientId, m_array, error);
    }
    // Three answers come back. kWhole is returned once the array has said the changelist keeps no
    // ranges. kFailed is returned with "code: message" on any other array error. kRanges is
    // returned with `ranges` replaced by the file's offset/length pairs.
    Answer Ranges(uint64_t lin, std::vector<ByteRange>& ranges, std::string& error) override {
        if (m_none) return kWhole;
        std::vector<ChangedRegion> regions;
        if (m_array.GetChangedRegions(m_baseId, m_currentId, lin, regions).IsError()) {
            std::string code;
            std::string message;
            m_array.GetLastError(code, message);
            // Only this code latches m_none. Each later file then gets kWhole without a request to
            // the array.
            if (code == ManageIsilonError::kNoRegions) {
                m_none = true;
                return kWhole;
            }
            error = code + ": " + message;
            return kFailed;
        }
        // `ranges` may still hold the previous file's pairs.
        ranges.clear();
        for (const ChangedRegion& region : regions)
            ranges.push_back({region.offset, region.length});
        // Counts only answers that gave ranges. kWhole answers are not counted.
        ++m_asked;
        return kRanges;
    }
    // Read by RunApplyCommand for the `regions` field of the applied record.
    bool None() const { return m_none; }
    uint64_t Asked() const { return m_asked; }

private:
    ManageIsilon m_array;
    uint64_t m_baseId = 0;
    uint64_t m_currentId = 0;
    bool m_none = false;
    uint64_t m_asked = 0;
};

// The snapshot of job `job` below <share>/.snapshot: the one name of the
// content that carries the job's id.
bool JobSnapshot(const ApplyCommand& command, int64_t job, std::string& name, std::string& error) {
    // Trailing slashes are trimmed so "<share>/" and "<share>" both give "<share>/.snapshot".
    const std::string directory = rules::TrimTrailingSlashes(command.share) + "/.snapshot";
    DIR* stream = ::opendir(directory.c_str());
    if (!stream) return (error = "cannot read " + directory, false);
    std::vector<std::string> found;
    // Each name is kept only if it parses as a snapshot of this client and subclient and carries
    // `job`.
    while (const struct dirent* entry = ::readdir(stream)) {
        OwnSnapshot snapshot;
        if (ParseOwnSnapshotName(entry->d_name, command.clientId, command.subclientId, snapshot) &&
            snapshot.jobId == job)
            found.push_back(entry->d_name);
    }
    ::closedir(stream);
    // Exactly one match is required. Zero matches and several matches are both errors, so an
    // ambiguous job is never guessed.
    if (found.size() != 1) {
        error = found.empty()
                    ? "job " + std::to_string(job) + " has no snapshot below " + directory
                    : "job " + std::to_string(job) + " has several snapshots below " + directory;
        return false;
    }
    name = found.front();
    return true;
}

// What this process read and wrote through system calls so far (the kernel's
// rchar and wchar; copy_file_range counts on both), for the apply's record.
void IoCounters(uint64_t& read, uint64_t& written) {
    // Both counters are zeroed first, so they stay 0 if /proc/self/io cannot be opened. The loop
    // reads key/value pairs and keeps only rchar and wchar.
    read = written = 0;
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") read = value;
        if (key == "wchar:") written = value;
    }
}

// Seconds since the epoch of an RFC 3339 UTC stamp as the state keeps them; -1 when not one.
int64_t EpochOf(const std::string& stamp) {
    struct tm parts {};
    // Only the fields up to the seconds are parsed, and timegm reads them as UTC. Anything after
    // the seconds is not checked. A null from strptime gives -1.
    const char* end = ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    return end == nullptr ? -1 : static_cast<int64_t>(::timegm(&parts));
}

// Returns kExitOk only when nothing differs and nothing was left uncompared. Each finding is
// reported as a problem line before the summary.
int Verify(const ApplyCommand& command, const std::string& snapshot, Output& out) {
    MirrorVerifyRequest request;
    request.share = command.share;
    request.snapshotName = snapshot;
    request.mirror = command.mirror;
    request.samplePercent = command.samplePercent;
    request.seed = command.seed;
    MirrorVerifyResult result;
    std::string error;
    if (!VerifyMirror(request, result, error)) {
        out.Error("verifying the mirror", error);
        return kExitFailed;
    }
    for (const AuditFinding& finding : result.findings)
        out.Problem(
            {{"event", "mirrorFinding"},
             {"kind", finding.kind},
             {"path", finding.path},
             {"detail", finding.detail}},
            "  " + finding.kind + " " + EscapeControl(finding.path) + ": " + finding.detail);
    // A clean comparison is a success and stays quiet with -q; a difference is shown.
    const bool clean = result.differences == 0 && result.problems == 0;
    const nlohmann::json verified = {{"event", "mirrorVerified"},
                                     {"mirror", command.mirror},
                                     {"snapshot", snapshot},
                                     {"differences", result.differences},
                                     {"problems", result.problems},
                                     {"entries", result.entries},
                                     {"contentCompared", result.contentCompared},
                                     {"bytesCompared", result.bytesCompared}};
    const std::string text = "mirror " + command.mirror + " against " + EscapeControl(snapshot) +
                             ": " + std::to_string(result.differences) + " differences, " +
                             std::to_string(result.problems) + " not compared; " +
                             std::to_string(result.entries) + " names walked, the content of " +
                             std::to_string(result.contentCompared) + " files compared";
    // The same summary record goes to Emit when clean and to Problem otherwise. A non-clean result
    // then also reports an error and fails.
    if (clean)
        out.Emit(verified, text);
    else
        out.Problem(verified, text);
    if (!clean) {
        out.Error("verifying the mirror", std::to_string(result.differences) + " differences, " +
                                              std::to_string(result.problems) +
                                              " places not compared");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

Command AddApplyCommand(CLI::App& app, CommonOptions& common) {
    // The command is held by shared_ptr so the two lambdas below keep it alive after this function
    // returns. `common` is captured by reference and must outlive them.
    auto command = std::make_shared<ApplyCommand>();
    CLI::App* apply = app.add_subcommand(
        "apply",
        "bring a mirror directory to the last job's snapshot of a share from the changes the "
        "job delivered, moving only changed byte ranges when the array reports them");
    AddIdentity(*apply, common);
    apply
        ->add_option("--share", command->share,
                     "the share's path; the job's snapshot is read below <share>/.snapshot/")
        ->required();
    apply->add_option("--to", command->mirror, "the mirror directory")->required();
    apply->add_option("--changes", command->changesFile,
                      "the JSON lines the job wrote (job --changes-out FILE --changes-format "
                      "jsonl); needed unless the snapshot is copied whole");
    // Between 1 and 64 files are copied at once. The default is shown in help.
    apply->add_option("--jobs", command->jobs, "files copied at once")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();
    apply->add_flag("--full", command->full,
                    "copy the snapshot whole, replacing whatever the directory holds");
    apply->add_flag("--no-regions", command->noRegions,
                    "do not ask the array for changed byte ranges; copy changed files whole");
    apply->add_flag("--verify", command->verify, "then compare the mirror with the snapshot");
    apply->add_flag("--verify-only", command->verifyOnly,
                    "only compare the mirror with the snapshot of the job it holds; change "
                    "nothing");
    apply
        ->add_option("--sample", command->samplePercent,
                     "with --verify: compare the content of this percentage of the files")
        ->check(CLI::Range(0.001, 100.0))
        ->capture_default_str();
    apply->add_option("--seed", command->seedText, "which files a sample takes (decimal)");
    Command made;
    made.parser = apply;
    // Runs after parsing. It reads the identity, then copies the client and subclient ids into the
    // command. An empty --seed leaves `seed` at its default.
    made.readValues = [command, &common]() {
        if (!ReadIdentity(common, true)) return false;
        command->clientId = common.clientId;
        command->subclientId = common.subclientId;
        if (command->seedText.empty()) return true;
        std::string problem;
        // Any decimal from 0 to UINT64_MAX is accepted. Otherwise a usage message names --seed.
        if (!ParseDecimal(command->seedText, 0, UINT64_MAX, command->seed, problem)) {
            SayUsage("--seed", problem);
            return false;
        }
        return true;
    };
    made.run = [command, &common](Output& out) {
        // No content lock: a job is never held up by an apply, which takes the mirror's own.
        command->stateDir = common.stateDir;
        return RunApplyCommand(*command, out);
    };
    return made;
}

namespace {

// `--verify-only`: the mirror against the snapshot of the job its record names.
int VerifyRecordedJob(const ApplyCommand& command, Output& out) {
    std::string error;
    MirrorRecord record;
    if (!ReadMirrorRecord(command.mirror, record, error)) {
        out.Error("apply", error);
        return kExitFailed;
    }
    // A record that exists but is not marked applied is refused, as is a missing record. Only a
    // finished apply names a job to compare against.
    if (!record.present || !record.applied) {
        out.Error("apply", command.mirror + " holds no finished apply to compare");
        return kExitFailed;
    }
    std::string snapshot;
    if (!JobSnapshot(command, record.job, snapshot, error)) {
        out.Error("apply", error);
        return kExitFailed;
    }
    return Verify(command, snapshot, out);
}

// The content's last job, which must have handed its changes on.
int LoadLastJob(const ApplyCommand& command, ContentState& state, Output& out) {
    std::string error;
    // The state is loaded for this client and subclient from the state directory.
    const JobStateStore store(command.stateDir);
    if (!store.Load(command.clientId, command.subclientId, state, error)) {
        out.Error("reading the job state", error);
        return kExitFailed;
    }
    const int64_t job = state.lastIssuedJobId;
    // A last issued job id of 0 means the state records no job.
    if (job == 0) {
        out.Error("apply", "no job of client " + std::to_string(command.clientId) + " subclient " +
                               std::to_string(command.subclientId) + " in " +
                               store.StatePath(command.clientId, command.subclientId));
        return kExitFailed;
    }
    // The job's changes can only be applied if the state's base job is the job itself.
    if (state.baseJobId != job) {
        out.Error("apply", "job " + std::to_string(job) +
                               " did not hand its changes on: nothing to apply (the next job "
                               "takes them up)");
        return kExitFailed;
    }
    return kExitOk;
}

// What the job compared for this share: its snapshot and its base job.
// `compared` stays null when the state does not say (then only --full goes).
int FillRequest(const ApplyCommand& command, const ContentState& state, ApplyRequest& request,
                const ComparedShare*& compared, Output& out) {
    // The job, share and copy settings are always filled. The snapshot and base job come either
    // from the state's compared shares or from listing .snapshot.
    const int64_t job = state.lastIssuedJobId;
    request.clientId = command.clientId;
    request.subclientId = command.subclientId;
    request.share = rules::TrimTrailingSlashes(command.share);
    request.mirror = command.mirror;
    request.jobId = job;
    request.full = command.full;
    request.jobs = command.jobs;
    compared = nullptr;
    // Shares are matched after CleanPath on both sides, so differently written forms of the same
    // path match. If several entries match, the last one wins.
    if (state.comparedJobId == job)
        for (const ComparedShare& share : state.compared)
            if (rules::CleanPath(share.share) == rules::CleanPath(command.share)) compared = &share;
    if (compared) {
        request.snapshotName = compared->currentSnapshot;
        // The base snapshot name must parse as this content's own. Its job id becomes baseJobId,
        // which RunApplyCommand checks against the mirror's record.
        OwnSnapshot base;
        if (!ParseOwnSnapshotName(compared->baseSnapshot, command.clientId, command.subclientId,
                                  base)) {
            out.Error("apply", "the job state names a base snapshot of another content");
            return kExitFailed;
        }
        request.baseJobId = base.jobId;
        return kExitOk;
    }
    // Two cases fall through to the directory listing: --full is given, or the state compared this
    // job but not this share. In both, baseJobId is not set here.
    if (state.comparedJobId != job && !command.full) {
        out.Error("apply", "the job state does not say what job " + std::to_string(job) +
                               " compared (a state of an older snapscan): run apply --full");
        return kExitFailed;
    }
    std::string error;
    if (!JobSnapshot(command, job, request.snapshotName, error)) {
        out.Error("apply", error);
        return kExitFailed;
    }
    return kExitOk;
}

// The job's delivered changes from its JSON lines; a list older than the job
// is another job's.
int ReadJobChanges(const ApplyCommand& command, const ContentState& state, ApplyRequest& request,
                   Output& out) {
    const int64_t job = state.lastIssuedJobId;
    // This is reached only on the incremental path, so --changes is demanded only then. A missing
    // value is a usage error.
    if (command.changesFile.empty()) {
        out.Error("apply", "give --changes: the JSON lines job " + std::to_string(job) +
                               " wrote (--changes-out FILE --changes-format jsonl)");
        return kExitUsage;
    }
    struct stat info;
    // -1 when the start stamp does not parse, which skips the age check below.
    const int64_t started = EpochOf(state.lastStartedAt);
    if (::stat(command.changesFile.c_str(), &info) != 0) {
        out.Error("apply", "cannot read " + command.changesFile);
        return kExitFailed;
    }
    // For example, a job started at epoch 1000 and a file last modified at 990 means the file
    // predates the job and is refused.
    if (started >= 0 && info.st_mtime < started) {
        out.Error("apply", command.changesFile + " is older than job " + std::to_string(job) +
                               " (started " + state.lastStartedAt +
                               "): it lists another job's changes");
        return kExitFailed;
    }
    std::string error;
    const std::string snapshotRoot = request.share + "/.snapshot/" + request.snapshotName;
    if (!ReadMirrorChanges(command.changesFile, request.share, {request.share, snapshotRoot},
                           request.changes, error)) {
        out.Error("reading the changes", error);
        return kExitFailed;
    }
    return kExitOk;
}

// The array's changed ranges of the compared snapshot pair, when both
// snapshots are still listed; without them changed files are copied whole.
int ConnectRanges(const ApplyCommand& command, const ComparedShare& compared, ApplyRequest& request,
                  std::unique_ptr<ArrayRanges>& ranges, Output& out) {
    std::string error;
    std::vector<OwnSnapshot> snapshots;
    // A listing failure is fatal here. The message points to --no-regions as the way to skip the
    // array.
    if (!ListOwnSnapshots(command.clientId, command.subclientId, snapshots, error)) {
        out.Error("listing snapshots", error +
                                           " (give --no-regions to copy changed "
                                           "files whole without asking the array)");
        return kExitFailed;
    }
    int64_t baseId = 0;
    int64_t currentId = 0;
    // Ids are looked up by snapshot name. An id left at 0 means that snapshot is no longer listed.
    for (const OwnSnapshot& snapshot : snapshots) {
        if (snapshot.name == compared.baseSnapshot) baseId = snapshot.id;
        if (snapshot.name == compared.currentSnapshot) currentId = snapshot.id;
    }
    // The function returns success with `ranges` left null, so request.ranges stays unset and
    // changed files are copied whole.
    if (baseId == 0 || currentId == 0) {
        out.Say("apply: the base snapshot " + EscapeControl(compared.baseSnapshot) +
                " is no longer on the array (a post-backup cleanup): changed files are "
                "copied whole (run the job with --skip-cleanup, apply, then cleanup)");
        return kExitOk;
    }
    ranges = std::make_unique<ArrayRanges>();
    if (!ranges->Connect(command.clientId, static_cast<uint64_t>(baseId),
                         static_cast<uint64_t>(currentId), error)) {
        out.Error("connecting to the array", error);
        return kExitFailed;
    }
    // The request only borrows this pointer. The unique_ptr in RunApplyCommand owns the object and
    // must outlive ApplyToMirror.
    request.ranges = ranges.get();
    return kExitOk;
}

// The `applied` record, with the bytes this process read and wrote.
nlohmann::json AppliedRecord(const ApplyCommand& command, const ApplyRequest& request,
                             const ApplyResult& result, bool regions) {
    nlohmann::json record = {{"event", "applied"},
                             {"mirror", command.mirror},
                             {"jobId", request.jobId},
                             {"baseJobId", request.baseJobId},
                             {"snapshot", request.snapshotName},
                             {"full", result.fullCopy},
                             {"removed", result.removed},
                             {"renamed", result.renamed},
                             {"copied", result.copied},
                             {"patched", result.patched},
                             {"unchanged", result.unchanged},
                             {"other", result.other},
                             {"bytesCopied", result.bytesCopied},
                             {"regions", regions},
                             {"failures", result.failures}};
    // The counters cover this whole process so far, including reading the changes and the copying.
    uint64_t ioRead = 0;
    uint64_t ioWritten = 0;
    IoCounters(ioRead, ioWritten);
    record["ioReadBytes"] = ioRead;
    record["ioWrittenBytes"] = ioWritten;
    return record;
}

}  // namespace

int RunApplyCommand(ApplyCommand& command, Output& out) {
    // --verify-only changes nothing: it skips the job state and goes straight to comparison.
    if (command.verifyOnly) return VerifyRecordedJob(command, out);
    ContentState state;
    int status = LoadLastJob(command, state, out);
    if (status != kExitOk) return status;
    ApplyRequest request;
    const ComparedShare* compared = nullptr;
    status = FillRequest(command, state, request, compared, out);
    if (status != kExitOk) return status;

    std::string error;
    MirrorRecord record;
    if (!ReadMirrorRecord(command.mirror, record, error)) {
        out.Error("apply", error);
        return kExitFailed;
    }
    // Changes are needed only when the mirror is to take them.
    const bool incremental = !command.full && request.baseJobId != 0 && record.present &&
                             (record.applied ? record.job == request.baseJobId
                                             : record.job == request.jobId && record.placed);
    std::unique_ptr<ArrayRanges> ranges;
    if (incremental) {
        status = ReadJobChanges(command, state, request, out);
        // Ranges are asked for only when the state named the compared pair and --no-regions was
        // not given.
        if (status == kExitOk && !command.noRegions && compared)
            status = ConnectRanges(command, *compared, request, ranges, out);
        if (status != kExitOk) return status;
    }

    ApplyResult result;
    const ApplyStatus applied = ApplyToMirror(request, result, error);
    if (applied == ApplyStatus::kRefused) {
        out.Error("apply", error);
        return kExitRefused;
    }
    const nlohmann::json appliedRecord =
        AppliedRecord(command, request, result, ranges && !ranges->None());
    // A failed apply can leave the mirror partly written, so the message asks for another run.
    if (applied == ApplyStatus::kFailed) {
        out.Error("apply", error + " (the mirror is incomplete; run apply again)");
        return kExitFailed;
    }
    const std::string how =
        result.fullCopy ? "copied whole (" + result.whyFull + ")"
                        : "the changes since job " + std::to_string(request.baseJobId) + " applied";
    out.Emit(appliedRecord,
             "apply: " + command.mirror + " holds job " + std::to_string(request.jobId) + " (" +
                 how + "): " + std::to_string(result.removed) + " removed, " +
                 std::to_string(result.renamed) + " renamed, " + std::to_string(result.copied) +
                 " copied whole, " + std::to_string(result.patched) + " patched, " +
                 std::to_string(result.bytesCopied) + " bytes copied");
    // --verify compares against the snapshot this apply used, and its status replaces kExitOk.
    if (command.verify) return Verify(command, request.snapshotName, out);
    return kExitOk;
}

}  // namespace snapscan
