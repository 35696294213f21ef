/*
 * The `snapscan audit` subcommand: it registers its options, picks a snapshot pair of the share,
 * gathers the changes listed for that pair, runs the audit and reports it. AddAuditCommand hands
 * back two callbacks that share one AuditOptions: ReadValues checks the parsed text values, and
 * Run copies main's options into the AuditCommand and calls RunAuditCommand. RunAuditCommand takes
 * the pair either by name (NamedPair) or from the job state (LastJobPair, falling back to
 * NewestOlderPair). It reads the changes from the array's changelist or from a delivered-items
 * file, then calls RunAudit and Report. Metrics are written after the run whatever its status,
 * with the detailed gauges only when the audit produced a result.
 */
#include "tools/snapscan/audit_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "common/rules/paths.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/metrics.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

// The audit's options as the command line gives them; main's options are
// read into `command` when the values are read.
struct AuditOptions {
    // CLI options bind straight into these fields; the client, subclient, state directory and
    // identity are filled in Run.
    AuditCommand command;
    // Kept as text so that ParseDecimal can check it over the full uint64_t range; when empty,
    // command.seed keeps its default of 0.
    std::string seedText;
    // CLI::IsMember limits this to "auto", "kept" or "renumbered"; Run maps it onto Identity.
    std::string identityText = "auto";
};

// False on the first value that does not hold; the seed's failure is reported through SayUsage
// under "--seed" with ParseDecimal's reason.
bool ReadValues(CommonOptions& common, AuditOptions& options) {
    if (!ReadIdentity(common, true)) return false;
    if (!options.seedText.empty()) {
        uint64_t number = 0;
        std::string problem;
        // A value above UINT64_MAX, such as 18446744073709551616, or any non-decimal text fails
        // here rather than wrapping.
        if (!ParseDecimal(options.seedText, 0, UINT64_MAX, number, problem)) {
            SayUsage("--seed", problem);
            return false;
        }
        options.command.seed = number;
    }
    return true;
}

// Exit status of the audit. The metrics file, when asked for, is written even when the
// configuration check passes but the audit fails.
int Run(const CommonOptions& common, AuditOptions& options, Output& out) {
    if (!ConfigurationUsable(common.clientId, out)) return kExitFailed;
    // Read-only: no content lock, so that a job is never held up by an audit.
    AuditCommand& command = options.command;
    command.clientId = common.clientId;
    command.subclientId = common.subclientId;
    command.stateDir = common.stateDir;
    // Any text other than "kept" or "renumbered" becomes kAuto, which covers the default "auto".
    command.identity = options.identityText == "kept"         ? Identity::kKept
                       : options.identityText == "renumbered" ? Identity::kRenumbered
                                                              : Identity::kAuto;
    AuditResult audited;
    // RunAuditCommand fills *resultOut only after RunAudit succeeds, so a missed count still at
    // UINT64_MAX means no result; the metrics then carry only the exit status and end time.
    audited.missed = UINT64_MAX;  // stays so when the audit could not run
    const int status = RunAuditCommand(command, out, &audited);
    if (!command.metricsFile.empty())
        WriteAuditMetrics(command, status, audited.missed == UINT64_MAX ? nullptr : &audited, out);
    return status;
}

}  // namespace

