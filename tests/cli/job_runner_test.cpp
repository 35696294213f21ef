// The job sequence of the CLI against a scripted plug-in: the order of the
// calls, what each phase's failure does to the exit status and to the job ids
// recorded for the next job, and the JSON output read back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/ContentMapper.h"
#include "host/FXErrorUtil.h"
#include "tools/snapscan/cleanup_command.h"
#include "tools/snapscan/content_lock.h"
#include "tools/snapscan/delete_failed_command.h"
#include "tools/snapscan/job_runner.h"
#include "tools/snapscan/job_state.h"
#include "tools/snapscan/output.h"
#include "tools/snapscan/snapshot_listing.h"
#include "tools/snapscan/verify_command.h"
#include "tests/support/temp_files.h"

namespace {

using snapscan::JobRequest;
using snapscan::Output;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

FileServerSnapshotCompareItem Item(int32_t kind, std::string path, std::string oldPath = "",
                                   uint64_t inode = 0) {
    FileServerSnapshotCompareItem item;
    item.type = kind;
    item.path = std::move(path);
    item.oldPath = std::move(oldPath);
    item.info.inode = inode;
    item.info.size = inode * 10;
    return item;
}

// What the scripted plug-in does; one per test.
struct Script {
    // Each call is recorded as the client's number, a colon and the call text; a destructor is
    // recorded as "~", so every client's entries end with "<n>:~" once it is freed.
    std::vector<std::string> calls;     // "<client number>:<operation> <arguments>"
    std::set<std::string> failing;      // operations that fail (1627, "<operation> failed")
    std::set<std::string> dropped;      // shares ConfigureSnapshot leaves out
    std::set<std::string> withoutBase;  // shares CompareSnapshots finds no snapshot pair for
    std::map<std::string, std::vector<FileServerSnapshotCompareItem>> items;  // share -> items
    // When set, FakeGetSnapClient returns nullptr instead of a client.
    bool noClient = false;
    // Counts clients constructed, which numbers them 1, 2, … in creation order.
    int made = 0;
    // Clients currently alive; TearDown expects it back at zero, so any client the CLI does not
    // destroy fails the test.
    int alive = 0;
};
// Set in SetUp to the fixture's own Script and cleared in TearDown; FakeClient and
// FakeGetSnapClient dereference it, so they work only while a JobRunnerTest is running.
// Reassigning the fixture's script keeps this pointer valid.
Script* g_script = nullptr;

// Behaves like the real client where the CLI depends on it: the array connection
// opened by Initialize and InitArray and released by VerifySnapScanSupport,
// ConfigureSnapshot and CleanupSnapshotsPostBackup, refusing array work without
// one; items only after a successful comparison.
class FakeClient : public CFileServerSnapClientBase {
public:
    // In a two-phase job, client 1 does the scan and client 2 the cleanup, which is how the
    // expected call lists tell the phases apart.
    FakeClient() : m_number(++g_script->made) { ++g_script->alive; }
    // "~" is recorded before alive drops, so a test can check that a client was freed by looking
    // for "<n>:~" as the last call.
    ~FakeClient() override {
        Record("~");
        --g_script->alive;
    }

