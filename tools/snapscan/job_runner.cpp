#include "tools/snapscan/job_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <set>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/PrivateFiles.h"
#include "common/rules/paths.h"
#include "common/rules/snapshot_naming.h"
#include "host/ContentMapper.h"
#include "host/FXErrorUtil.h"
#include "host/HostSleep.h"
#include "host/LogWriter.h"
#include "tools/snapscan/job_metrics.h"
#include "tools/snapscan/operator_errors.h"
#include "tools/snapscan/output_directory.h"
#include "tools/snapscan/plugin_calls.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

// The plug-in answers this when a share has no usable snapshot pair: no previous
// snapshot (first job of the share, or deleted), or no current one (the share is
// read from the live file system). The agent then reads the share in full.
constexpr const char* kNoComparisonBase = "Could not compare snapshots for path [";

// The reason the plug-in logged for a share it did not read from a snapshot:
// its newest error line naming the share.
std::string LoggedReasonFor(const std::vector<std::string>& lines, const std::string& share) {
    const std::string key = rules::TrimTrailingSlashes(share);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find(key) != std::string::npos) return EscapeControl(*it);
    }
    return "see the log";
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts the time the plug-in sleeps while it waits for the array, and hands
// the sleep on to the hook in place before (a test's clock, say), else sleeps
// for real. In place while it lives.
class WaitCounter {
public:
    explicit WaitCounter(double& seconds) : m_seconds(seconds) {
        m_previous = SetTZSleepHook([this](unsigned int milliseconds, const char* file, int line) {
            m_seconds += milliseconds / 1000.0;
            if (m_previous)
                m_previous(milliseconds, file, line);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        });
    }
    ~WaitCounter() { SetTZSleepHook(m_previous); }
    WaitCounter(const WaitCounter&) = delete;
    WaitCounter& operator=(const WaitCounter&) = delete;

private:
    double& m_seconds;
    TZSleepHook m_previous;
};

std::string WithTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// The path the backup reads a share from, as the plug-in handed it to the
// content mapper: below ".snapshot" when the share has a usable snapshot. The
// share may be spelled with runs of "/" the map key does not have.
std::string ReadPathOf(const ContentMapperAPIPtr& mapper, const std::string& share) {
    boost::shared_ptr<CContentMapper> concrete =
        boost::dynamic_pointer_cast<CContentMapper>(mapper);
    if (!concrete) return std::string();
    const auto& map = concrete->GetPathMap();
    auto it = map.find(WithTrailingSlash(share));
    if (it != map.end()) return it->second;
    const std::string folded = rules::CleanPath(share);
    for (const auto& [key, readPath] : map) {
        if (rules::CleanPath(key) == folded) return readPath;
    }
    return std::string();
}

bool PrepareJobFiles(const JobRequest& request, Output& out) {
    std::string problem;
    if (!privatefiles::MakeDirectories(request.resultsDir, problem)) {
        out.Error("job",
                  "cannot create the results directory " + request.resultsDir + ": " + problem);
        return false;
    }
    // The plug-in and the host write the results directory by path: nobody
    // else may be able to put links or files there.
    OutputDirectory results;
    if (!results.Open(request.resultsDir, problem)) {
        out.Error("job", "results directory: " + problem);
        return false;
    }
    // The plug-in appends to the map file; it belongs to this job alone, so it
    // starts empty (the agent names a new one for every job). It says where the
    // backup reads each share from, so nobody else may write it, nor choose
    // through a link or a FIFO what root truncates and writes.
    std::string directory;
    std::string name;
    SplitFilePath(request.mapFile, directory, name);
    OutputDirectory mapDirectory;
    const int fd = mapDirectory.Open(directory, problem)
                       ? mapDirectory.OpenForWriting(name, 0600, problem)
                       : -1;
    if (fd < 0) {
        out.Error("job", "snapshot map file: " + problem);
        return false;
    }
    ::close(fd);
    return true;
}

