// `snapscan audit` against arraysim: two jobs of a share with every kind of
// change between them (added, modified, chmod alone, removed, a renamed
// directory, a new hard link, names that are not UTF-8), then the changelist of
// the pair proved against the two snapshots: a correct one passes, one that an
// array fault cuts an entry from is caught, one with an entry that did not
// change is reported as spurious, and so is what a job delivered.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_harness.h"
#include "tests/doubles/fake_clock.h"
#include "tests/doubles/sleep_recorder.h"
#include "tests/support/arraysim_process.h"
#include "host/ManageIsilon.h"
#include "tools/snapscan/audit_changes.h"
#include "tools/snapscan/snapshot_listing.h"
#include "tools/snapscan/metrics.h"

namespace {

using namespace snapscan_e2e;
using nlohmann::json;
using ::testing::HasSubstr;

// A name with a byte that is not UTF-8 and a newline.
const std::string kOddName = std::string("odd\xff\nname");

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

class AuditTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (HasFatalFailure()) return;
        const fs::path share = Share("s1");
        for (int i = 0; i < 8; ++i) {
            fs::create_directories(share / ("many" + std::to_string(i)));
            WriteFile(share / ("many" + std::to_string(i)) / "file", "x\n");
        }
        WriteFile(share / "chmod-only", "same\n");
        WriteFile(share / "gone", "bye\n");
        WriteFile(share / "linked", "one\n");
        const Result full = Job(1, 1, {Share("s1")}, "full");
        ASSERT_EQ(full.status, 0) << full.err;

        WriteFile(share / "d1" / "f1", "content of s1, longer now\n");
        WriteFile(share / "new", "new\n");
        // A link out of the share, which the walk must never follow.
        fs::create_directory_symlink("/", share / "to-root");
        WriteFile(share / kOddName, "odd\n");
        ASSERT_EQ(::chmod((share / "chmod-only").c_str(), 0640), 0);
        fs::remove(share / "gone");
        fs::rename(share / "d1" / "sub", share / "d1" / "moved");
        ASSERT_EQ(::link((share / "linked").c_str(), (share / "hardlink").c_str()), 0);
        for (int i = 0; i < 8; ++i)
            WriteFile(share / ("many" + std::to_string(i)) / "file",
                      "changed " + std::to_string(i) + "\n");
        // The base's snapshots stay for the audit: no post-backup cleanup yet.
        const Result incremental = Job(1, 1, {Share("s1")}, "incremental", {"--skip-cleanup"});
        ASSERT_EQ(incremental.status, 0) << incremental.err;
        WriteFile(dir / "delivered.jsonl", incremental.out);
    }

    long Http(const char* method, const std::string& path, const std::string& body = "",
              std::string* answer = nullptr) {
        return ArraySimRequest(method, "http://127.0.0.1:" + port + path, body, "backup", "pw",
                               answer);
    }
    void AddFault(const json& rule) {
        std::string answer;
        ASSERT_EQ(Http("POST", "/arraysim/faults", rule.dump(), &answer), 201) << answer;
    }
    void ClearFaults() { EXPECT_EQ(Http("DELETE", "/arraysim/faults"), 204); }

    Result Audit(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"audit",          "--json", "--client-id", "1",
                                         "--subclient-id", "1",      "--share",     Share("s1")};
        args.insert(args.end(), extra.begin(), extra.end());
        return Snapscan(args);
    }

    // The findings of one kind: path -> detail.
    static std::map<std::string, std::string> Findings(const Result& result,
                                                       const std::string& kind) {
        std::map<std::string, std::string> found;
        for (const json& record : result.Records("auditFinding")) {
            if (record["kind"] != kind) continue;
            std::string path = record["path"];
            if (record.contains("pathHex")) {
                path.clear();
                const std::string hex = record["pathHex"];
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
            found[path] = record["detail"];
        }
        return found;
    }

    static json Summary(const Result& result) {
        const auto records = result.Records("audit");
        return records.size() == 1 ? records[0] : json();
    }
};