    // Records the arguments in a condensed form. The mapper is "yes" for a CContentMapper, "other"
    // for any other mapper type and "none" for null; the map file and results directory show only
    // whether they were given. The job id is kept for the snapshot names that ConfigureSnapshot
    // builds.
    CRwError Initialize(LONGLONG jobId, ULONG clientId, ULONG, ULONG subclientId,
                        const std::string& resultsDir, const std::string&,
                        const std::string& mapFile, LONGLONG prevJobId, LONGLONG, LONGLONG,
                        LONGLONG, const ContentMapperAPIPtr& mapper) override {
        std::ostringstream call;
        call << "Initialize job=" << jobId << " prev=" << prevJobId << " client=" << clientId
             << " subclient=" << subclientId << " mapper="
             << (mapper ? (boost::dynamic_pointer_cast<CContentMapper>(mapper) ? "yes" : "other")
                        : "none")
             << " map=" << (mapFile.empty() ? "none" : "set")
             << " results=" << (resultsDir.empty() ? "none" : "set");
        Record(call.str());
        m_jobId = jobId;
        // A failing Initialize leaves the client unconnected, so any later array call would get
        // NotConnected.
        return Fail("Initialize", [&] { m_connected = true; });
    }
    CRwError InitArray(ULONG) override {
        Record("InitArray");
        return Fail("InitArray", [&] { m_connected = true; });
    }
    // Needs the connection and drops it before the scripted outcome is applied, failure or not;
    // that is why the CLI must call InitArray again between this and ConfigureSnapshot.
    CRwError VerifySnapScanSupport() override {
        Record("VerifySnapScanSupport");
        if (!m_connected) return NotConnected();
        m_connected = false;
        return Fail("VerifySnapScanSupport", [] {});
    }
    // The shares passed in are recorded before any check, so the expected call lists show what the
    // CLI asked for, including shares that are later dropped.
    CRwError ConfigureSnapshot(std::list<std::string>& scanPaths, const std::list<std::string>&,
                               const std::list<std::string>&) override {
        std::string call = "ConfigureSnapshot";
        for (const auto& path : scanPaths) call += " " + path;
        Record(call);
        if (!m_connected) return NotConnected();
        // On success the connection is dropped and the client is marked configured, which
        // CompareSnapshots requires.
        return Fail("ConfigureSnapshot", [&] {
            m_connected = false;
            std::list<std::string> processed;
            for (const auto& path : scanPaths) {
                // A dropped share is left out of the list handed back, which is how the CLI learns
                // that a share was not processed.
                if (g_script->dropped.count(path) != 0) continue;
                processed.push_back(path);
                // Maps "share/" to the share's snapshot read path; for example, /mnt/a in job 8
                // gives /mnt/a/.snapshot/TZOP_1_1_8_x, the readPath the tests expect.
                m_map[path + "/"] = path + "/.snapshot/TZOP_1_1_" + std::to_string(m_jobId) + "_x";
            }
            // Replaces the caller's list in place with only the kept shares, keeping their order.
            scanPaths = processed;
            m_configured = true;
        });
    }
    // This operation and the other Unexpected ones are recorded as "unexpected …", which the
    // failure table checks never occurs.
    CRwError ManageSnapshots() override { return Unexpected("ManageSnapshots"); }
    // Refuses to run before a successful ConfigureSnapshot. A share listed in withoutBase gets
    // error 1627 with a per-share text that differs from the scripted "<operation> failed", so the
    // CLI can tell the two cases apart.
    CRwError CompareSnapshots(std::string share, std::string readPath,
                              std::function<FileServerSnapshotCompareItem()>& next) override {
        Record("CompareSnapshots " + share + " " + readPath);
        if (!m_configured) return Unexpected("CompareSnapshots before ConfigureSnapshot");
        if (g_script->withoutBase.count(share) != 0)
            return FXErrorUtil::ErrorWin32(
                FX_HERE, 1627, "Could not compare snapshots for path [%s]", share.c_str());
        return Fail("CompareSnapshots", [&] {
            m_pending = g_script->items[share];
            // A stream ends with a kind-5 item unless the scripted items already end with kind 6.
            // For example, /mnt/a's three items become four, and a share with no items yields only
            // the kind-5 item, which is why shareDone reports 0 for /mnt/b.
            if (m_pending.empty() || m_pending.back().type != 6) m_pending.push_back(Item(5, ""));
            m_next = 0;
            // Hands items out one per call, in order; at() throws std::out_of_range if the CLI
            // reads past the final item.
            next = [this] { return m_pending.at(m_next++); };
        });
    }
    CRwError CleanupSnapshot(const std::set<std::string>&) override {
        return Unexpected("CleanupSnapshot");
    }
    // Needs no connection, since ConfigureSnapshot has already released it. If the caller passes
    // no mapper, a CContentMapper is created; because the mapper is taken by reference, the caller
    // keeps it together with the path map.
    CRwError UpdateContentMapperPaths(ContentMapperAPIPtr& mapper) override {
        Record("UpdateContentMapperPaths");
        return Fail("UpdateContentMapperPaths", [&] {
            if (!mapper) mapper = boost::make_shared<CContentMapper>();
            mapper->SetPathMap(m_map);
        });
    }
    // Needs the connection that Initialize opens; the cleanup client calls it straight after
    // Initialize, with no InitArray.
    CRwError CleanupSnapshotsPostBackup(bool) override {
        Record("CleanupSnapshotsPostBackup");
        if (!m_connected) return NotConnected();
        return Fail("CleanupSnapshotsPostBackup", [&] { m_connected = false; });
    }
    CRwError RepopulateContentMapperPaths(ContentMapperAPIPtr&) override {
        return Unexpected("RepopulateContentMapperPaths");
    }
    // Records the mount list in the order given; needs no connection.
    CRwError DeleteAutoMountFailedSnapshots(const std::list<std::string>& failed) override {
        std::string call = "DeleteAutoMountFailedSnapshots";
        for (const auto& mount : failed) call += " " + mount;
        Record(call);
        return Fail("DeleteAutoMountFailedSnapshots", [] {});
    }

private:
    void Record(const std::string& call) {
        g_script->calls.push_back(std::to_string(m_number) + ":" + call);
    }
    // When the operation is listed in failing, returns win32 error 1627 with "<operation> failed"
    // and skips onSuccess. State changes such as connecting, configuring or filling the path map
    // therefore happen only on success.
    template <typename OnSuccess>
    CRwError Fail(const std::string& operation, OnSuccess onSuccess) {
        if (g_script->failing.count(operation) != 0)
            return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "%s failed", operation.c_str());
        onSuccess();
        return CRwError::Success();
    }
    // Error 1359, used whenever an array call arrives without a connection.
    static CRwError NotConnected() {
        return FXErrorUtil::ErrorWin32(FX_HERE, 1359, "ManageIsilon not initialized");
    }
    // Error 1359 as well, recorded so that tests can spot the stray call.
    CRwError Unexpected(const std::string& what) {
        Record("unexpected " + what);
        return FXErrorUtil::ErrorWin32(FX_HERE, 1359, "unexpected call");
    }