enum class Delivery { kDelivered, kNoBase, kFailed };

// Asks the plug-in to compare one share's snapshots; `next` then hands on its
// items. kNoBase when the share has no comparison base (reported: it is read
// in full), kFailed (reported) when the comparison failed.
Delivery CompareShare(CFileServerSnapClientBase& client, const JobRequest& request,
                      const std::string& share, const std::string& readPath, Output& out,
                      ShareSummary& summary, std::function<FileServerSnapshotCompareItem()>& next) {
    if (request.progress) request.progress->Phase("changelist", share);
    const auto compareStart = std::chrono::steady_clock::now();
    CRwError result;
    {
        WaitCounter waits(summary.waitSeconds);
        result = client.CompareSnapshots(share, readPath, next);
    }
    summary.loadSeconds = std::max(0.0, SecondsSince(compareStart) - summary.waitSeconds);
    if (request.progress) summary.entries = request.progress->Entries();
    if (result.IsError()) {
        if (FXErrorUtil::MessageOf(result).rfind(kNoComparisonBase, 0) == 0) {
            TakeLoggedErrors();
            summary.mode = "full";
            summary.reason = "no comparison base";
            out.Emit({{"event", "fullScan"}, {"share", share}, {"reason", "no comparison base"}},
                     "share " + share + ": no comparison base, read in full");
            return Delivery::kNoBase;
        }
        Failed(result, "CompareSnapshots of " + share, out);
        return Delivery::kFailed;
    }
    if (!next) {
        out.Error("CompareSnapshots of " + share, "the plug-in handed back no item source");
        return Delivery::kFailed;
    }
    return Delivery::kDelivered;
}

// Starts the share's part of the changes files. False (reported) when it
// cannot be written.
bool BeginChangesOfShare(const JobRequest& request, const std::string& share,
                         const std::string& readPath, ChangesWriter& changes, Output& out) {
    std::string changesError;
    // Its place among the shares as given: the plug-in may spell it otherwise.
    size_t index = 0;
    while (index < request.shares.size() &&
           rules::CleanPath(request.shares[index]) != rules::CleanPath(share))
        ++index;
    if (index == request.shares.size())
        changesError = "the plug-in compared " + share + ", which the job does not list";
    if (!changesError.empty() || !changes.BeginShare(index, share, readPath, changesError)) {
        out.Error("writing the changes file", changesError);
        return false;
    }
    return true;
}

// Hands on the share's items from `next` up to the end item. False (reported)
// on a failure item, an unknown one, or a changes file that cannot be written.
bool HandOnItems(const JobRequest& request, const std::string& share,
                 const std::function<FileServerSnapshotCompareItem()>& next, ShareSummary& summary,
                 ChangesWriter* changes, Output& out) {
    std::string changesError;
    const auto deliveryStart = std::chrono::steady_clock::now();
    uint64_t count = 0;
    for (;;) {
        const FileServerSnapshotCompareItem item = next();
        if (item.type == 5) break;
        if (item.type < 2 || item.type > 4) {
            const std::vector<std::string> logged = TakeLoggedErrors();
            const std::string cause = logged.empty() ? std::string() : logged.back();
            out.Error("reading the changes of " + share,
                      item.type == 6 ? "the plug-in reported a failure item" +
                                           (cause.empty() ? std::string(" (see its log)")
                                                          : " | logged: " + cause)
                                     : "unexpected item kind " + std::to_string(item.type),
                      cause);
            return false;
        }
        // The JSON stream always carries every item; text lists them on request.
        if (out.Json() || request.listChanges) out.EmitItem(share, item);
        if (changes && !changes->Add(item, changesError)) {
            out.Error("writing the changes file", changesError);
            return false;
        }
        if (item.type == 2)
            ++summary.changed;
        else if (item.type == 3)
            ++summary.renamed;
        else
            ++summary.removed;
        ++count;
        if (request.progress && count % 256 == 0) request.progress->Items(count);
        if (request.progressEvery != 0 && count % request.progressEvery == 0)
            out.Progress("snapscan: " + share + ": " + std::to_string(count) + " items");
    }
    summary.deliverySeconds = SecondsSince(deliveryStart);
    out.Emit({{"event", "shareDone"},
              {"share", share},
              {"items", count},
              {"changed", summary.changed},
              {"renamed", summary.renamed},
              {"removed", summary.removed}},
             "share " + share + ": " + std::to_string(summary.changed) + " changed, " +
                 std::to_string(summary.renamed) + " renamed, " + std::to_string(summary.removed) +
                 " removed");
    return true;
}

