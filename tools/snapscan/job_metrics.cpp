/*
 * Turns one job's request and outcome into Prometheus gauges, each labelled with the content's
 * client and subclient, and writes them to the request's metrics file. WriteJobMetrics is the
 * entry point: it returns at once when no file is named, gathers the own-snapshot count through
 * the request's callback and the last success time from the file already there, and hands
 * everything to AddJobMetrics, which fills a MetricsFile that is then written. Because the success
 * time is read back from the previous file, it survives runs that fail.
 */
#include "tools/snapscan/job_metrics.h"

#include <ctime>

namespace snapscan {

namespace {

using Type = MetricsFile::Type;

// A previous file larger than this is not ours: its success time is not read.
constexpr size_t kMaxPreviousFile = 16 << 20;

// No time is returned when the file cannot be read, is over 16 MiB, has no sample for this client
// and subclient, or holds a value not above zero. A NaN also fails !(value > 0).
std::optional<double> PreviousSuccess(const std::string& path, const MetricLabels& content) {
    std::string text;
    std::string error;
    if (!ReadPreviousFile(path, kMaxPreviousFile, text, error)) return std::nullopt;
    double value = 0;
    if (!FindSample(text, "snapscan_last_success_timestamp_seconds", content, value) ||
        !(value > 0))
        return std::nullopt;
    return value;
}

double Now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are cut to whole milliseconds before the division. For example, tv_nsec
    // 123456789 gives 123, then 0.123 s.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000000) / 1000.0;
}

}  // namespace

void AddJobMetrics(const JobRequest& request, const JobOutcome& outcome, double totalSeconds,
                   double now, std::optional<double> lastSuccess,
                   std::optional<size_t> ownSnapshots, MetricsFile& metrics) {
    const MetricLabels content = {{"client", std::to_string(request.clientId)},
                                  {"subclient", std::to_string(request.subclientId)}};
    const auto with = [&content](MetricLabels more) {
        MetricLabels labels = content;
        labels.insert(labels.end(), more.begin(), more.end());
        return labels;
    };
    metrics.Add("snapscan_job_exit_status", Type::kGauge,
                "Exit status of the content's last job: 0 success, 1 failed, 3 a share not "
                "processed or read live.",
                content, outcome.status);
    metrics.Add("snapscan_job_id", Type::kGauge, "Id of the content's last job.", content,
                static_cast<double>(request.jobId));
    metrics.Add("snapscan_job_end_timestamp_seconds", Type::kGauge,
                "When the content's last job ended, seconds since the epoch.", content, now);
    // An exit-0 job replaces the carried time with its own end time. Otherwise the previous file's
    // time is kept. With neither, the family is left out rather than written as zero.
    if (outcome.status == kExitOk) lastSuccess = now;
    if (lastSuccess)
        metrics.Add("snapscan_last_success_timestamp_seconds", Type::kGauge,
                    "When the content's last successful job (exit 0) ended, seconds since the "
                    "epoch.",
                    content, *lastSuccess);

    const JobSummary& summary = outcome.summary;
    // Wait, load and delivery are kept per share, so they are summed over the shares. Snapshot and
    // cleanup time are already job-wide. With no shares, the three sums stay 0.
    double wait = 0, load = 0, delivery = 0;
    for (const ShareSummary& share : summary.shares) {
        wait += share.waitSeconds;
        load += share.loadSeconds;
        delivery += share.deliverySeconds;
    }
    const std::pair<const char*, double> phases[] = {{"snapshot", summary.snapshotSeconds},
                                                     {"wait", wait},
                                                     {"load", load},
                                                     {"delivery", delivery},
                                                     {"cleanup", summary.cleanupSeconds},
                                                     {"total", totalSeconds}};
    for (const auto& [phase, seconds] : phases)
        metrics.Add("snapscan_job_phase_duration_seconds", Type::kGauge,
                    "Time the content's last job spent in each phase (wait: for the array's "
                    "changelist; load: into the change database; delivery: handing on items).",
                    with({{"phase", phase}}), seconds);

    for (const ShareSummary& share : summary.shares) {
        metrics.Add("snapscan_share_changelist_entries", Type::kGauge,
                    "Changelist entries the last job loaded for the share.",
                    with({{"share", share.share}}), static_cast<double>(share.entries));
        const std::pair<const char*, uint64_t> kinds[] = {
            {"changed", share.changed}, {"renamed", share.renamed}, {"removed", share.removed}};
        for (const auto& [kind, count] : kinds)
            metrics.Add("snapscan_share_items", Type::kGauge,
                        "Items the last job handed on for the share, by kind.",
                        with({{"share", share.share}, {"kind", kind}}), static_cast<double>(count));
        // Every share gets one full-read sample and one live-read sample. The reason label is
        // filled only on the sample whose mode matches and is "" on the other.
        const bool full = share.mode == "full";
        metrics.Add("snapscan_share_full_read", Type::kGauge,
                    "1 when the last job read the share in full (no comparison base, a full "
                    "job, or snap scan not available), with the reason.",
                    with({{"share", share.share}, {"reason", full ? share.reason : ""}}),
                    full ? 1 : 0);
        const bool live = share.mode == "live";
        metrics.Add("snapscan_share_live_read", Type::kGauge,
                    "1 when the last job read the share from the live file system, not a "
                    "snapshot, with the reason.",
                    with({{"share", share.share}, {"reason", live ? share.reason : ""}}),
                    live ? 1 : 0);
        metrics.Add("snapscan_share_not_processed", Type::kGauge,
                    "1 when the last job did not process the share.",
                    with({{"share", share.share}}), share.mode == "notProcessed" ? 1 : 0);
    }
    if (ownSnapshots)
        metrics.Add("snapscan_own_snapshots", Type::kGauge,
                    "Snapshots of the content on the array after its last job.", content,
                    static_cast<double>(*ownSnapshots));
}

void WriteJobMetrics(const JobRequest& request, const JobOutcome& outcome, double totalSeconds,
                     Output& out) {
    if (request.metricsFile.empty()) return;
    const MetricLabels content = {{"client", std::to_string(request.clientId)},
                                  {"subclient", std::to_string(request.subclientId)}};
    std::optional<size_t> own;
    std::string error;
    size_t count = 0;
    // An empty callback means the count is not taken and the own-snapshot family is omitted. A
    // failing callback only warns and leaves the family out as well.
    if (request.countOwnSnapshots) {
        if (request.countOwnSnapshots(count, error))
            own = count;
        else
            out.Progress("snapscan: warning: metrics without the snapshot count: " + error);
    }
    MetricsFile metrics;
    // The end time is the wall clock, taken here. totalSeconds comes from the caller's steady
    // clock, so the two are not derived from each other.
    AddJobMetrics(request, outcome, totalSeconds, Now(),
                  PreviousSuccess(request.metricsFile, content), own, metrics);
    // A failed write becomes a metricsNotWritten problem event and a warning. Nothing is returned,
    // so the job's exit status stays as it was.
    if (metrics.Write(request.metricsFile, error)) return;
    out.Problem({{"event", "metricsNotWritten"}, {"file", request.metricsFile}, {"reason", error}},
                "snapscan: warning: metrics not written: " + error);
}

}  // namespace snapscan