    // This client's number from Script::made, used as the prefix in Record.
    int m_number;
    LONGLONG m_jobId = 0;
    bool m_connected = false;
    // Set only by a successful ConfigureSnapshot and never cleared.
    bool m_configured = false;
    std::map<std::string, std::string> m_map;
    std::vector<FileServerSnapshotCompareItem> m_pending;
    // Index of the next item in m_pending handed out by the compare callback; reset to 0 by each
    // CompareSnapshots.
    size_t m_next = 0;
};

// The factory handed to the CLI by pointer. It returns nullptr when noClient is set; otherwise it
// allocates a new client, and the alive check in TearDown requires the CLI to destroy it.
extern "C" CFileServerSnapClientBase* FakeGetSnapClient() {
    if (g_script->noClient) return nullptr;
    return new FakeClient();
}

class JobRunnerTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary directory for results, the map file and locks; by default,
    // client 1 subclient 1 with the two shares /mnt/a and /mnt/b.
    void SetUp() override {
        g_script = &script;
        // Must be a writable array because mkdtemp replaces the XXXXXX in place.
        char pattern[] = "/tmp/snapscan-cli-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        request.clientId = 1;
        request.subclientId = 1;
        request.shares = {"/mnt/a", "/mnt/b"};
        request.resultsDir = dir + "/results";
        request.mapFile = dir + "/map";
        ::setenv("SNAPSCAN_LOCK_DIR", (dir + "/locks").c_str(), 1);
    }
    // The alive check comes before g_script is cleared, while the count can still be read.
    void TearDown() override {
        ::unsetenv("SNAPSCAN_LOCK_DIR");
        EXPECT_EQ(script.alive, 0) << "a client was not destroyed";
        g_script = nullptr;
        std::filesystem::remove_all(dir);
    }

    // out and err keep growing across calls unless a test clears them, so the table tests reset
    // both before each case.
    snapscan::JobOutcome Run() {
        Output output(out, err, true);
        return snapscan::RunJob(&FakeGetSnapClient, request, output);
    }

    // A listing that succeeds with no array jobs, so nothing on the array raises the next chained
    // job id.
    static snapscan::ArrayJobIds NoSnapshots() {
        return [](std::map<int64_t, snapscan::ArrayJob>&, std::string&) { return true; };
    }

    // Keeps overwriting last so that only the final line is parsed, which should be the "done"
    // record.
    nlohmann::json LastRecord() const {
        std::istringstream lines(out.str());
        std::string line;
        std::string last;
        while (std::getline(lines, line)) last = line;
        return nlohmann::json::parse(last);
    }

    // The JSON records of one event kind, in output order.
    std::vector<nlohmann::json> Records(const std::string& event) const {
        std::vector<nlohmann::json> records;
        std::istringstream lines(out.str());
        std::string line;
        while (std::getline(lines, line)) {
            nlohmann::json record = nlohmann::json::parse(line);  // every line must be JSON
            // at() throws if a record has no "event" key, so every output line must carry one.
            if (record.at("event") == event) records.push_back(record);
        }
        return records;
    }

    Script script;
    std::string dir;
    JobRequest request;
    std::ostringstream out;
    std::ostringstream err;
};

// With no previous job (prev=0) there is nothing to compare against, so no CompareSnapshots is
// called and each share gets a fullScan record. Cleanup runs on a second client whose Initialize
// gets no map file.
TEST_F(JobRunnerTest, FullJobCallsThePlugInInTheAgentsOrder) {
    const auto outcome = Run();
    EXPECT_EQ(outcome.status, snapscan::kExitOk);
    EXPECT_TRUE(outcome.delivered);
    EXPECT_THAT(
        script.calls,
        ElementsAre(
            "1:Initialize job=0 prev=0 client=1 subclient=1 mapper=none map=set results=set",
            "1:VerifySnapScanSupport", "1:InitArray", "1:ConfigureSnapshot /mnt/a /mnt/b",
            "1:UpdateContentMapperPaths", "1:~",
            "2:Initialize job=0 prev=0 client=1 subclient=1 mapper=none map=none results=set",
            "2:CleanupSnapshotsPostBackup", "2:~"));
    const auto shares = Records("share");
    ASSERT_EQ(shares.size(), 2u);
    // Job id 0 appears in the snapshot name, giving TZOP_1_1_0_x.
    EXPECT_EQ(shares[0]["readPath"], "/mnt/a/.snapshot/TZOP_1_1_0_x");
    EXPECT_EQ(Records("fullScan").size(), 2u);
    // The map file is written only by the CLI, since the fake client never touches it.
    EXPECT_TRUE(std::filesystem::exists(request.mapFile));
    EXPECT_EQ(err.str(), "");
}