// Compares one share and hands on its items up to the end item.
Delivery DeliverShare(CFileServerSnapClientBase& client, const JobRequest& request,
                      const std::string& share, const std::string& readPath, Output& out,
                      ShareSummary& summary, ChangesWriter* changes) {
    std::function<FileServerSnapshotCompareItem()> next;
    const Delivery compared = CompareShare(client, request, share, readPath, out, summary, next);
    if (compared != Delivery::kDelivered) return compared;
    summary.mode = "incremental";
    if (changes && !BeginChangesOfShare(request, share, readPath, *changes, out))
        return Delivery::kFailed;
    if (request.progress) request.progress->Phase("delivering", share);
    if (request.listChanges)
        out.Emit({{"event", "compare"}, {"share", share}}, "changes of " + share + ":");
    else if (out.Json())
        out.Emit({{"event", "compare"}, {"share", share}}, "");
    return HandOnItems(request, share, next, summary, changes, out) ? Delivery::kDelivered
                                                                    : Delivery::kFailed;
}

// The job's first record: which job, and against which base.
void EmitJobStart(const JobRequest& request, Output& out) {
    const bool incremental = request.prevJobId != 0;
    out.Emit({{"event", "job"},
              {"clientId", request.clientId},
              {"subclientId", request.subclientId},
              {"jobId", request.jobId},
              {"prevJobId", request.prevJobId},
              {"type", incremental ? "incremental" : "full"}},
             "job " + std::to_string(request.jobId) + " of client " +
                 std::to_string(request.clientId) + " subclient " +
                 std::to_string(request.subclientId) + ": " +
                 (incremental ? "incremental against job " + std::to_string(request.prevJobId)
                              : std::string("full")));
}

// The writer of the changes files, when asked for; what an earlier job left
// there is removed first. False (reported) when it cannot be.
bool OpenChangesWriter(const JobRequest& request, Output& out,
                       std::unique_ptr<ChangesWriter>& changes) {
    if (request.changesOut.empty()) return true;
    changes = std::make_unique<ChangesWriter>(request.changesOut, request.changesFormat,
                                              request.shares.size(), request.changesShards);
    std::string error;
    if (changes->RemoveOld(error)) return true;
    out.Error("job", error);
    return false;
}

// The check gates change detection only: an array that cannot build
// changelists still takes snapshots, and every share is then read in full.
// Were the array unreachable, the snapshot phase fails next. The check
// releases the connection whatever its outcome. "" when the array can build
// changelists, else why not (reported).
std::string CheckChangeDetection(CFileServerSnapClientBase& client, const JobRequest& request,
                                 JobSummary& summary, Output& out) {
    if (request.progress) request.progress->Phase("checking the array");
    std::string noChangeDetection;
    const CRwError check = client.VerifySnapScanSupport();
    const std::vector<std::string> checkLogged = TakeLoggedErrors();
    if (check.IsError()) {
        noChangeDetection = EscapeControl(CauseOf(check, checkLogged));
        summary.snapScanUnavailable = noChangeDetection;
        out.Problem(
            {{"event", "snapScanUnavailable"}, {"reason", noChangeDetection}},
            "snap scan is not available (" + noChangeDetection + "): every share is read in full");
    }
    return noChangeDetection;
}

