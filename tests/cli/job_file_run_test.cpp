// `snapscan job --job-file` as a process against arraysim: a job file with
// every key runs the job it says (map file, change lists, metrics file, item
// lines, no cleanup), a bare name is looked up in the configuration
// directory, and the options the file has keys for are refused beside it.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace {

using namespace snapscan_e2e;
using ::testing::HasSubstr;

class JobFileRunTest : public E2eTest {
protected:
    // Writes <config>/jobs/<name>.conf, mode 0644, and returns its path.
    std::string WriteJob(const std::string& name, const std::string& text) {
        const fs::path path = dir / "config" / "jobs" / (name + ".conf");
        WriteFile(path, text);
        EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
        return path.string();
    }

    std::string EveryKey(int subclient) {
        fs::create_directories(dir / "changes");
        fs::create_directories(dir / "metrics");
        return "# every key\n"
               "client_id = 1\n"
               "subclient_id = " +
               std::to_string(subclient) +
               "\n"
               "share = " +
               Share("s1") +
               "   # a comment, not part of the path\n"
               "share = \"" +
               Share("s2") +
               "\"  ; quoted\n"
               "results_dir = " +
               (dir / "results" / "every").string() +
               "\n"
               "map_file = " +
               (dir / "results" / "every" / "map").string() +
               "\n"
               "auto_mount = no\n"
               "skip_cleanup = yes\n"
               "list_changes = yes\n"
               "progress_every = 1\n"
               "changes_out = " +
               (dir / "changes" / "every").string() +
               "\n"
               "changes_format = jsonl\n"
               "metrics_file = " +
               (dir / "metrics" / "every.prom").string() + "\n";
    }
};

TEST_F(JobFileRunTest, AJobFileWithEveryKeyRunsThatJob) {
    WriteJob("every", EveryKey(4));
    const Result full = Snapscan({"job", "--job-file", "every"});
    ASSERT_EQ(full.status, 0) << full.out << full.err;
    const std::string map = ReadFile(dir / "results" / "every" / "map");
    EXPECT_THAT(map, HasSubstr("m:" + Share("s1") + "/:"));
    EXPECT_THAT(map, HasSubstr("m:" + Share("s2") + "/:"));
    EXPECT_THAT(ReadFile(dir / "metrics" / "every.prom"),
                HasSubstr("snapscan_job_exit_status{client=\"1\",subclient=\"4\"} 0"));

    WriteFile(ifs / "s1" / "d1" / "f1", "changed\n");
    const Result incremental = Snapscan({"job", "--job-file", "every"});
    ASSERT_EQ(incremental.status, 0) << incremental.out << incremental.err;
    // list_changes: a line per item in text; jsonl change lists; progress_every on stderr.
    EXPECT_THAT(incremental.out, HasSubstr("d1/f1"));
    EXPECT_THAT(ReadFile(dir / "changes" / "every"), HasSubstr("d1/f1"));
    EXPECT_THAT(incremental.err, HasSubstr(": 1 items"));
    // skip_cleanup: both jobs' snapshots are still there.
    EXPECT_EQ(JobsOf(1, 4), (std::multiset<int64_t>{1, 1, 2, 2}));

    // The same file given as a path.
    const Result byPath = Snapscan(
        {"--json", "job", "--job-file", (dir / "config" / "jobs" / "every.conf").string()});
    ASSERT_EQ(byPath.status, 0) << byPath.out << byPath.err;
    EXPECT_EQ(byPath.Records("summary").at(0)["jobId"], 3);
}

TEST_F(JobFileRunTest, OptionsTheFileGivesAreRefusedBesideIt) {
    WriteJob("every", EveryKey(5));
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* said;
    };
    const Case cases[] = {
        {"a share", {"--share", "/elsewhere"}, "--share is given by the job file (key share)"},
        {"the client", {"--client-id", "2"}, "--client-id is given by the job file"},
        {"a flag", {"--skip-cleanup"}, "--skip-cleanup is given by the job file"},
        {"the metrics file", {"--metrics-file", "/tmp/x.prom"}, "--metrics-file is given by"},
        {"the change lists",
         {"--changes-out", "/tmp/c", "--changes-format", "nul"},
         "--changes-out is given by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"job", "--job-file", "every"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result refused = Snapscan(args);
        EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
        EXPECT_THAT(refused.err, HasSubstr(c.said));
    }
    EXPECT_TRUE(Snapshots(1).empty());

    // One run's ids may be given.
    const Result given = Snapscan({"--json", "job", "--job-file", "every", "--job-id", "7"});
    ASSERT_EQ(given.status, 0) << given.out << given.err;
    EXPECT_EQ(given.Records("summary").at(0)["jobId"], 7);

    // Without a job file, what a job needs must be given.
    const Result bare = Snapscan({"job", "--client-id", "1", "--subclient-id", "5"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_THAT(bare.err, HasSubstr("--share is required (or give --job-file)"));

    // A bad job file stops everything before the array is asked.
    WriteJob("typo", "client_id = 1\nsubclient_id = 5\nshares = /a\nresults_dir = /r\n");
    const Result typo = Snapscan({"job", "--job-file", "typo"});
    EXPECT_EQ(typo.status, 2);
    EXPECT_THAT(typo.err, HasSubstr("typo.conf: line 3: key [shares] is not known; did you mean "
                                    "[share]?"));
}

}  // namespace