TEST_F(JobRunnerTest, IncrementalJobDeliversEveryShareItemsUntilTheEndItem) {
    // Setting a previous job makes the run compare snapshots; the CLI then hands Initialize a
    // CContentMapper, seen as mapper=yes.
    request.jobId = 8;
    request.prevJobId = 7;
    request.autoMount = true;
    request.progressEvery = 2;
    // Kinds 2, 3 and 4 with inodes 11, 12 and 13, so the sizes Item derives are 110, 120 and 130.
    script.items["/mnt/a"] = {Item(2, "/mnt/a/f", "", 11), Item(3, "/mnt/a/d2/", "/mnt/a/d1/", 12),
                              Item(4, "/mnt/a/gone/", "", 13)};
    const auto outcome = Run();
    EXPECT_EQ(outcome.status, snapscan::kExitOk);
    EXPECT_THAT(
        script.calls,
        ElementsAre(
            "1:Initialize job=8 prev=7 client=1 subclient=1 mapper=yes map=set results=set",
            "1:VerifySnapScanSupport", "1:InitArray", "1:ConfigureSnapshot /mnt/a /mnt/b",
            "1:UpdateContentMapperPaths", "1:CompareSnapshots /mnt/a /mnt/a/.snapshot/TZOP_1_1_8_x",
            "1:CompareSnapshots /mnt/b /mnt/b/.snapshot/TZOP_1_1_8_x", "1:~",
            "2:Initialize job=8 prev=7 client=1 subclient=1 mapper=none map=none results=set",
            "2:CleanupSnapshotsPostBackup", "2:~"));
    const auto items = Records("item");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["kindName"], "changed");
    EXPECT_EQ(items[0]["path"], "/mnt/a/f");
    EXPECT_EQ(items[0]["size"], 110);
    // An empty oldPath is left out of the record rather than written as "".
    EXPECT_FALSE(items[0].contains("oldPath"));
    EXPECT_EQ(items[1]["kind"], 3);
    EXPECT_EQ(items[1]["oldPath"], "/mnt/a/d1/");
    EXPECT_EQ(items[2]["kindName"], "removed");
    EXPECT_EQ(items[2]["inode"], 13);
    const auto done = Records("shareDone");
    ASSERT_EQ(done.size(), 2u);
    // The counts leave out the end item: three items for /mnt/a, none for /mnt/b.
    EXPECT_EQ(done[0]["items"], 3);
    EXPECT_EQ(done[1]["items"], 0);
    // With progressEvery 2, /mnt/a's three items give one progress line at 2, and /mnt/b's none
    // give no line.
    EXPECT_EQ(err.str(), "snapscan: /mnt/a: 2 items\n");
}

// Three shares: /mnt/a has no snapshot pair and is read in full, /mnt/b compares normally, and
// /mnt/c is dropped by ConfigureSnapshot.
TEST_F(JobRunnerTest, SharesWithoutComparisonBaseOrNotProcessedAreReported) {
    request.prevJobId = 7;
    request.shares = {"/mnt/a", "/mnt/b", "/mnt/c"};
    script.withoutBase = {"/mnt/a"};
    script.dropped = {"/mnt/c"};
    const auto outcome = Run();
    EXPECT_EQ(outcome.status, snapscan::kExitPartial);
    // /mnt/c handed nothing on: the job must not become the base, and its
    // cleanup would delete the old base's snapshot of /mnt/c.
    EXPECT_FALSE(outcome.delivered);
    const auto full = Records("fullScan");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0]["share"], "/mnt/a");
    const auto skipped = Records("notProcessed");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["share"], "/mnt/c");
    EXPECT_EQ(Records("notBase").size(), 1u);
    // A job that is not delivered runs no cleanup phase, so no second client calls
    // CleanupSnapshotsPostBackup.
    EXPECT_EQ(Records("cleanup").size(), 0u);
    for (const auto& call : script.calls)
        EXPECT_EQ(call.find("CleanupSnapshotsPostBackup"), std::string::npos);
    EXPECT_EQ(LastRecord()["event"], "done");
    EXPECT_EQ(LastRecord()["status"], snapscan::kExitPartial);
    EXPECT_EQ(LastRecord()["delivered"], false);
}

// A share not processed and then a failure: the failure decides the status.
TEST_F(JobRunnerTest, AFailureWinsOverASkippedShare) {
    request.prevJobId = 7;
    script.dropped = {"/mnt/b"};
    script.failing = {"CompareSnapshots"};
    const auto outcome = Run();
    EXPECT_EQ(outcome.status, snapscan::kExitFailed);
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(LastRecord()["event"], "done");
    EXPECT_EQ(LastRecord()["status"], snapscan::kExitFailed);
    // The final record carries the plug-in's error code and text from the failing phase.
    EXPECT_EQ(LastRecord()["code"], 1627);
    EXPECT_EQ(LastRecord()["cause"], "CompareSnapshots failed");
}

// The array failing the snap-scan check costs change detection, not the backup:
// snapshots are taken, every share is read in full, said once, and the job is a
// success that becomes the base.
TEST_F(JobRunnerTest, WithoutSnapScanSupportEveryShareIsReadInFull) {
    // A failed check does not stop the job: InitArray and ConfigureSnapshot still run, but no
    // comparison does.
    request.prevJobId = 3;
    script.failing = {"VerifySnapScanSupport"};
    const auto outcome = Run();
    EXPECT_EQ(outcome.status, snapscan::kExitOk);
    EXPECT_TRUE(outcome.delivered);
    const auto said = Records("snapScanUnavailable");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]["reason"], "VerifySnapScanSupport failed");
    const auto full = Records("fullScan");
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[1]["reason"], "snap scan not available");
    for (const auto& call : script.calls)
        EXPECT_EQ(call.find("CompareSnapshots"), std::string::npos);
    // Unlike a failed job, this one reaches the cleanup phase.
    EXPECT_EQ(Records("cleanup").size(), 1u);
}