// The snapshot phase; `problems` receives the lines the plug-in logged, which
// say why a share was left out or read live. False (reported) when it failed.
bool TakeSnapshots(CFileServerSnapClientBase& client, const JobRequest& request,
                   std::list<std::string>& scanPaths, JobSummary& summary,
                   std::vector<std::string>& problems, Output& out) {
    if (request.progress) request.progress->Phase("taking snapshots");
    const auto snapshotStart = std::chrono::steady_clock::now();
    const CRwError configured = client.ConfigureSnapshot(scanPaths, {}, {});
    summary.snapshotSeconds = SecondsSince(snapshotStart);
    problems = TakeLoggedErrors();
    return !Failed(configured, "ConfigureSnapshot", out, problems);
}

// Reports each share of the job that the snapshot phase left out of
// `scanPaths`; true when there is none.
bool ReportNotProcessed(const JobRequest& request, const std::list<std::string>& scanPaths,
                        const std::vector<std::string>& snapshotProblems, JobSummary& summary,
                        Output& out) {
    bool allProcessed = true;
    const std::set<std::string> processed(scanPaths.begin(), scanPaths.end());
    for (const std::string& share : request.shares) {
        if (processed.count(share) != 0) continue;
        allProcessed = false;
        const std::string reason = LoggedReasonFor(snapshotProblems, share);
        summary.shares.push_back(ShareSummary{share, "", "notProcessed", reason});
        out.Problem({{"event", "notProcessed"}, {"share", share}, {"reason", reason}},
                    "share " + share + ": not processed: " + reason);
    }
    return allProcessed;
}

enum class ShareRead { kFromSnapshot, kLive, kFailed };

// One share after the snapshot phase: read live, read in full, or its changes
// handed on.
ShareRead ReadShare(CFileServerSnapClientBase& client, const JobRequest& request,
                    const ContentMapperAPIPtr& mapper, const std::string& share,
                    const std::vector<std::string>& snapshotProblems,
                    const std::string& noChangeDetection, JobSummary& summary,
                    ChangesWriter* changes, Output& out) {
    summary.shares.push_back(ShareSummary{share, ReadPathOf(mapper, share), "full", ""});
    ShareSummary& shareSummary = summary.shares.back();
    const std::string& readPath = shareSummary.readPath;
    out.Emit({{"event", "share"}, {"share", share}, {"readPath", readPath}},
             "share " + share + " is read from " + readPath);
    if (readPath.find("/.snapshot/") == std::string::npos) {
        // The snapshot failed and the setting allowed the live file
        // system: the backup is not a stable image of the share.
        shareSummary.mode = "live";
        shareSummary.reason = LoggedReasonFor(snapshotProblems, share);
        out.Problem({{"event", "liveRead"}, {"share", share}, {"reason", shareSummary.reason}},
                    "share " + share +
                        ": read from the live file system, not a snapshot: " + shareSummary.reason);
        out.Emit({{"event", "fullScan"}, {"share", share}, {"reason", "read live"}},
                 "share " + share + ": read live, read in full");
        return ShareRead::kLive;
    }
    if (request.prevJobId == 0) {
        shareSummary.reason = "full job";
        out.Emit({{"event", "fullScan"}, {"share", share}, {"reason", "full job"}},
                 "share " + share + ": full job, read in full");
        return ShareRead::kFromSnapshot;
    }
    if (!noChangeDetection.empty()) {
        shareSummary.reason = "snap scan not available";
        out.Emit({{"event", "fullScan"}, {"share", share}, {"reason", "snap scan not available"}},
                 "share " + share + ": snap scan not available, read in full");
        return ShareRead::kFromSnapshot;
    }
    return DeliverShare(client, request, share, readPath, out, shareSummary, changes) ==
                   Delivery::kFailed
               ? ShareRead::kFailed
               : ShareRead::kFromSnapshot;
}

