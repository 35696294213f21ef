// The metrics file of whole jobs: what a successful job of two shares writes,
// and that a job that fails keeps the last success time.
#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"
#include "tools/snapscan/metrics.h"

namespace {

using ::testing::HasSubstr;
using namespace snapscan_e2e;

// Looks up one sample with exactly these labels through FindSample; when it is missing, the
// non-fatal failure shows the name and the whole file, and -1 comes back so the comparison after
// it fails too.
double Sample(const std::string& text, const std::string& name, snapscan::MetricLabels labels) {
    double value = -1;
    EXPECT_TRUE(snapscan::FindSample(text, name, labels, value)) << name << "\n" << text;
    return value;
}

// Three runs write the same file in turn: a successful incremental job, a job with one share not
// processed, and a job against a stopped array. Each run must leave the last success time where
// the successful job put it.
TEST_F(E2eTest, MetricsFileTellsTheJobsOutcomeAndKeepsTheLastSuccess) {
    // The only file expected in the textfile directory; the loop at the end checks that nothing
    // else is left beside it.
    const std::string prom = (dir / "textfile" / "snapscan-1-1.prom").native();
    fs::create_directories(dir / "textfile");
    const std::vector<std::string> shares = {Share("s1"), Share("s2")};
    const snapscan::MetricLabels content = {{"client", "1"}, {"subclient", "1"}};
    // Labels of one share: client and subclient, then the share path, then any extra labels such
    // as kind or reason.
    const auto share = [&content](const std::string& path, snapscan::MetricLabels more) {
        snapscan::MetricLabels labels = content;
        labels.push_back({"share", path});
        labels.insert(labels.end(), more.begin(), more.end());
        return labels;
    };

    // The first job has no base, so every share is read in full with reason "full job".
    ASSERT_EQ(Job(1, 1, shares, "full", {"--metrics-file", prom}).status, 0);
    std::string text = ReadFile(prom);
    EXPECT_EQ(Sample(text, "snapscan_share_full_read", share(shares[0], {{"reason", "full job"}})),
              1);
    // One file added and one removed in s1 only, so s2 should report no changes.
    WriteFile(fs::path(shares[0]) / "new", "new\n");
    fs::remove(fs::path(shares[0]) / "top");

    const Result job = Job(1, 1, shares, "incremental", {"--metrics-file", prom});
    ASSERT_EQ(job.status, 0) << job.err;
    text = ReadFile(prom);
    struct stat info;
    ASSERT_EQ(::stat(prom.c_str(), &info), 0);
    // Only the permission bits are compared, because st_mode also holds the file type.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(Sample(text, "snapscan_job_exit_status", content), 0);
    // The second job id issued to client 1, subclient 1 in this fresh state directory.
    EXPECT_EQ(Sample(text, "snapscan_job_id", content), 2);
    const double success = Sample(text, "snapscan_last_success_timestamp_seconds", content);
    EXPECT_EQ(success, Sample(text, "snapscan_job_end_timestamp_seconds", content));
    // The changed count is taken from the job's own shareDone record, because directories changed
    // by the add and the remove count as well.
    EXPECT_EQ(Sample(text, "snapscan_share_items", share(shares[0], {{"kind", "changed"}})),
              job.Records("shareDone").at(0)["changed"].get<double>());
    EXPECT_EQ(Sample(text, "snapscan_share_items", share(shares[0], {{"kind", "removed"}})), 1);
    EXPECT_EQ(Sample(text, "snapscan_share_items", share(shares[1], {{"kind", "changed"}})), 0);
    // At least the added and the removed file; the array may list more entries, such as their
    // directories.
    EXPECT_GE(Sample(text, "snapscan_share_changelist_entries", share(shares[0], {})), 2);
    // An empty reason with value 0 means the share was not read in full this time.
    EXPECT_EQ(Sample(text, "snapscan_share_full_read", share(shares[0], {{"reason", ""}})), 0);
    EXPECT_EQ(Sample(text, "snapscan_share_live_read", share(shares[1], {{"reason", ""}})), 0);
    // The post-backup cleanup left the job's own snapshot of each share.
    EXPECT_EQ(Sample(text, "snapscan_own_snapshots", content), 2);
    // The job's total phase gets its own label.
    snapscan::MetricLabels total = content;
    total.push_back({"phase", "total"});
    EXPECT_GT(Sample(text, "snapscan_job_phase_duration_seconds", total), 0);

    // A share not processed, then the array down: the success time stays.
    const Result partial =
        Job(1, 1, {shares[0], Share("nowhere")}, "partial", {"--metrics-file", prom});
    // Exit status 3 means one share of the job was not processed.
    EXPECT_EQ(partial.status, 3) << partial.err;
    text = ReadFile(prom);
    EXPECT_EQ(Sample(text, "snapscan_job_exit_status", content), 3);
    EXPECT_EQ(Sample(text, "snapscan_share_not_processed", share(Share("nowhere"), {})), 1);
    EXPECT_EQ(Sample(text, "snapscan_last_success_timestamp_seconds", content), success);
    // With the array stopped, the job fails before any snapshot work, so no snapshot count is
    // written.
    StopArray();
    const Result down = Job(1, 1, shares, "down", {"--metrics-file", prom});
    EXPECT_EQ(down.status, 1);
    EXPECT_THAT(down.err, HasSubstr("cannot be reached: connection refused"));
    text = ReadFile(prom);
    EXPECT_EQ(Sample(text, "snapscan_job_exit_status", content), 1);
    EXPECT_EQ(Sample(text, "snapscan_last_success_timestamp_seconds", content), success);
    EXPECT_EQ(text.find("snapscan_own_snapshots{"), std::string::npos);
    // Nothing but the file itself in the collector's directory.
    size_t files = 0;
    // Catches any leftover file beside the metrics file in the collector's directory.
    for (const auto& entry : fs::directory_iterator(dir / "textfile")) {
        EXPECT_EQ(entry.path().native(), prom);
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