Command AddAuditCommand(CLI::App& app, CommonOptions& common) {
    // Held by a shared_ptr so that the fields the options write into outlive this function; the
    // two lambdas below keep the options alive.
    auto options = std::make_shared<AuditOptions>();
    AuditCommand& audit = options->command;
    CLI::App* command = app.add_subcommand("audit",
                                           "prove the changes listed for a snapshot pair against "
                                           "the snapshots themselves (read-only)");
    // From here on, each add_option binds a field of `audit` or `options`, so parsing writes the
    // value directly into the shared AuditOptions.
    AddIdentity(*command, common);
    command
        ->add_option("--share", audit.share,
                     "the share's path; its snapshots are read below <share>/.snapshot/")
        ->required();
    auto* base = command->add_option(
        "--base", audit.baseName,
        "the base snapshot's name (default: the one the last job compared against)");
    auto* current = command->add_option(
        "--current", audit.currentName,
        "the current snapshot's name (default: the last job's snapshot of the share)");
    // The two needs() calls together make --base and --current both-or-neither; RunAuditCommand
    // treats the pair as named when only the base name is non-empty.
    base->needs(current);
    current->needs(base);
    command->add_option("--changes", audit.changesFile,
                        "JSON lines of the items a job delivered (`snapscan job --json`) instead "
                        "of the array's changelist");
    // The default of 100 walks every directory; capture_default_str shows it in the help.
    command
        ->add_option("--sample", audit.samplePercent,
                     "compare the entries of this percentage of directories only")
        ->check(CLI::Range(0.001, 100.0))
        ->capture_default_str();
    command->add_option("--seed", options->seedText,
                        "which directories a sample takes (decimal, default 0)");
    command->add_option("--threads", audit.threads, "directories walked at once")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();
    command
        ->add_option("--identity", options->identityText,
                     "whether the snapshots show the array's inode numbers and ctimes: auto, "
                     "kept or renumbered (a copy, as arraysim's)")
        ->check(CLI::IsMember({"auto", "kept", "renumbered"}))
        ->capture_default_str();
    command->add_option("--metrics-file", audit.metricsFile,
                        "write the audit's outcome to FILE (Prometheus text format, for the "
                        "textfile collector; use another file than the job's)");
    command
        ->add_option("--wait", audit.waitSeconds,
                     "seconds to wait for the array to build the changelist")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    // `common` is captured by reference, so the CommonOptions must outlive the returned Command.
    return {command, [&common, options] { return ReadValues(common, *options); },
            [&common, options](Output& out) { return Run(common, *options, out); }};
}