struct SharesRead {
    bool done = false;             // false: a failure ended the job (reported)
    bool allProcessed = true;      // no share was left out of the snapshot phase
    bool allFromSnapshots = true;  // no share was read from the live file system
};

// The job's first client, from Initialize to the last share's items.
SharesRead ReadShares(GetSnapClientFn getClient, const JobRequest& request, JobSummary& summary,
                      ChangesWriter* changes, Output& out) {
    SharesRead read;
    ClientPtr client = NewClient(getClient, out);
    if (!client) return read;
    ContentMapperAPIPtr mapper;
    if (request.autoMount) mapper = boost::make_shared<CContentMapper>();
    if (!Initialize(*client, request.jobId, request.clientId, request.subclientId,
                    request.resultsDir, request.mapFile, request.prevJobId, mapper, out))
        return read;
    const std::string noChangeDetection = CheckChangeDetection(*client, request, summary, out);
    if (Failed(client->InitArray(request.clientId), "InitArray", out)) return read;
    std::list<std::string> scanPaths(request.shares.begin(), request.shares.end());
    std::vector<std::string> snapshotProblems;
    if (!TakeSnapshots(*client, request, scanPaths, summary, snapshotProblems, out)) return read;
    read.allProcessed = ReportNotProcessed(request, scanPaths, snapshotProblems, summary, out);
    if (Failed(client->UpdateContentMapperPaths(mapper), "UpdateContentMapperPaths", out))
        return read;
    std::set<std::string> compared;
    for (const std::string& share : scanPaths) {
        if (!compared.insert(rules::TrimTrailingSlashes(share)).second) continue;  // listed twice
        const ShareRead how = ReadShare(*client, request, mapper, share, snapshotProblems,
                                        noChangeDetection, summary, changes, out);
        if (how == ShareRead::kFailed) return read;
        if (how == ShareRead::kLive) read.allFromSnapshots = false;
    }
    read.done = true;
    return read;
}

// After the backup the agent cleans up through a new client whose Initialize
// opened the connection. False (reported) when that failed.
bool RunPostBackupCleanup(GetSnapClientFn getClient, const JobRequest& request, JobSummary& summary,
                          Output& out) {
    if (request.progress) request.progress->Phase("post-backup cleanup");
    const auto cleanupStart = std::chrono::steady_clock::now();
    ClientPtr client = NewClient(getClient, out);
    if (!client ||
        !Initialize(*client, request.jobId, request.clientId, request.subclientId,
                    request.resultsDir, "", request.prevJobId, ContentMapperAPIPtr(), out) ||
        Failed(client->CleanupSnapshotsPostBackup(true), "CleanupSnapshotsPostBackup", out))
        return false;
    summary.cleanupSeconds = SecondsSince(cleanupStart);
    out.Emit({{"event", "cleanup"}, {"jobId", request.jobId}},
             "post-backup cleanup done: only job " + std::to_string(request.jobId) +
                 "'s snapshots remain");
    return true;
}

// The job's phases; RunJob adds the summary and the closing record.
JobOutcome RunJobPhases(GetSnapClientFn getClient, const JobRequest& request, Output& out,
                        const std::function<bool()>& onDelivered) {
    JobOutcome outcome;
    EmitJobStart(request, out);
    std::unique_ptr<ChangesWriter> changes;
    if (!PrepareJobFiles(request, out) || !OpenChangesWriter(request, out, changes)) return outcome;
    const SharesRead read = ReadShares(getClient, request, outcome.summary, changes.get(), out);
    if (!read.done) return outcome;
    if (!read.allProcessed) {
        // The shares left out have handed nothing on: were this job the base,
        // their changes since the old base would never be backed up, and the
        // post-backup cleanup would delete the old base's snapshots.
        out.Problem({{"event", "notBase"}, {"jobId", request.jobId}},
                    "job " + std::to_string(request.jobId) +
                        " does not become the comparison base and runs no post-backup cleanup: a "
                        "share was not processed");
        outcome.status = kExitPartial;
        return outcome;
    }
    // The changes files are in place before the job can become the base: a
    // job whose changes did not reach them must leave the old base usable.
    std::string changesError;
    if (changes && !changes->Commit(changesError)) {
        out.Error("writing the changes file", changesError);
        return outcome;
    }
    outcome.delivered = true;
    if ((onDelivered && !onDelivered()) ||
        (!request.skipCleanup && !RunPostBackupCleanup(getClient, request, outcome.summary, out))) {
        outcome.status = kExitFailed;
        return outcome;
    }
    outcome.status = read.allFromSnapshots ? kExitOk : kExitPartial;
    return outcome;
}