TEST_F(JobRunnerTest, AFailureEndsTheJobWithThePlugInsTextAndNoLaterPhase) {
    // lastCall is the last recorded call, or nullptr when no client may have been made; delivered
    // is whether the failure came after the changes were handed on.
    struct Case {
        const char* name;
        std::set<std::string> failing;
        std::vector<FileServerSnapshotCompareItem> items;
        bool noClient;
        bool delivered;
        const char* lastCall;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no client", {}, {}, true, false, nullptr, "the plug-in made no client"},
        {"Initialize", {"Initialize"}, {}, false, false, "1:~", "Initialize failed"},
        {"InitArray", {"InitArray"}, {}, false, false, "1:~", "InitArray failed"},
        {"configure", {"ConfigureSnapshot"}, {}, false, false, "1:~", "ConfigureSnapshot failed"},
        {"mapper",
         {"UpdateContentMapperPaths"},
         {},
         false,
         false,
         "1:~",
         "UpdateContentMapperPaths failed"},
        {"compare", {"CompareSnapshots"}, {}, false, false, "1:~", "CompareSnapshots failed"},
        {"error item", {}, {Item(2, "/mnt/a/f"), Item(6, "")}, false, false, "1:~", "failure item"},
        {"unknown item", {}, {Item(0, "")}, false, false, "1:~", "unexpected item kind 0"},
        {"cleanup",
         {"CleanupSnapshotsPostBackup"},
         {},
         false,
         true,
         "2:~",
         "CleanupSnapshotsPostBackup failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning to the member resets the script while g_script keeps pointing at it.
        script = Script();
        script.failing = c.failing;
        script.noClient = c.noClient;
        script.items["/mnt/a"] = c.items;
        request.prevJobId = 3;
        // Both streams are cleared so that Records and LastRecord see only this case's output.
        out.str("");
        err.str("");
        const auto outcome = Run();
        EXPECT_EQ(outcome.status, snapscan::kExitFailed);
        EXPECT_EQ(outcome.delivered, c.delivered);
        if (c.lastCall == nullptr) {
            EXPECT_TRUE(script.calls.empty());
        } else {
            ASSERT_FALSE(script.calls.empty());
            EXPECT_EQ(script.calls.back(), c.lastCall);
        }
        EXPECT_THAT(err.str(), HasSubstr(c.text));
        EXPECT_EQ(Records("error").size(), 1u);
        // The stream still ends with the job's outcome, and why it failed.
        EXPECT_EQ(Records("done").size(), 1u);
        EXPECT_EQ(LastRecord()["event"], "done");
        EXPECT_EQ(LastRecord()["status"], snapscan::kExitFailed);
        // value() yields an empty string when "cause" is missing, so this checks the key is both
        // present and non-empty.
        EXPECT_FALSE(LastRecord().value("cause", std::string()).empty());
        for (const auto& call : script.calls)
            EXPECT_EQ(call.find("unexpected"), std::string::npos) << call;
    }
}

TEST_F(JobRunnerTest, ChainedJobsCompareAgainstTheLastDeliveredJob) {
    // The state kept under the test's temporary directory carries job ids from one run to the
    // next.
    const snapscan::JobStateStore store(dir + "/state");
    // Each run: what fails, then the ids the job must get.
    struct Run {
        std::set<std::string> failing;
        int64_t jobId;
        int64_t prevJobId;
        int status;
    };
    const std::vector<Run> runs = {
        {{}, 1, 0, snapscan::kExitOk},                        // first job: full
        {{}, 2, 1, snapscan::kExitOk},                        // chained
        {{"CompareSnapshots"}, 3, 2, snapscan::kExitFailed},  // changes not delivered
        {{"Initialize"}, 4, 2, snapscan::kExitFailed},        // its id is used up all the same
        {{"CleanupSnapshotsPostBackup"}, 5, 2, snapscan::kExitFailed},  // delivered: the new base
        {{}, 6, 5, snapscan::kExitOk},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE("job " + std::to_string(run.jobId));
        script = Script();
        script.failing = run.failing;
        // This output is not read back here; only the exit status and the recorded calls are
        // checked.
        Output output(out, err, false);
        EXPECT_EQ(
            snapscan::RunChainedJob(&FakeGetSnapClient, request, store, NoSnapshots(), output),
            run.status);
        ASSERT_FALSE(script.calls.empty());
        // The trailing space after the prev id keeps, for example, prev=1 from also matching
        // prev=10.
        EXPECT_THAT(script.calls.front(),
                    HasSubstr("Initialize job=" + std::to_string(run.jobId) +
                              " prev=" + std::to_string(run.prevJobId) + " "));
    }
    snapscan::ContentState state;
    std::string error;
    // After six runs, both the last issued id and the base are 6.
    ASSERT_TRUE(store.Load(1, 1, state, error)) << error;
    EXPECT_EQ(state.lastIssuedJobId, 6);
    EXPECT_EQ(state.baseJobId, 6);
    // Another subclient of the same client has its own chain.
    ASSERT_TRUE(store.Load(1, 2, state, error)) << error;
    EXPECT_EQ(state.lastIssuedJobId, 0);
}

TEST_F(JobRunnerTest, ADamagedOrLockedStateRunsNoJob) {
    const snapscan::JobStateStore store(dir + "/state");
    std::filesystem::create_directories(dir + "/state");
    // Each state is refused: text that is not JSON, a missing baseJobId, a negative id, a base
    // above the last issued id, and an id stored as a string.
    const std::vector<std::pair<const char*, const char*>> damaged = {
        {"not json", "{"},
        {"missing key", R"({"lastIssuedJobId": 3})"},
        {"negative", R"({"lastIssuedJobId": -1, "baseJobId": 0})"},
        {"base after last", R"({"lastIssuedJobId": 2, "baseJobId": 3})"},
        {"text id", R"({"lastIssuedJobId": "2", "baseJobId": 1})"},
    };
    for (const auto& [name, text] : damaged) {
        SCOPED_TRACE(name);
        // Each case overwrites the state file directly with its text.
        std::ofstream(store.StatePath(1, 1)) << text;
        script = Script();
        err.str("");
        Output output(out, err, false);
        EXPECT_EQ(
            snapscan::RunChainedJob(&FakeGetSnapClient, request, store, NoSnapshots(), output),
            snapscan::kExitFailed);
        // A damaged state stops the run before any client is made.
        EXPECT_TRUE(script.calls.empty());
        EXPECT_THAT(err.str(), HasSubstr("is damaged"));
        std::ifstream kept(store.StatePath(1, 1));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text);  // left as found
    }

    // The state file is removed so that the lock checks below cannot fail on a damaged state.
    std::filesystem::remove(store.StatePath(1, 1));
    snapscan::ContentLock held;
    std::string error;
    // While this lock is held, the same client and subclient are refused, but a different
    // subclient is not.
    ASSERT_TRUE(held.Acquire(1, 1, error)) << error;
    script = Script();
    err.str("");
    Output output(out, err, false);
    bool ran = false;
    // A refused lock returns kExitFailed without running the body; a free lock returns the body's
    // own result, here 0.
    EXPECT_EQ(snapscan::WithContentLock(1, 1, output,
                                        [&] {
                                            ran = true;
                                            return 0;
                                        }),
              snapscan::kExitFailed);
    EXPECT_FALSE(ran);
    EXPECT_THAT(err.str(), HasSubstr("another snapscan run of client 1 subclient 1"));
    EXPECT_EQ(snapscan::WithContentLock(1, 2, output,
                                        [&] {
                                            ran = true;
                                            return 0;
                                        }),
              0);
    EXPECT_TRUE(ran);  // another content is free
}