namespace {

struct SnapshotPair {
    OwnSnapshot base;
    OwnSnapshot current;
};

// A share of "/mnt/s/" and the name "daily" give "/mnt/s/.snapshot/daily"; the trailing slashes
// are trimmed first so that no "//" appears.
std::string SnapshotRoot(const std::string& share, const std::string& name) {
    return rules::TrimTrailingSlashes(share) + "/.snapshot/" + name;
}

// A directory itself, not a link to one (the audit refuses to open those).
bool IsDirectory(const std::string& path) {
    // lstat, not stat, so a symlink to a directory reports a link and gives false.
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A snapshot name is one path component below ".snapshot".
bool UsableName(const std::string& name) {
    // The two-character string includes the NUL byte, so both "/" and NUL are refused; a plain
    // "/\0" literal would end at the NUL. Examples: "a/b", "." and "" all fail.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The pair by name; the array's ids only when the changelist is needed.
bool NamedPair(const AuditCommand& command, bool needIds, SnapshotPair& pair, Output& out) {
    // The names are set even when ids are not needed; the delivered-changes path uses only the
    // names to build the roots.
    pair.base.name = command.baseName;
    pair.current.name = command.currentName;
    if (!needIds) return true;
    std::vector<OwnSnapshot> snapshots;
    std::string error;
    if (!ListOwnSnapshots(command.clientId, command.subclientId, snapshots, error)) {
        out.Error("listing snapshots", error);
        return false;
    }
    // Every listed snapshot is scanned for each wanted name; when several carry the same name, the
    // last one listed wins.
    for (OwnSnapshot* wanted : {&pair.base, &pair.current}) {
        bool found = false;
        for (const OwnSnapshot& snapshot : snapshots) {
            if (snapshot.name != wanted->name) continue;
            *wanted = snapshot;
            found = true;
        }
        if (!found) {
            out.Error("audit", "no snapshot " + EscapeControl(wanted->name) + " of client " +
                                   std::to_string(command.clientId) + " subclient " +
                                   std::to_string(command.subclientId) + " on the array");
            return false;
        }
    }
    return true;
}

// The last job's snapshot of the share and the newest older one: what that
// job compared against when no job failed in between. Only for a state that
// does not say what the job compared.
bool NewestOlderPair(const AuditCommand& command, int64_t lastJobId, SnapshotPair& pair,
                     Output& out) {
    std::vector<OwnSnapshot> snapshots;
    std::string error;
    if (!ListOwnSnapshots(command.clientId, command.subclientId, snapshots, error)) {
        out.Error("listing snapshots", error);
        return false;
    }
    std::optional<OwnSnapshot> current;
    std::optional<OwnSnapshot> base;
    // Snapshots without a directory under this share's .snapshot are skipped. Of the rest, exactly
    // one must belong to lastJobId, and the base is the one with the highest smaller job id.
    // Example: job ids 7, 9 and 12 with lastJobId 12 give current 12 and base 9.
    for (const OwnSnapshot& snapshot : snapshots) {
        if (!IsDirectory(SnapshotRoot(command.share, snapshot.name))) continue;
        if (snapshot.jobId == lastJobId) {
            if (current) {
                out.Error("audit", "job " + std::to_string(snapshot.jobId) +
                                       " has several snapshots below " + command.share +
                                       "/.snapshot; give --base and --current");
                return false;
            }
            current = snapshot;
        } else if (snapshot.jobId < lastJobId && (!base || snapshot.jobId > base->jobId)) {
            base = snapshot;
        }
    }
    if (!current) {
        out.Error("audit", "the last job (" + std::to_string(lastJobId) +
                               ") has no snapshot below " + command.share + "/.snapshot");
        return false;
    }
    if (!base) {
        out.Error("audit",
                  "no snapshot of an earlier job below " + command.share +
                      "/.snapshot: the last job was a full job, or its post-backup cleanup "
                      "deleted the base (run the job with --skip-cleanup and audit before "
                      "`snapscan cleanup`)");
        return false;
    }
    pair.base = *base;
    pair.current = *current;
    return true;
}

// The snapshots the last job compared the share between, as the job state
// keeps them; a job that compared nothing of the share has nothing to audit. A
// state that does not say (written by an older snapscan, or the job did not
// end) falls back to the newest older snapshot, and says so: after a failed job
// that is not the pair the job compared.
bool LastJobPair(const AuditCommand& command, bool needIds, SnapshotPair& pair, Output& out) {
    const JobStateStore store(command.stateDir);
    ContentState state;
    std::string error;
    if (!store.Load(command.clientId, command.subclientId, state, error)) {
        out.Error("reading the job state", error);
        return false;
    }
    const std::string job = std::to_string(state.lastIssuedJobId);
    // Zero means the state records no issued job; without one there is no default pair to choose.
    if (state.lastIssuedJobId == 0) {
        out.Error("audit", "no job of client " + std::to_string(command.clientId) + " subclient " +
                               std::to_string(command.subclientId) + " in " +
                               store.StatePath(command.clientId, command.subclientId) +
                               "; give --base and --current");
        return false;
    }
    const ComparedShare* compared = nullptr;
    // A compared entry counts only when the comparison belongs to the last issued job. Both paths
    // go through CleanPath so that "/s/" matches "/s"; if several entries match, the last wins.
    if (state.comparedJobId == state.lastIssuedJobId) {
        for (const ComparedShare& share : state.compared)
            if (rules::CleanPath(share.share) == rules::CleanPath(command.share)) compared = &share;
    }
    // The state records the last job's comparison but none for this share, so there is no pair to
    // guess.
    if (state.comparedJobId == state.lastIssuedJobId && compared == nullptr) {
        out.Error("audit", "job " + job + " did not compare " + command.share +
                               " (read in full or live, or it failed before its comparison): "
                               "nothing to audit; give --base and --current");
        return false;
    }
    // Only reached when comparedJobId is not the last job: the pair is guessed, and a warning
    // record states the reason.
    if (compared == nullptr) {
        const std::string why = "the job state does not say which snapshots job " + job +
                                " compared (a state of an older snapscan, or the job did not end)";
        out.Problem({{"event", "auditPairGuessed"}, {"share", command.share}, {"reason", why}},
                    "audit: warning: " + why +
                        "; auditing against the newest older snapshot, which is not what the "
                        "job compared if a job failed in between (give --base and --current)");
        return NewestOlderPair(command, state.lastIssuedJobId, pair, out);
    }
    // Names read from the state file get the same one-component check as names from the command
    // line, before any of them is joined into a path.
    if (!UsableName(compared->baseSnapshot) || !UsableName(compared->currentSnapshot)) {
        out.Error("audit", "the job state names a snapshot that is not one path component");
        return false;
    }
    // Both directories are checked before NamedPair lists the array's snapshots, so a missing one
    // is reported with its cause rather than as an array lookup failure.
    if (!IsDirectory(SnapshotRoot(command.share, compared->currentSnapshot))) {
        out.Error("audit", "the snapshot of job " + job + ", " +
                               EscapeControl(compared->currentSnapshot) + ", is not below " +
                               command.share + "/.snapshot");
        return false;
    }
    if (!IsDirectory(SnapshotRoot(command.share, compared->baseSnapshot))) {
        out.Error("audit", "the snapshot job " + job + " compared against, " +
                               EscapeControl(compared->baseSnapshot) + ", is not below " +
                               command.share +
                               "/.snapshot: the post-backup cleanup deleted it (run the job with "
                               "--skip-cleanup and audit before `snapscan cleanup`)");
        return false;
    }
    // A copy, so the caller's command keeps its empty names while NamedPair looks the state's
    // names up.
    AuditCommand named = command;
    named.baseName = compared->baseSnapshot;
    named.currentName = compared->currentSnapshot;
    return NamedPair(named, needIds, pair, out);
}

// Two lowercase hex digits per byte: "\xff\x01" gives "ff01". The buffer holds the two digits and
// snprintf's NUL.
std::string Hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

nlohmann::json FindingRecord(const AuditFinding& finding) {
    nlohmann::json record = {{"event", "auditFinding"},
                             {"kind", finding.kind},
                             {"path", finding.path},
                             {"detail", finding.detail}};
    // A path that is not UTF-8 also carries its exact bytes as hex, so a reader can rebuild it
    // byte for byte.
    if (!IsUtf8(finding.path)) record["pathHex"] = Hex(finding.path);
    return record;
}

const char* IdentityWord(const AuditResult& result) {
    return result.identityKept ? "kept" : "renumbered";
}

void Report(const AuditCommand& command, const SnapshotPair& pair, const AuditResult& result,
            Output& out) {
    // Spurious findings go through Emit and every other kind through Problem; the text line
    // escapes control characters in the path.
    for (const AuditFinding& finding : result.findings) {
        const std::string text =
            "  " + finding.kind + " " + EscapeControl(finding.path) + ": " + finding.detail;
        if (finding.kind == "spurious")
            out.Emit(FindingRecord(finding), text);
        else
            out.Problem(FindingRecord(finding), text);
    }
    if (result.findingsTruncated)
        out.SayAlways("  (only the first " + std::to_string(result.findings.size()) +
                      " findings are listed)");
    // Example: "audit of /s: 0 missed, 2 spurious, 0 not checked; 40 changes listed, 900 entries
    // in 30 directories walked". The false-removal clause appears only when that count is
    // non-zero.
    std::string text =
        "audit of " + command.share + ": " + std::to_string(result.missed) + " missed" +
        (result.falseRemovals != 0
             ? " (" + std::to_string(result.falseRemovals) + " listed as removed but still there)"
             : std::string()) +
        ", " + std::to_string(result.spurious) + " spurious, " + std::to_string(result.problems) +
        " not checked; " + std::to_string(result.listed) + " changes listed, " +
        std::to_string(result.entriesWalked) + " entries in " +
        std::to_string(result.directoriesWalked) + " directories walked";
    text += std::string("; identity ") + IdentityWord(result) + " (" +
            (result.identityGiven ? "as given" : "told from the snapshots' roots") + ")";
    if (!result.identityKept) text += ": compared without inodes and ctimes";
    if (result.sampled) {
        char percent[32];
        // %g drops trailing zeros: 12.5 prints as "12.5" and 100 as "100".
        std::snprintf(percent, sizeof percent, "%g", result.samplePercent);
        text += "; sampled: the entries of " + std::to_string(result.directoriesCompared) +
                " directories compared (" + percent + "%, seed " + std::to_string(result.seed) +
                ")";
    }
    // The summary record carries every count, plus the pair and the source of the changes, whether
    // or not anything was found.
    out.Problem({{"event", "audit"},
                 {"share", command.share},
                 {"base", pair.base.name},
                 {"current", pair.current.name},
                 {"source", command.changesFile.empty() ? "changelist" : "delivered"},
                 {"missed", result.missed},
                 {"spurious", result.spurious},
                 {"problems", result.problems},
                 {"listed", result.listed},
                 {"entries", result.entriesWalked},
                 {"directories", result.directoriesWalked},
                 {"directoriesCompared", result.directoriesCompared},
                 {"sampled", result.sampled},
                 {"falseRemovals", result.falseRemovals},
                 {"identity", IdentityWord(result)},
                 {"identitySource", result.identityGiven ? "given" : "auto"},
                 {"samplePercent", result.samplePercent},
                 {"seed", result.seed},
                 {"seconds", result.seconds}},
                text);
    // The spurious-only warning is shown only when nothing was missed; with misses,
    // RunAuditCommand's error takes its place.
    if (result.missed == 0 && result.spurious != 0)
        out.SayAlways("audit: warning: " + std::to_string(result.spurious) +
                      " listed changes have no difference in the snapshots (they cost backup "
                      "time, they lose nothing)");
}

}  // namespace

int RunAuditCommand(const AuditCommand& command, Output& out, AuditResult* resultOut) {
    // Only the base name decides; a direct caller that gives a base without a current name fails
    // UsableName on the empty current name.
    const bool named = !command.baseName.empty();
    if (named && (!UsableName(command.baseName) || !UsableName(command.currentName))) {
        out.Error("audit", "a snapshot name is one path component");
        return kExitFailed;
    }
    SnapshotPair pair;
    // The array's snapshot ids are needed only to ask for a changelist; a delivered-items file
    // needs only the names.
    const bool fromChangelist = command.changesFile.empty();
    if (named ? !NamedPair(command, fromChangelist, pair, out)
              : !LastJobPair(command, fromChangelist, pair, out))
        return kExitFailed;

    AuditRequest request;
    request.baseRoot = SnapshotRoot(command.share, pair.base.name);
    request.currentRoot = SnapshotRoot(command.share, pair.current.name);
    request.within = command.share;
    request.walk.samplePercent = command.samplePercent;
    request.walk.seed = command.seed;
    request.walk.threads = command.threads;
    request.identity = command.identity;
    std::string error;
    if (fromChangelist) {
        request.source = ChangeSource::kChangelist;
        if (!FetchChangelist(command.clientId, pair.base.id, pair.current.id, command.waitSeconds,
                             request.changes, error)) {
            out.Error("reading the changelist", error);
            return kExitFailed;
        }
    } else {
        request.source = ChangeSource::kDelivered;
        // An item path below either the share or the current snapshot's root loses that prefix, so
        // both kinds of delivered path compare on equal terms.
        if (!ReadDeliveredChanges(command.changesFile, command.share,
                                  {command.share, request.currentRoot}, request.changes, error)) {
            out.Error("reading the delivered changes", error);
            return kExitFailed;
        }
    }
    // The pair and the source of the changes are announced only after the changes were read
    // successfully.
    out.Say("audit of " + command.share + ": base " + EscapeControl(pair.base.name) + ", current " +
            EscapeControl(pair.current.name) + ", changes from " +
            (fromChangelist ? std::string("the array's changelist") : command.changesFile));

    AuditResult result;
    if (!RunAudit(request, result, error)) {
        out.Error("audit", error);
        return kExitFailed;
    }
    Report(command, pair, result, out);
    if (resultOut) *resultOut = result;
    // Misses and unreadable places both fail the command; spurious changes alone still return
    // kExitOk.
    if (result.missed != 0 || result.problems != 0) {
        out.Error("audit", std::to_string(result.missed) + " changes missed, " +
                               std::to_string(result.problems) + " places not checked");
        return kExitFailed;
    }
    return kExitOk;
}

// The exit status and the end time are always written; the remaining gauges only when `result` is
// non-null.
void WriteAuditMetrics(const AuditCommand& command, int exitStatus, const AuditResult* result,
                       Output& out) {
    using Type = MetricsFile::Type;
    const MetricLabels labels = {{"client", std::to_string(command.clientId)},
                                 {"subclient", std::to_string(command.subclientId)},
                                 {"share", command.share}};
    // Wall-clock time; the fraction comes from tv_nsec, so 5 s and 250000000 ns give 5.25.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    MetricsFile metrics;
    metrics.Add("snapscan_audit_exit_status", Type::kGauge,
                "Exit status of the last audit: 0 all changes covered, 1 a change missed, a "
                "place not checked or no audit.",
                labels, exitStatus);
    metrics.Add("snapscan_audit_end_timestamp_seconds", Type::kGauge,
                "When the last audit ended, in seconds since the epoch.", labels,
                static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
    if (result != nullptr) {
        metrics.Add("snapscan_audit_missed_changes", Type::kGauge,
                    "Differences between the snapshots that no listed change covers.", labels,
                    static_cast<double>(result->missed));
        metrics.Add("snapscan_audit_spurious_changes", Type::kGauge,
                    "Listed changes without a difference between the snapshots.", labels,
                    static_cast<double>(result->spurious));
        metrics.Add("snapscan_audit_unchecked_places", Type::kGauge,
                    "Places of the snapshots the audit could not read.", labels,
                    static_cast<double>(result->problems));
        metrics.Add("snapscan_audit_false_removals", Type::kGauge,
                    "Listed removals of entries still in the current snapshot (counted in the "
                    "missed changes too).",
                    labels, static_cast<double>(result->falseRemovals));
        metrics.Add("snapscan_audit_identity_kept", Type::kGauge,
                    "1 when the audit compared inode numbers and ctimes (the snapshots keep "
                    "them), 0 when it compared without them.",
                    labels, result->identityKept ? 1.0 : 0.0);
        metrics.Add("snapscan_audit_entries_walked", Type::kGauge,
                    "Entries the audit walked in both snapshots.", labels,
                    static_cast<double>(result->entriesWalked));
        // A 12.5% sample gives 0.125; an unsampled walk gives 1.
        metrics.Add("snapscan_audit_sample_ratio", Type::kGauge,
                    "Share of the directories the audit walked (1 for a whole walk).", labels,
                    result->sampled ? result->samplePercent / 100 : 1.0);
    }
    std::string error;
    // On a write failure only a warning record is emitted; the audit's exit status returned by the
    // caller stays what the audit found.
    if (metrics.Write(command.metricsFile, error)) return;
    out.Problem({{"event", "metricsNotWritten"}, {"file", command.metricsFile}, {"reason", error}},
                "snapscan: warning: metrics not written: " + error);
}

}  // namespace snapscan