const char* OutcomeWord(int status) {
    switch (status) {
        case kExitOk:
            return "succeeded";
        case kExitPartial:
            return "completed, but not every share was read from a snapshot of it";
        default:
            return "failed";
    }
}

std::string Duration(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// The job's summary: per share how it was read and what changed, the time of
// each phase, and the outcome; in text a block and one line that says it all.
void EmitSummary(const JobRequest& request, const JobOutcome& outcome, double totalSeconds,
                 Output& out) {
    const JobSummary& summary = outcome.summary;
    double wait = 0, load = 0, delivery = 0;
    uint64_t changes = 0;
    std::map<std::string, int> modes;
    nlohmann::json shares = nlohmann::json::array();
    for (const ShareSummary& share : summary.shares) {
        wait += share.waitSeconds;
        load += share.loadSeconds;
        delivery += share.deliverySeconds;
        changes += share.changed + share.renamed + share.removed;
        ++modes[share.mode];
        nlohmann::json record = {{"share", share.share},
                                 {"readPath", share.readPath},
                                 {"mode", share.mode},
                                 {"changed", share.changed},
                                 {"renamed", share.renamed},
                                 {"removed", share.removed},
                                 {"entries", share.entries},
                                 {"waitSeconds", share.waitSeconds},
                                 {"loadSeconds", share.loadSeconds},
                                 {"deliverySeconds", share.deliverySeconds}};
        if (!share.reason.empty()) record["reason"] = share.reason;
        shares.push_back(record);
        std::string line = "  " + share.share + ": " + share.mode;
        if (share.mode == "incremental")
            line += ", " + std::to_string(share.changed) + " changed, " +
                    std::to_string(share.renamed) + " renamed, " + std::to_string(share.removed) +
                    " removed of " + std::to_string(share.entries) + " changelist entries";
        if (!share.reason.empty()) line += " (" + share.reason + ")";
        out.Say(line);
    }
    const nlohmann::json phases = {{"snapshot", summary.snapshotSeconds},
                                   {"wait", wait},
                                   {"load", load},
                                   {"delivery", delivery},
                                   {"cleanup", summary.cleanupSeconds},
                                   {"total", totalSeconds}};
    out.Say("  times: snapshots " + Duration(summary.snapshotSeconds) + ", changelist wait " +
            Duration(wait) + ", load " + Duration(load) + ", delivery " + Duration(delivery) +
            ", cleanup " + Duration(summary.cleanupSeconds));
    std::string counts;
    for (const auto& [mode, count] : modes)
        counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + mode;
    const std::string closing =
        "snapscan: job " + std::to_string(request.jobId) + " of client " +
        std::to_string(request.clientId) + " subclient " + std::to_string(request.subclientId) +
        " " + OutcomeWord(outcome.status) + " (exit " + std::to_string(outcome.status) +
        "): " + std::to_string(summary.shares.size()) + " shares" +
        (counts.empty() ? "" : " (" + counts + ")") + ", " + std::to_string(changes) +
        " changes, " + Duration(totalSeconds);
    // Quiet is for cron, which mails what is printed: a job that needs no look prints nothing.
    if (outcome.status == kExitOk)
        out.Say(closing);
    else
        out.SayClosing(closing);
    nlohmann::json record = {{"event", "summary"},       {"jobId", request.jobId},
                             {"status", outcome.status}, {"delivered", outcome.delivered},
                             {"shares", shares},         {"seconds", phases}};
    if (!summary.snapScanUnavailable.empty())
        record["snapScanUnavailable"] = summary.snapScanUnavailable;
    if (out.Json()) out.Emit(record, "");
}

// A job that fails before it starts still has its outcome in the metrics.
// Its gauge says failed also for a refused command line (exit 2).
int FailedBeforeJob(const JobRequest& request, Output& out, int status = kExitFailed) {
    WriteJobMetrics(request, JobOutcome(), 0, out);
    out.Done(status);
    return status;
}

// A share the job must not be given is refused before the state, the array or
// the plug-in see it, by its name and the reason: a bad command line.
bool SharesRefused(const JobRequest& request, Output& out) {
    for (const std::string& share : request.shares) {
        const std::string refusal = ShareRefusal(share);
        if (refusal.empty()) continue;
        out.Error("job", WithDetail(refusal + ": " + share,
                                    "--share [" + share + "] refused: " + refusal));
        return true;
    }
    return false;
}

// The snapshots each share of a finished job was compared between: its own,
// from the read path the plug-in gave it, and the base job's of the same share,
// whose name differs from it by the job id alone.
std::vector<ComparedShare> ComparedShares(const JobRequest& request, const JobSummary& summary) {
    std::vector<ComparedShare> compared;
    const std::string marker = "/.snapshot/";
    const std::string prefix = rules::SnapshotNamePrefix(request.clientId, request.subclientId);
    const std::string currentJob = rules::JobSnapshotPrefix(prefix, request.jobId);
    const std::string baseJob = rules::JobSnapshotPrefix(prefix, request.prevJobId);
    for (const ShareSummary& share : summary.shares) {
        if (share.mode != "incremental") continue;
        const size_t at = share.readPath.find(marker);
        if (at == std::string::npos) continue;
        const size_t start = at + marker.size();
        const std::string current =
            share.readPath.substr(start, share.readPath.find('/', start) - start);
        if (current.compare(0, currentJob.size(), currentJob) != 0) continue;
        // The state is JSON text: a share whose path is not UTF-8 is left out
        // (its audit says so and falls back).
        if (!IsUtf8(share.share)) continue;
        compared.push_back({share.share, baseJob + current.substr(currentJob.size()), current});
    }
    return compared;
}

}  // namespace