// The state was lost (or restored from an old copy) while snapshots of later
// jobs are still on the array: the next id is above all of them, or the job
// would take an old snapshot for its own. A listing that fails runs no job.
TEST_F(JobRunnerTest, ChainedJobIdsStayAboveTheJobsOnTheArray) {
    // The store starts empty here, so only the array listing decides the next id.
    const snapscan::JobStateStore store(dir + "/state");
    Output output(out, err, true);
    const snapscan::ArrayJobIds onArray = [](std::map<int64_t, snapscan::ArrayJob>& ids,
                                             std::string&) {
        // The highest job on the array is 9, whatever the map's order, so the next id is 10; with
        // no base in the state, prev is 0.
        ids = {{3, {}}, {9, {}}, {4, {}}};
        return true;
    };
    EXPECT_EQ(snapscan::RunChainedJob(&FakeGetSnapClient, request, store, onArray, output),
              snapscan::kExitOk);
    ASSERT_FALSE(script.calls.empty());
    EXPECT_THAT(script.calls.front(), HasSubstr("Initialize job=10 prev=0 "));

    script = Script();
    // A failed listing runs no job, its error text reaches err, and the state written by the
    // earlier run stays as it was.
    const snapscan::ArrayJobIds failing = [](std::map<int64_t, snapscan::ArrayJob>&,
                                             std::string& error) {
        error = "array unreachable";
        return false;
    };
    err.str("");
    EXPECT_EQ(snapscan::RunChainedJob(&FakeGetSnapClient, request, store, failing, output),
              snapscan::kExitFailed);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_THAT(err.str(), HasSubstr("array unreachable"));
    snapscan::ContentState state;
    std::string error;
    ASSERT_TRUE(store.Load(1, 1, state, error)) << error;
    EXPECT_EQ(state.lastIssuedJobId, 10);
    // Job 10 was delivered, so it is both the last issued id and the base.
    EXPECT_EQ(state.baseJobId, 10);
}

