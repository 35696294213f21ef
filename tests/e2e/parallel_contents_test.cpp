// Several contents of one client backed up at the same moment against one
// array: each job holds its own content's lock and state, takes its own job
// ids, delivers its own share's changes and leaves only its own snapshots.

#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace {

using namespace snapscan_e2e;

// Contents run at once; content n uses subclient n and share p<n>.
constexpr int kContents = 4;

// Replaces the mount table of the base fixture, so only the shares p1 to p4 are mounted.
class ParallelContentsTest : public E2eTest {
protected:
    void SetUp() override {
        // The base SetUp creates the directories and sets the environment first; this SetUp then
        // overwrites its mount table.
        E2eTest::SetUp();
        std::string mounts;
        for (int content = 1; content <= kContents; ++content) {
            const std::string share = ShareOf(content);
            fs::create_directories(fs::path(share) / "d1");
            WriteFile(fs::path(share) / "d1" / "f", "first\n");
            mounts += "127.0.0.1:/ifs/p" + std::to_string(content) + " " + share + " nfs rw 0 0\n";
        }
        WriteFile(dir / "mounts", mounts);
    }

    std::string ShareOf(int content) const { return Share("p" + std::to_string(content)); }

    // The job of every content at once (subclient = content); their results in order.
    std::vector<Result> RunAll(const std::string& tag) {
        // Every job is started before any is waited for, so all of them run at the same moment.
        std::vector<pid_t> pids;
        for (int content = 1; content <= kContents; ++content) {
            const std::string name = tag + "-" + std::to_string(content);
            pids.push_back(Spawn(CliArgs(JobArgs(1, content, {ShareOf(content)}, name)),
                                 dir / (name + ".out"), dir / (name + ".err")));
        }
        std::vector<Result> results;
        for (int content = 1; content <= kContents; ++content) {
            const std::string name = tag + "-" + std::to_string(content);
            Result result;
            int status = 0;
            // A failed Spawn gives -1 and is never waited on, so that result keeps status -1.
            const pid_t pid = pids[content - 1];
            if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
                result.status = WEXITSTATUS(status);
            result.out = ReadFile(dir / (name + ".out"));
            result.err = ReadFile(dir / (name + ".err"));
            results.push_back(result);
        }
        return results;
    }

    // With exceptions off, a missing or unreadable state file gives a discarded value, so the
    // comparison fails instead of throwing.
    nlohmann::json State(int content) {
        return nlohmann::json::parse(
            ReadFile(dir / "state" / ("client-1-subclient-" + std::to_string(content) + ".json")),
            nullptr, false);
    }
};

TEST_F(ParallelContentsTest, EachJobKeepsToItsOwnContent) {
    for (const Result& full : RunAll("full")) ASSERT_EQ(full.status, 0) << full.err;

    // A different change in each share, then every content's incremental job at once.
    std::vector<std::string> changed;
    for (int content = 1; content <= kContents; ++content) {
        const fs::path file = fs::path(ShareOf(content)) / "d1" / ("new" + std::to_string(content));
        // Content n writes n 'x' characters, so each new file is different.
        WriteFile(file, std::string(content, 'x'));
        changed.push_back(file.string());
    }
    const std::vector<Result> next = RunAll("next");
    for (int content = 1; content <= kContents; ++content) {
        SCOPED_TRACE("content " + std::to_string(content));
        const Result& job = next[content - 1];
        ASSERT_EQ(job.status, 0) << job.err;
        EXPECT_TRUE(job.Records("fullScan").empty()) << job.out;
        std::set<std::string> files;
        for (const auto& item : job.Records("item")) {
            const std::string path = item["path"];
            if (path.back() != '/') files.insert(path);
        }
        // Directory items end in '/' and are ignored; the only file delivered must be this
        // content's own new file.
        EXPECT_EQ(files, std::set<std::string>{changed[content - 1]});
        const auto jobs = job.Records("job");
        ASSERT_FALSE(jobs.empty()) << job.out;
        const int64_t jobId = jobs[0]["jobId"];
        EXPECT_EQ(State(content)["baseJobId"], jobId);
        // No --skip-cleanup is given, so only this job's one snapshot, of its single share,
        // remains.
        EXPECT_EQ(JobsOf(1, content), std::multiset<int64_t>{jobId});
    }
}

}  // namespace