JobOutcome RunJob(GetSnapClientFn getClient, const JobRequest& request, Output& out,
                  const std::function<bool()>& onDelivered) {
    const auto start = std::chrono::steady_clock::now();
    SetLogContext("client=" + std::to_string(request.clientId) + " subclient=" +
                  std::to_string(request.subclientId) + " job=" + std::to_string(request.jobId));
    SNAP_LOG(0, "Job %lld of client %u subclient %u starts: %s, %zu shares",
             static_cast<long long>(request.jobId), request.clientId, request.subclientId,
             request.prevJobId != 0
                 ? ("incremental against job " + std::to_string(request.prevJobId)).c_str()
                 : "full",
             request.shares.size());
    JobOutcome outcome = RunJobPhases(getClient, request, out, onDelivered);
    if (request.progress) request.progress->Stop();
    SNAP_LOG(0, "Job %lld ends: %s (exit %d)%s", static_cast<long long>(request.jobId),
             OutcomeWord(outcome.status), outcome.status,
             outcome.delivered ? ", the next comparison base" : "");
    const double totalSeconds = SecondsSince(start);
    EmitSummary(request, outcome, totalSeconds, out);
    WriteJobMetrics(request, outcome, totalSeconds, out);
    out.Done(outcome.status, {{"jobId", request.jobId}, {"delivered", outcome.delivered}});
    return outcome;
}