// A given job id whose snapshots exist is refused unless the run says it is a
// restart of that job.
TEST_F(JobRunnerTest, AGivenJobIdWithSnapshotsIsARestartOrRefused) {
    // The array already holds snapshots of job 5.
    const snapscan::ArrayJobIds onArray = [](std::map<int64_t, snapscan::ArrayJob>& ids,
                                             std::string&) {
        ids = {{5, {}}};
        return true;
    };
    Output output(out, err, true);
    request.jobId = 5;
    // The third argument says whether the run is a restart; without it, reusing job 5 is refused
    // before any client is made, and the error points to --restart.
    EXPECT_EQ(snapscan::RunGivenJob(&FakeGetSnapClient, request, false, onArray, output),
              snapscan::kExitFailed);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_THAT(err.str(), HasSubstr("--restart"));
    // As a restart, job 5 runs normally.
    EXPECT_EQ(snapscan::RunGivenJob(&FakeGetSnapClient, request, true, onArray, output),
              snapscan::kExitOk);
    request.jobId = 6;
    // The script is reset so that calls.front() is the first call of job 6.
    script = Script();
    // Job 6 has no snapshots on the array, so no restart is needed.
    EXPECT_EQ(snapscan::RunGivenJob(&FakeGetSnapClient, request, false, onArray, output),
              snapscan::kExitOk);
    EXPECT_THAT(script.calls.front(), HasSubstr("Initialize job=6 "));
}

// Each command makes its own client, numbered 1 to 3, and destroys it; no command calls InitArray.
// Only delete-failed hands Initialize a CContentMapper.
TEST_F(JobRunnerTest, SinglePhaseCommandsCallTheirOperationsOnAFreshClient) {
    Output output(out, err, true);
    EXPECT_EQ(snapscan::RunVerify(&FakeGetSnapClient, 4, 5, output), snapscan::kExitOk);
    EXPECT_EQ(snapscan::RunCleanup(&FakeGetSnapClient, 4, 5, 9, output), snapscan::kExitOk);
    EXPECT_EQ(
        snapscan::RunDeleteFailed(&FakeGetSnapClient, 4, 5, 9, {"h:/ifs/a", "h:/ifs/b"}, output),
        snapscan::kExitOk);
    EXPECT_THAT(
        script.calls,
        ElementsAre(
            "1:Initialize job=0 prev=0 client=4 subclient=5 mapper=none map=none results=none",
            "1:VerifySnapScanSupport", "1:~",
            "2:Initialize job=9 prev=0 client=4 subclient=5 mapper=none map=none results=none",
            "2:CleanupSnapshotsPostBackup", "2:~",
            "3:Initialize job=9 prev=0 client=4 subclient=5 mapper=yes map=none results=none",
            "3:DeleteAutoMountFailedSnapshots h:/ifs/a h:/ifs/b", "3:~"));

    script = Script();
    // A failing delete yields kExitFailed, and the plug-in's text reaches err.
    script.failing = {"DeleteAutoMountFailedSnapshots"};
    err.str("");
    EXPECT_EQ(snapscan::RunDeleteFailed(&FakeGetSnapClient, 4, 5, 9, {"h:/ifs/a"}, output),
              snapscan::kExitFailed);
    EXPECT_THAT(err.str(), HasSubstr("DeleteAutoMountFailedSnapshots failed"));
}

// The names are parsed for client 12, optionally limited to one subclient. A name belongs to the
// client only when the client number matches exactly, the subclient and job parts are numeric and
// in range, and a further part follows after an underscore.
TEST(SnapshotNameTest, OnlyTheClientsOwnNamesParse) {
    struct Case {
        const char* name;
        std::optional<uint32_t> subclient;
        bool own;
        uint32_t subclientId;
        int64_t jobId;
    };
    const Case cases[] = {
        {"TZOP_12_345_789_abcdef", std::nullopt, true, 345, 789},
        {"TZOP_12_345_789_abcdef", 345u, true, 345, 789},
        {"TZOP_12_345_789_abcdef", 346u, false, 0, 0},
        {"TZOP_123_345_789_abcdef", std::nullopt, false, 0, 0},  // another client
        {"TZOP_1_345_789_abcdef", std::nullopt, false, 0, 0},
        {"TZOP_12_x_789_abcdef", std::nullopt, false, 0, 0},
        {"TZOP_12_345__abcdef", std::nullopt, false, 0, 0},
        {"TZOP_12_345_789", std::nullopt, false, 0, 0},         // no identifier part
        {"TZOP_12_4294967296_1_a", std::nullopt, false, 0, 0},  // subclient beyond 32 bits
        {"TZOP_12_1_18446744073709551615_a", std::nullopt, true, 1, -1},  // a negative job id
        {"TZOP_12_1_18446744073709551616_a", std::nullopt, false, 0, 0},
        {"tzop_12_345_789_abcdef", std::nullopt, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapscan::OwnSnapshot snapshot;
        // For names that are not the client's own, the output fields are not checked.
        ASSERT_EQ(snapscan::ParseOwnSnapshotName(c.name, 12, c.subclient, snapshot), c.own);
        if (!c.own) continue;
        EXPECT_EQ(snapshot.subclientId, c.subclientId);
        EXPECT_EQ(snapshot.jobId, c.jobId);
        EXPECT_EQ(snapshot.name, c.name);
    }
}

}  // namespace

