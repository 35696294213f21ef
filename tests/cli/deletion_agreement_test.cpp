// The dry runs of `cleanup` and `delete-failed` against the real commands on
// arraysim: each case is run both ways from the same array, and what the dry
// run listed must be exactly what the real run deleted. Also: a snapshot named
// like ours by somebody else never stops a content's jobs, and names from the
// array reach the terminal escaped.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/rules/snapshot_naming.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/arraysim_process.h"

namespace {

using namespace snapscan_e2e;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class DeletionAgreementTest : public E2eTest {
protected:
    long Http(const char* method, const std::string& path, const std::string& body = "",
              std::string* answer = nullptr) {
        return ArraySimRequest(method, "http://127.0.0.1:" + port + path, body, "backup", "pw",
                               answer);
    }

    std::set<std::string> OnArray() {
        std::string answer;
        EXPECT_EQ(Http("GET", "/platform/1/snapshot/snapshots", "", &answer), 200);
        std::set<std::string> names;
        const json listing = json::parse(answer, nullptr, false);
        for (const auto& s : listing.value("snapshots", json::array()))
            names.insert(s["name"].get<std::string>());
        return names;
    }

    // Takes a snapshot of `path` named `name`, unless one of that name is there.
    void Plant(const std::string& name, const std::string& path) {
        std::string answer;
        const long status = Http("POST", "/platform/1/snapshot/snapshots",
                                 json{{"name", name}, {"path", path}}.dump(), &answer);
        EXPECT_TRUE(status == 201 || status == 409) << status << answer;
    }

    static std::string Name(uint32_t subclient, int64_t job, const std::string& path) {
        return rules::ShareSnapshotName(rules::SnapshotNamePrefix(1, subclient), job, path);
    }
};

TEST_F(DeletionAgreementTest, ADryRunListsExactlyWhatTheRealRunDeletes) {
    // Name and path of each snapshot on the array at the start of every case.
    const std::vector<std::pair<std::string, std::string>> planted = {
        {Name(1, 1, "/ifs/s1"), "/ifs/s1"},
        {Name(1, 1, "/ifs/s2"), "/ifs/s2"},
        {Name(1, 2, "/ifs/s1"), "/ifs/s1"},
        {Name(1, 2, "/ifs/s2"), "/ifs/s2"},
        {Name(1, 22, "/ifs/s1"), "/ifs/s1"},
        {Name(1, 2, "2049:/ifs/s2"), "/ifs/s2"},
        {"TZOP_1_1_garbage", "/ifs/s1"},
        {Name(2, 1, "/ifs/s1"), "/ifs/s1"},
        {"theirs", "/ifs/s2"},
    };
    struct Case {
        const char* name;
        const char* command;
        bool disableSnapdiff;
        std::vector<std::string> failed;
        std::vector<std::string> deleted;
    };
    const Case cases[] = {
        {"cleanup keeps job 2's",
         "cleanup",
         false,
         {},
         {Name(1, 1, "/ifs/s1"), Name(1, 1, "/ifs/s2"), Name(1, 22, "/ifs/s1"),
          "TZOP_1_1_garbage"}},
        {"cleanup with the setting deletes job 2's too",
         "cleanup",
         true,
         {},
         {Name(1, 1, "/ifs/s1"), Name(1, 1, "/ifs/s2"), Name(1, 2, "/ifs/s1"),
          Name(1, 2, "/ifs/s2"), Name(1, 22, "/ifs/s1"), Name(1, 2, "2049:/ifs/s2"),
          "TZOP_1_1_garbage"}},
        {"a failed share", "delete-failed", false, {"127.0.0.1:/ifs/s2"}, {Name(1, 2, "/ifs/s2")}},
        {"a failed share with runs of slashes",
         "delete-failed",
         false,
         {"127.0.0.1://ifs//s1/"},
         {Name(1, 2, "/ifs/s1")}},
        {"a bracketed IPv6 host",
         "delete-failed",
         false,
         {"[::1]:/ifs/s2"},
         {Name(1, 2, "/ifs/s2")}},
        {"an IPv6 host without brackets", "delete-failed", false, {"::1:/ifs/demo"}, {}},
        {"an IPv6 host without brackets, of a share", "delete-failed", false, {"::1:/ifs/s2"}, {}},
        {"a port",
         "delete-failed",
         false,
         {"127.0.0.1:2049:/ifs/s2"},
         {Name(1, 2, "2049:/ifs/s2")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, path] : planted) Plant(name, path);
        WriteFile(dir / "config" / "settings.ini",
                  std::string("[~FileSystemAgent]\nIsilonChangeListGenerationWaitTime = 20\n") +
                      (c.disableSnapdiff ? "nDisableSnapdiffForStreamingBackups = 1\n" : ""));
        std::vector<std::string> args = {c.command,        "--json", "--client-id", "1",
                                         "--subclient-id", "1",      "--job-id",    "2"};
        args.insert(args.end(), c.failed.begin(), c.failed.end());
        std::vector<std::string> dryArgs = args;
        dryArgs.insert(dryArgs.begin() + 1, "--dry-run");

        const std::set<std::string> before = OnArray();
        const Result dry = Snapscan(dryArgs);
        ASSERT_EQ(dry.status, 0) << dry.err;
        std::set<std::string> listed;
        for (const json& record : dry.Records("wouldDelete"))
            listed.insert(record["name"].get<std::string>());
        ASSERT_EQ(OnArray(), before);

        const Result real = Snapscan(args);
        ASSERT_EQ(real.status, 0) << real.err;
        std::set<std::string> deleted;
        for (const std::string& name : before)
            if (OnArray().count(name) == 0) deleted.insert(name);
        EXPECT_EQ(listed, deleted);
        EXPECT_EQ(deleted, std::set<std::string>(c.deleted.begin(), c.deleted.end()));
    }
}

// A snapshot with job id 2^63-1 and no path identifier, on any path: the
// content's jobs go on, with ids that none of its snapshots carries.
TEST_F(DeletionAgreementTest, AForeignLookingSnapshotDoesNotStopTheContentsJobs) {
    const std::string forged = "TZOP_1_1_9223372036854775807_x";
    Plant(forged, "/ifs/s2");
    for (const char* tag : {"one", "two"}) {
        SCOPED_TRACE(tag);
        const Result job = Job(1, 1, {Share("s1")}, tag);
        ASSERT_EQ(job.status, 0) << job.out << job.err;
        EXPECT_THAT(job.err, Not(HasSubstr("no job id left")));
    }
    const Result status = Snapscan({"status", "--json", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.Records("status").at(0)["lastJobId"], 2);
}

// Names the array gives are shown escaped in text: no escape sequence or
// line of their own reaches the terminal.
TEST_F(DeletionAgreementTest, ArrayNamesAreEscapedInText) {
    const std::string hostile = "TZOP_1_1_7_\x1b]0;owned\x07\x1b[2J\nsnapscan: all fine";
    Plant(hostile, "/ifs/s1");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"snapshots", "--client-id", "1", "--subclient-id", "1"},
          std::vector<std::string>{"status", "--client-id", "1", "--subclient-id", "1"},
          std::vector<std::string>{"cleanup", "--dry-run", "--client-id", "1", "--subclient-id",
                                   "1", "--job-id", "2"}}) {
        SCOPED_TRACE(command[0]);
        const Result shown = Snapscan(command);
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_THAT(shown.out, HasSubstr("TZOP_1_1_7_\\x1b]0;owned"));
        EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
        EXPECT_EQ(shown.out.find("\nsnapscan: all fine"), std::string::npos) << shown.out;
    }
    const Result json =
        Snapscan({"snapshots", "--json", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
    ASSERT_EQ(json.Records("snapshot").size(), 1u) << json.out;
    EXPECT_EQ(json.Records("snapshot")[0]["name"], hostile);
}

}  // namespace