int RunChainedJob(GetSnapClientFn getClient, JobRequest request, const JobStateStore& store,
                  const ArrayJobIds& arrayJobIds, Output& out) {
    if (SharesRefused(request, out)) return FailedBeforeJob(request, out, kExitUsage);
    std::string error;
    ContentState state;
    if (!store.Load(request.clientId, request.subclientId, state, error)) {
        out.Error("job", error);
        return FailedBeforeJob(request, out);
    }
    // A state that was lost or restored from an old copy must not hand out an
    // id whose snapshots exist: the plug-in would take them for this job's own.
    std::map<int64_t, ArrayJob> onArray;
    if (!arrayJobIds(onArray, error)) {
        out.Error("job",
                  InContext(error, "cannot list the content's snapshots to choose the job id"));
        return FailedBeforeJob(request, out);
    }
    std::string blocking;
    if (!ChooseNextJobId(state.lastIssuedJobId, onArray, request.jobId, blocking)) {
        const std::string statePath = store.StatePath(request.clientId, request.subclientId);
        out.Error("job", blocking.empty()
                             ? "no job id left in " + statePath
                             : "no job id left above job " + std::to_string(state.lastIssuedJobId) +
                                   " of " + statePath +
                                   ": the ids above it are taken by snapshots on the array, the "
                                   "highest by [" +
                                   EscapeControl(blocking) + "]");
        return FailedBeforeJob(request, out);
    }
    request.prevJobId = state.baseJobId;
    state.lastIssuedJobId = request.jobId;
    state.lastStartedAt = UtcTimestamp();
    state.lastFinishedAt.clear();
    state.lastStatus = -1;
    state.comparedJobId = 0;
    state.compared.clear();
    if (!store.Save(request.clientId, request.subclientId, state, error)) {
        out.Error("job", error);
        return FailedBeforeJob(request, out);
    }

    // The job becomes the base before the post-backup cleanup deletes the old
    // base's snapshots: a run that dies during the cleanup must leave the next
    // job a base whose snapshots are still there. Were the state not saved, the
    // cleanup would not run either, and the old base would stay usable.
    const JobOutcome outcome = RunJob(getClient, request, out, [&] {
        state.baseJobId = request.jobId;
        state.baseDeliveredAt = UtcTimestamp();
        if (store.Save(request.clientId, request.subclientId, state, error)) return true;
        out.Error("job", error);
        return false;
    });
    // The outcome is for `snapscan status`; the ids above are what matters, so
    // a state that cannot take it now does not change the job's status.
    state.lastFinishedAt = UtcTimestamp();
    state.lastStatus = outcome.status;
    state.comparedJobId = request.jobId;
    state.compared = ComparedShares(request, outcome.summary);
    for (const ShareSummary& share : outcome.summary.shares)
        state.largestChangelist = std::max(state.largestChangelist, share.entries);
    if (!store.Save(request.clientId, request.subclientId, state, error))
        out.Progress("snapscan: warning: " + error);
    return outcome.status;
}

int RunGivenJob(GetSnapClientFn getClient, const JobRequest& request, bool restart,
                const ArrayJobIds& arrayJobIds, Output& out) {
    if (SharesRefused(request, out)) return FailedBeforeJob(request, out, kExitUsage);
    std::map<int64_t, ArrayJob> onArray;
    std::string error;
    if (!arrayJobIds(onArray, error)) {
        out.Error("job",
                  InContext(error, "cannot list the content's snapshots to check the job id"));
        return FailedBeforeJob(request, out);
    }
    if (onArray.count(request.jobId) != 0 && !restart) {
        out.Error("job", "snapshots of job " + std::to_string(request.jobId) + " of client " +
                             std::to_string(request.clientId) + " subclient " +
                             std::to_string(request.subclientId) +
                             " are on the array already; a new job would read them as its own. "
                             "Give a new --job-id, or --restart if this run restarts that job");
        return FailedBeforeJob(request, out);
    }
    return RunJob(getClient, request, out).status;
}

}  // namespace snapscan