TEST_F(AuditTest, ACorrectChangelistPassesAndEveryDroppedEntryIsCaught) {
    const Result clean = Audit();
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const json summary = Summary(clean);
    EXPECT_EQ(summary["missed"], 0) << clean.out;
    EXPECT_EQ(summary["spurious"], 0) << clean.out;
    EXPECT_EQ(summary["problems"], 0) << clean.out;
    EXPECT_EQ(summary["sampled"], false);
    EXPECT_EQ(summary["identity"], "renumbered");
    EXPECT_EQ(summary["identitySource"], "auto");
    const Result given = Audit({"--identity", "renumbered"});
    EXPECT_EQ(Summary(given)["identitySource"], "given") << given.out;
    EXPECT_GT(summary["entries"].get<uint64_t>(), 20u);
    EXPECT_LT(summary["entries"].get<uint64_t>(), 100u) << "a link was followed";

    // Each entry the array forgets is a change the audit names as missed.
    struct Case {
        const char* name;
        std::string arrayPath;  // as the array serves it
        std::string missed;     // as the audit reports it
        const char* difference;
    };
    const Case cases[] = {
        // arraysim's snapshots are copies with inodes and ctimes of their own,
        // so neither is compared; a chmod shows in the mode.
        {"modified file", "/ifs/s1/d1/f1", "/d1/f1", "size+mtime"},
        {"added file", "/ifs/s1/new", "/new", "added"},
        {"chmod alone", "/ifs/s1/chmod-only", "/chmod-only", "mode"},
        {"a file given a second name", "/ifs/s1/linked", "/linked", "links"},
        {"removed file", "/ifs/s1/gone", "/gone", "removed"},
        {"name that is not UTF-8", "/ifs/s1/" + kOddName, "/" + kOddName, "added"},
        {"renamed directory", "/ifs/s1/d1/moved", "/d1/moved", "added"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        AddFault({{"method", "GET"},
                  {"path", "/platform/1/snapshot/changelists/"},
                  {"count", -1},
                  {"action", "drop_entry"},
                  {"entry_path_hex", Hex(c.arrayPath)}});
        const Result audit = Audit();
        EXPECT_EQ(audit.status, 1) << audit.out;
        const auto missed = Findings(audit, "missed");
        ASSERT_EQ(missed.count(c.missed), 1u) << audit.out;
        EXPECT_EQ(missed.at(c.missed), c.difference);
        EXPECT_EQ(Findings(audit, "spurious").size(), 0u) << audit.out;
    }
}

TEST_F(AuditTest, AnEntryThatDidNotChangeIsSpuriousAndExitsZeroWithAWarning) {
    AddFault({{"method", "GET"},
              {"path", "/platform/1/snapshot/changelists/"},
              {"count", -1},
              {"action", "add_entry"},
              {"entry_path", "/ifs/s1/top"},
              {"entry_id", "99999999"}});
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "text");
        const Result audit = json ? Audit()
                                  : Snapscan({"audit", "--client-id", "1", "--subclient-id", "1",
                                              "--share", Share("s1")});
        EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
        if (json) {
            const auto spurious = Findings(audit, "spurious");
            ASSERT_EQ(spurious.size(), 1u) << audit.out;
            EXPECT_EQ(spurious.begin()->first, "/top");
            EXPECT_EQ(Summary(audit)["missed"], 0);
        } else {
            EXPECT_THAT(audit.out, HasSubstr("  spurious /top: changed (the same in both "
                                             "snapshots)\n"));
            EXPECT_THAT(audit.out, HasSubstr("0 missed, 1 spurious, 0 not checked"));
            EXPECT_THAT(audit.out, HasSubstr("audit: warning: 1 listed changes"));
        }
    }
}