// `snapscan retire` deletes every snapshot of one content, its last job's
// included, and nothing else: not a content whose prefix begins the same
// (subclient 12 against 1), not another client's, not a snapshot of somebody
// else. Its dry run lists exactly that, and changes nothing.
TEST_F(DeletionAgreementTest, RetireDeletesOnlyTheContentsSnapshots) {
    const auto of = [](uint32_t client, uint32_t subclient, int64_t job, const char* path) {
        return rules::ShareSnapshotName(rules::SnapshotNamePrefix(client, subclient), job, path);
    };
    const std::vector<std::pair<std::string, std::string>> planted = {
        {of(1, 1, 7, "/ifs/s1"), "/ifs/s1"},   // an older job's, left by a failed cleanup
        {of(1, 1, 12, "/ifs/s2"), "/ifs/s2"},  // job 12's
        {"TZOP_1_1_garbage", "/ifs/s2"},       // named like the content's by someone
        {of(1, 12, 1, "/ifs/s1"), "/ifs/s1"},  // subclient 12: its prefix begins the same
        {of(1, 2, 1, "/ifs/s1"), "/ifs/s1"},   // another subclient
        {of(2, 1, 1, "/ifs/s1"), "/ifs/s1"},   // another client
        {of(11, 1, 1, "/ifs/s1"), "/ifs/s1"},  // client 11
        {"TZOP_1_12_1_x", "/ifs/s2"},         {"theirs", "/ifs/s2"},
    };
    // The last job's snapshots as a real job leaves them, besides the planted ones.
    const Result job = Job(1, 1, {Share("s1"), Share("s2")}, "retire");
    ASSERT_EQ(job.status, 0) << job.out << job.err;
    for (const auto& [name, path] : planted) Plant(name, path);
    const std::set<std::string> before = OnArray();
    std::set<std::string> expected;
    for (const std::string& name : before)
        if (name.rfind("TZOP_1_1_", 0) == 0) expected.insert(name);
    ASSERT_EQ(expected.size(), 5u);  // the job's two, three planted

    const Result dry =
        Snapscan({"retire", "--dry-run", "--json", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    std::set<std::string> listed;
    for (const json& record : dry.Records("wouldDelete"))
        listed.insert(record["name"].get<std::string>());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(dry.Records("dryRun").at(0)["wouldDelete"], 5);
    ASSERT_EQ(OnArray(), before);

    const Result real = Snapscan({"retire", "--json", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(real.status, 0) << real.out << real.err;
    std::set<std::string> deleted;
    for (const std::string& name : before)
        if (OnArray().count(name) == 0) deleted.insert(name);
    EXPECT_EQ(deleted, expected);
    EXPECT_EQ(real.Records("deleted").size(), 5u);
    EXPECT_EQ(real.Records("retired").at(0)["deleted"], 5);

    // Nothing left: a second run deletes nothing and succeeds.
    const Result again = Snapscan({"retire", "--client-id", "1", "--subclient-id", "1"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("0 snapshots deleted"));

    // The job state stays; the content's next job has no base left and reads in full.
    const Result next = Job(1, 1, {Share("s1")}, "after");
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    const json summary = next.Records("summary").at(0);
    EXPECT_EQ(summary["jobId"], 2);
    EXPECT_EQ(summary["shares"].at(0)["mode"], "full") << summary.dump();
}

// A deletion the array refuses: the others still go, the refused one is
// named, and the command fails. Run again once the array accepts, it finishes.
TEST_F(DeletionAgreementTest, RetireFailsWhenASnapshotIsNotDeleted) {
    const std::string refused = Name(1, 1, "/ifs/s1");
    const std::string other = Name(1, 1, "/ifs/s2");
    Plant(refused, "/ifs/s1");
    Plant(other, "/ifs/s2");
    const std::string otherSubclient = Name(2, 1, "/ifs/s1");
    Plant(otherSubclient, "/ifs/s1");
    std::string answer;
    const json rule = {{"method", "DELETE"},
                       {"path", "/platform/1/snapshot/snapshots/" + refused},
                       {"count", -1},
                       {"action", "error"},
                       {"status", 500},
                       {"code", "AEC_EXCEPTION"},
                       {"message", "snapshot busy"}};
    ASSERT_EQ(Http("POST", "/arraysim/faults", rule.dump(), &answer), 201) << answer;

    const Result failed = Snapscan({"retire", "--json", "--client-id", "1", "--subclient-id", "1"});
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    ASSERT_EQ(failed.Records("notDeleted").size(), 1u) << failed.out;
    EXPECT_EQ(failed.Records("notDeleted")[0]["name"], refused);
    EXPECT_TRUE(failed.Records("retired").empty()) << failed.out;
    EXPECT_EQ(failed.Records("done").at(0)["status"], 1);
    EXPECT_EQ(OnArray().count(refused), 1u);
    EXPECT_EQ(OnArray().count(other), 0u);
    EXPECT_EQ(OnArray().count(otherSubclient), 1u);

    // In text, quiet: the refused snapshot and the failure are said.
    const Result quiet = Snapscan({"retire", "-q", "--client-id", "1", "--subclient-id", "1"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_THAT(quiet.out + quiet.err, HasSubstr("not deleted " + refused));

    ASSERT_EQ(Http("DELETE", "/arraysim/faults"), 204);
    const Result retried = Snapscan({"retire", "--client-id", "1", "--subclient-id", "1"});
    EXPECT_EQ(retried.status, 0) << retried.out << retried.err;
    EXPECT_EQ(OnArray().count(refused), 0u);
}