namespace {

// With HOME unset the state once went to /tmp/.local/state/snapscan, shared and
// wiped at boot. Root keeps it in /var/lib/snapscan; anyone else in their home
// directory from the password database; the lock lives apart from it.
TEST(JobStateStoreTest, TheDefaultStateDirectoryIsNeverATemporaryOne) {
    // set is stored apart from value so that a variable that was set but empty is restored as set.
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved;
    // All five variables are cleared so that only the built-in defaults decide the directories.
    for (const char* name :
         {"SNAPSCAN_STATE_DIR", "XDG_STATE_HOME", "HOME", "SNAPSCAN_LOCK_DIR", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        saved.push_back({name, value ? value : "", value != nullptr});
        ::unsetenv(name);
    }
    const std::string state = snapscan::JobStateStore::DefaultDirectory();
    const std::string locks = snapscan::ContentLock::DefaultDirectory();
    if (::geteuid() == 0) {
        EXPECT_EQ(state, "/var/lib/snapscan");
        EXPECT_EQ(locks, "/run/lock/snapscan");
    } else {
        // rfind with position 0 matches only at the start, so this checks that the state path does
        // not begin with /tmp.
        EXPECT_EQ(state.rfind("/tmp", 0), std::string::npos) << state;
        EXPECT_THAT(state, ::testing::EndsWith("/.local/state/snapscan"));
    }
    ::setenv("SNAPSCAN_STATE_DIR", "/srv/state", 1);
    EXPECT_EQ(snapscan::JobStateStore::DefaultDirectory(), "/srv/state");
    EXPECT_EQ(snapscan::ContentLock::DefaultDirectory(), locks)
        << "the lock must not follow the state";
    // Each variable is restored to its earlier value, or unset again if it was not set before.
    for (const Saved& s : saved) {
        if (s.set)
            ::setenv(s.name, s.value.c_str(), 1);
        else
            ::unsetenv(s.name);
    }
}

// The lock directory is the only thing that keeps a cleanup from deleting the
// snapshot a job reads. Another user's directory, one others can write, or a
// link (which can be swapped between two runs, so that each locks a file of
// its own) must be refused, never used.
struct LockPlace {
    const char* name;
    const char* plant;  // "own", "missing", "link", "other user", "0777", "0770", "linked file"
    // Text the acquisition error must contain; an empty text means acquisition must succeed.
    const char* refusal;
};

// Every plant except "missing" and "link" uses the real directory itself as the lock directory.
constexpr LockPlace kLockPlaces[] = {
    {"a directory of our own", "own", ""},
    {"no directory yet: made owner-only", "missing", ""},
    {"a link to a directory of our own", "link", "is a symbolic link; refused"},
    {"a directory of another user", "other user", "belongs to user 65534"},
    {"a directory others can write", "0777", "can be written by group or others; refused"},
    {"a directory its group can write", "0770", "can be written by group or others; refused"},
    {"a lock file that is a link", "linked file", "cannot open the lock file"},
};

TEST(ContentLockTest, OnlyADirectoryOfTheUserRunningThatIsNoLinkHoldsLocks) {
    for (const LockPlace& c : kLockPlaces) {
        SCOPED_TRACE(c.name);
        const std::string plant = c.plant;
        // This case is skipped when not running as root, since only root can give the directory to
        // another user.
        if (plant == "other user" && ::geteuid() != 0) continue;  // chown needs root
        snapscan_test::TempDir dir;
        const std::string real = dir.MakeDir("real");
        std::string locks = real;
        if (plant == "missing") locks = dir.Join("made/locks");
        if (plant == "link") {
            locks = dir.Join("link");
            ASSERT_EQ(::symlink(real.c_str(), locks.c_str()), 0);
        }
        // The real directory is made owner-only unless the case plants a group- or world-writable
        // mode, so in the link case the link alone causes the refusal.
        const mode_t mode = plant == "0777" ? 0777 : plant == "0770" ? 0770 : 0700;
        ASSERT_EQ(::chmod(real.c_str(), mode), 0);
        if (plant == "other user") {
            // The refusal text names user 65534, the owner given here.
            ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
        }
        if (plant == "linked file") {
            // The lock file's own name is planted as a symlink to another file, inside an
            // otherwise acceptable directory.
            dir.WriteFile("elsewhere", "");
            ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(),
                                (real + "/client-1-subclient-1.lock").c_str()),
                      0);
        }
        snapscan_test::ScopedEnv env("SNAPSCAN_LOCK_DIR", locks);
        snapscan::ContentLock lock;
        std::string error;
        const bool acquired = lock.Acquire(1, 1, error);
        const std::string refusal = c.refusal;
        if (!refusal.empty()) {
            EXPECT_FALSE(acquired);
            EXPECT_THAT(error, HasSubstr(refusal));
            // The error must fit on one line.
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            struct stat info;
            // In the linked-file case the planted link occupies the lock path, so the check that
            // no lock file was made is skipped.
            if (plant != "linked file") {
                EXPECT_NE(::lstat((real + "/client-1-subclient-1.lock").c_str(), &info), 0)
                    << "a lock file was made in " << real;
            }
            continue;
        }
        ASSERT_TRUE(acquired) << error;
        struct stat info;
        // lstat does not follow links, so this reads the lock directory itself, including one that
        // acquisition just created.
        ASSERT_EQ(::lstat(locks.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(::lstat((locks + "/client-1-subclient-1.lock").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // A second run of the same content is held off by this one.
        snapscan::ContentLock second;
        // A second lock object for the same content is refused while the first is held, even
        // within the same process.
        EXPECT_FALSE(second.Acquire(1, 1, error));
        EXPECT_THAT(error, HasSubstr("holds"));
    }
}

}  // namespace