TEST_F(AuditTest, WhatTheJobDeliveredCoversEveryChange) {
    const Result delivered = Audit({"--changes", (dir / "delivered.jsonl").string()});
    EXPECT_EQ(delivered.status, 0) << delivered.out << delivered.err;
    EXPECT_EQ(Summary(delivered)["source"], "delivered");
    EXPECT_EQ(Summary(delivered)["missed"], 0) << delivered.out;

    // The same file less one item: the audit names that item's path.
    std::string lines;
    std::istringstream in(ReadFile(dir / "delivered.jsonl"));
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"path\":\"/d1/f1\"") == std::string::npos &&
            line.find("/s1/d1/f1\"") == std::string::npos)
            lines += line + "\n";
    WriteFile(dir / "less.jsonl", lines);
    const Result less = Audit({"--changes", (dir / "less.jsonl").string()});
    EXPECT_EQ(less.status, 1) << less.out;
    EXPECT_EQ(Findings(less, "missed").count("/d1/f1"), 1u) << less.out;
}

// A removal listed for an entry that is still there deletes a live entry on a
// mirror: a missed change (exit 1), never a harmless spurious one; in the
// array's changelist and in what a job delivered (a removal, the old side of a
// rename).
TEST_F(AuditTest, AListedRemovalOfWhatIsStillThereIsMissed) {
    // The LIN of a removed entry carries the array's removal bit.
    const std::string removedLin = std::to_string((1ULL << 61) + 99999999);
    const std::string share = Share("s1");
    struct Case {
        const char* name;
        std::string listedLine;  // a delivered item line; "": an array answer with the removal
        std::string missed;
    };
    const Case cases[] = {
        {"the array lists an unchanged file as removed", "", "/top"},
        {"a job delivered an unchanged file as removed",
         json({{"event", "item"},
               {"share", share},
               {"kindName", "removed"},
               {"path", share + "/top"}})
             .dump(),
         "/top"},
        {"a job delivered a directory that is still there as removed",
         json({{"event", "item"},
               {"share", share},
               {"kindName", "removed"},
               {"path", share + "/many0/"}})
             .dump(),
         "/many0"},
        {"a job delivered a rename whose old side did not change",
         json({{"event", "item"},
               {"share", share},
               {"kindName", "renamed"},
               {"path", share + "/chmod-only"},
               {"oldPath", share + "/top"}})
             .dump(),
         "/top"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        std::vector<std::string> extra;
        if (c.listedLine.empty()) {
            AddFault({{"method", "GET"},
                      {"path", "/platform/1/snapshot/changelists/"},
                      {"count", -1},
                      {"action", "add_entry"},
                      {"entry_path", "/ifs/s1/top"},
                      {"entry_id", removedLin}});
        } else {
            WriteFile(dir / "lying.jsonl", ReadFile(dir / "delivered.jsonl") + c.listedLine + "\n");
            extra = {"--changes", (dir / "lying.jsonl").string()};
        }
        const Result audit = Audit(extra);
        EXPECT_EQ(audit.status, 1) << audit.out << audit.err;
        const auto missed = Findings(audit, "missed");
        EXPECT_EQ(missed.count(c.missed), 1u) << audit.out;
        if (missed.count(c.missed) == 1) {
            EXPECT_THAT(missed.at(c.missed), HasSubstr("listed as removed, but it is still there"));
        }
        EXPECT_EQ(Findings(audit, "spurious").count(c.missed), 0u) << audit.out;
        EXPECT_EQ(Summary(audit)["falseRemovals"], 1) << audit.out;
    }
}

// The audit proves the pair the last job compared, which the job state keeps:
// after a failed job whose snapshot stayed, not the newest older snapshot.
TEST_F(AuditTest, TheDefaultPairIsThePairTheLastJobCompared) {
    // Job 3 takes its snapshot and fails in its comparison; job 2 stays the base.
    WriteFile(Share("s1") + "/lost", "a change made before the failed job\n");
    AddFault({{"method", "GET"},
              {"path", "/platform/1/snapshot/changelists/"},
              {"count", -1},
              {"action", "error"},
              {"status", 500},
              {"code", "AEC_EXCEPTION"},
              {"message", "broken"}});
    const Result failed = Job(1, 1, {Share("s1")}, "failed");
    ASSERT_EQ(failed.status, 1) << failed.err;
    const Result nothing = Audit();
    EXPECT_EQ(nothing.status, 1);
    EXPECT_THAT(nothing.err, HasSubstr("job 3 did not compare"));
    // Job 4 compares against job 2; job 3's snapshot survives its retention (the
    // array refuses to delete it), and the array forgets the change.
    ClearFaults();
    AddFault({{"method", "DELETE"},
              {"path", "/platform/1/snapshot/snapshots/TZOP_1_1_3_"},
              {"count", -1},
              {"action", "error"},
              {"status", 500},
              {"code", "AEC_EXCEPTION"},
              {"message", "locked"}});
    AddFault({{"method", "GET"},
              {"path", "/platform/1/snapshot/changelists/"},
              {"count", -1},
              {"action", "drop_entry"},
              {"entry_path", "/ifs/s1/lost"}});
    const Result next = Job(1, 1, {Share("s1")}, "next", {"--skip-cleanup"});
    ASSERT_EQ(next.status, 0) << next.err;
    ASSERT_EQ(JobsOf(1, 1), (std::multiset<int64_t>{2, 3, 4}));

    const Result audit = Audit();
    EXPECT_EQ(audit.status, 1) << audit.out << audit.err;
    EXPECT_EQ(Findings(audit, "missed").count("/lost"), 1u) << audit.out;
    EXPECT_THAT(Summary(audit)["base"].get<std::string>(), HasSubstr("TZOP_1_1_2_"));
    EXPECT_THAT(Summary(audit)["current"].get<std::string>(), HasSubstr("TZOP_1_1_4_"));

    // A state that does not keep the pair (an older snapscan's) falls back, and says so.
    const fs::path stateFile = dir / "state" / "client-1-subclient-1.json";
    json state = json::parse(ReadFile(stateFile));
    ASSERT_TRUE(state.contains("compared")) << state.dump();
    state.erase("compared");
    WriteFile(stateFile, state.dump());
    const Result guessed = Audit();
    ASSERT_EQ(guessed.Records("auditPairGuessed").size(), 1u) << guessed.out << guessed.err;
    EXPECT_THAT(guessed.Records("auditPairGuessed")[0]["reason"].get<std::string>(),
                HasSubstr("does not say which snapshots job 4 compared"));
    EXPECT_THAT(Summary(guessed)["base"].get<std::string>(), HasSubstr("TZOP_1_1_3_"));
}

TEST_F(AuditTest, ASampledAuditSaysSoAndIsRepeatable) {
    const Result first = Audit({"--sample", "50", "--seed", "7"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const json summary = Summary(first);
    EXPECT_EQ(summary["sampled"], true);
    EXPECT_EQ(summary["samplePercent"], 50.0);
    EXPECT_GT(summary["directoriesCompared"].get<uint64_t>(), 0u);
    EXPECT_LT(summary["directoriesCompared"], summary["directories"]);
    EXPECT_EQ(summary["missed"], 0);
    EXPECT_EQ(summary["spurious"], 0) << first.out;
    const Result again = Audit({"--sample", "50", "--seed", "7"});
    EXPECT_EQ(Summary(again)["directoriesCompared"], summary["directoriesCompared"]);
    EXPECT_EQ(Summary(again)["entries"], summary["entries"]);
}

TEST_F(AuditTest, SnapshotsThatCannotBeAuditedFailWithAReason) {
    // The post-backup cleanup deletes the base's snapshot: nothing to compare with.
    const Result cleanup = Snapscan({"cleanup", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(cleanup.status, 0) << cleanup.err;
    const Result audit = Audit();
    EXPECT_EQ(audit.status, 1);
    EXPECT_THAT(audit.err, HasSubstr("--skip-cleanup"));
    const Result unknown = Audit({"--base", "nope", "--current", "nope2"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("no snapshot nope of client 1 subclient 1"));
    const Result badName = Audit({"--base", "../x", "--current", "y"});
    EXPECT_EQ(badName.status, 1);
    EXPECT_THAT(badName.err, HasSubstr("one path component"));
}

TEST_F(AuditTest, TheMetricsFileCarriesWhatTheAuditFound) {
    const std::string file = (dir / "audit.prom").string();
    const snapscan::MetricLabels labels = {
        {"client", "1"}, {"subclient", "1"}, {"share", Share("s1")}};
    struct Case {
        const char* name;
        bool dropEntry;
        bool cleanupFirst;  // the base snapshot gone: no audit at all
        int status;
        double missed;  // < 0: no such sample
    };
    const Case cases[] = {
        {"every change covered", false, false, 0, 0},
        {"a change missed", true, false, 1, 1},
        {"no audit possible", false, true, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFaults();
        if (c.dropEntry)
            AddFault({{"method", "GET"},
                      {"path", "/platform/1/snapshot/changelists/"},
                      {"count", -1},
                      {"action", "drop_entry"},
                      {"entry_path_hex", Hex("/ifs/s1/new")}});
        if (c.cleanupFirst) {
            const Result cleanup = Snapscan({"cleanup", "--client-id", "1", "--subclient-id", "1"});
            ASSERT_EQ(cleanup.status, 0) << cleanup.err;
        }
        const Result audit = Audit({"--metrics-file", file});
        ASSERT_EQ(audit.status, c.status) << audit.out << audit.err;
        const std::string text = ReadFile(file);
        double value = -1;
        ASSERT_TRUE(snapscan::FindSample(text, "snapscan_audit_exit_status", labels, value))
            << text;
        EXPECT_EQ(value, c.status);
        value = -1;
        EXPECT_EQ(snapscan::FindSample(text, "snapscan_audit_missed_changes", labels, value),
                  c.missed >= 0)
            << text;
        if (c.missed >= 0) {
            EXPECT_EQ(value, c.missed);
            // Which comparison ran: arraysim's snapshots are copies, renumbered.
            EXPECT_TRUE(snapscan::FindSample(text, "snapscan_audit_identity_kept", labels, value))
                << text;
            EXPECT_EQ(value, 0);
        }
    }
}

// `audit --wait` is measured on the framework's clock and slept through its
// sleep hook, as the plug-in's waits are: with a clock that moves only by the
// sleeps, a changelist the array never finishes is given up after exactly the
// wait, at once, every poll seen by the hook in place.
class ChangelistWaitTest : public E2eTest {
protected:
    // The changelist job succeeds, but the changelist stays missing for an hour.
    void SetUp() override {
        arrayArgs = {"--changelist-delay-ms", "3600000"};
        E2eTest::SetUp();
    }
};

TEST_F(ChangelistWaitTest, TheWaitRunsOnTheFrameworksClockAndSleep) {
    ManageIsilon client;
    std::string error;
    ASSERT_TRUE(snapscan::ConnectClientArray(1, client, error)) << error;
    int base = 0;
    int current = 0;
    ASSERT_TRUE(client.CreateSnapshot("/ifs/s1", "wait-base", base));
    ASSERT_TRUE(client.CreateSnapshot("/ifs/s1", "wait-current", current));

    snapscan_test::SleepRecorder sleeps;  // sees each sleep the clock below is handed
    snapscan_test::FakeClock clock;
    std::vector<snapscan::ListedChange> changes;
    EXPECT_FALSE(snapscan::FetchChangelist(1, base, current, 10, changes, error));
    EXPECT_THAT(error, HasSubstr("AEC_NOT_FOUND"));
    EXPECT_TRUE(changes.empty());
    const std::vector<snapscan_test::SleepCall> calls = sleeps.Calls();
    EXPECT_EQ(calls.size(), 20u);  // a poll every half second for ten seconds
    for (const snapscan_test::SleepCall& call : calls) EXPECT_EQ(call.milliseconds, 500u);
}

}  // namespace
