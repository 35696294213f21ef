#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/snapscan/changes_writer.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/progress.h"

namespace snapscan {

// What a job is asked to do and how it went: what the job runner, the job's
// metrics and its command share.
struct JobRequest {
    uint32_t clientId = 0;
    uint32_t subclientId = 0;
    std::vector<std::string> shares;  // scan paths as the job content lists them
    std::string resultsDir;           // the change databases go here
    std::string mapFile;              // the snapshot map file; emptied at the job's start
    bool autoMount = false;           // hand the plug-in a content mapper (auto-mount mode)
    int64_t jobId = 0;
    int64_t prevJobId = 0;                 // 0: a full job
    bool skipCleanup = false;              // leave the post-backup cleanup to `snapscan cleanup`
    uint64_t progressEvery = 0;            // a line on stderr every this many items (0: none)
    bool listChanges = false;              // text mode: a line per item (JSON always has them)
    ProgressReporter* progress = nullptr;  // progress of the phases, when shown
    // The changes for standard tools (see ChangesFormat); none when empty.
    // Written when the job handed its changes on, before it becomes the base;
    // what an earlier job left there is removed at the start.
    std::string changesOut;
    ChangesFormat changesFormat = ChangesFormat::kNul;
    // The Prometheus text file of the job's outcome (job_metrics.h); none when
    // empty.
    std::string metricsFile;
    // Counts the content's own snapshots on the array, for the metrics; false
    // with a reason when it cannot.
    std::function<bool(size_t& count, std::string& error)> countOwnSnapshots;
};

// How one share of a job went.
struct ShareSummary {
    std::string share;
    std::string readPath;
    std::string mode;    // "incremental", "full", "live" or "notProcessed"
    std::string reason;  // why full, live or not processed
    uint64_t changed = 0;
    uint64_t renamed = 0;
    uint64_t removed = 0;
    uint64_t entries = 0;        // changelist entries loaded, as the plug-in logged them
    double waitSeconds = 0;      // waiting for the array's changelist
    double loadSeconds = 0;      // loading it into the change-event database
    double deliverySeconds = 0;  // handing on its items
};

struct JobSummary {
    std::vector<ShareSummary> shares;
    double snapshotSeconds = 0;
    double cleanupSeconds = 0;
    std::string snapScanUnavailable;  // why, when the array failed the snap-scan check
};

struct JobOutcome {
    int status = kExitFailed;
    // Every share of the content was processed and its changes handed on (or the
    // share is read in full): the job can be the next job's comparison base.
    bool delivered = false;
    JobSummary summary;
};

}  // namespace snapscan
