// A results directory on a small file system: the job that cannot fit its
// change-event database fails with the directory and the space named, before
// the load when the array's count already tells, during it when the rows turn
// out larger than estimated. Either way the database is gone, the job exits 1
// without an item, and the next job compares against the old base again.
//
// The small file systems are tmpfs mounts in a mount namespace of this test's
// own (root only; skipped otherwise), so nothing of them is seen outside.

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_harness.h"

namespace {

using namespace snapscan_e2e;
using ::testing::HasSubstr;

// Files of long paths: the rows of the load take far more than the estimate
// of short paths, so a file system that passes the check before the load
// fills during it.
constexpr int kFiles = 3000;
constexpr int kDepth = 4;

struct SmallDisk {
    const char* name;
    const char* size;     // of the tmpfs
    const char* message;  // what the failed job says, after "The results directory [<dir>] "
    const char* needed;   // and the space it names
};

constexpr SmallDisk kSmallDisks[] = {
    {"short before the load", "1m", "] has ", "] needs about "},
    {"full during the load", "2m", "] ran out of space: the event database [", " needed about "},
};

class DiskFullTest : public E2eTest {
protected:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "a mount namespace of its own needs root (CAP_SYS_ADMIN): "
                         << std::strerror(errno);
        // Mounts made here must not reach the namespace the test came from.
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << std::strerror(errno);
        E2eTest::SetUp();
    }

    void TearDown() override {
        for (const auto& mount : mounts) ::umount2(mount.c_str(), MNT_DETACH);
        E2eTest::TearDown();
    }

    // A tmpfs of `size` at a new directory; its path, or "" when it cannot be made.
    std::string SmallFileSystem(const std::string& name, const char* size) {
        const fs::path at = dir / name;
        fs::create_directories(at);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            ADD_FAILURE() << "cannot mount a tmpfs at " << at << ": " << std::strerror(errno);
            return "";
        }
        mounts.push_back(at.string());
        return at.string();
    }

    // A job of client 1, subclient 1 over s1 with its results in resultsDir
    // and its map file beside the results, on the large disk.
    Result RunJob(const std::string& resultsDir, const std::string& tag) {
        fs::create_directories(dir / "maps");
        return Snapscan({"job", "--json", "--client-id", "1", "--subclient-id", "1",
                         "--results-dir", resultsDir, "--map-file", (dir / "maps" / tag).string(),
                         "--share", Share("s1")});
    }

    static std::set<std::string> ChangedFiles(const Result& job) {
        std::set<std::string> files;
        for (const auto& item : job.Records("item")) {
            const std::string path = item["path"];
            if (path.back() != '/') files.insert(path);
        }
        return files;
    }

    static bool HoldsDatabase(const std::string& directory) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(directory, ignored))
            if (entry.path().filename().string().rfind("snapdiff_", 0) == 0) return true;
        return false;
    }

    std::vector<std::string> mounts;
};

TEST_F(DiskFullTest, TheJobFailsNamingTheSpaceAndTheNextComparesAgainstTheOldBase) {
    const Result full = RunJob((dir / "results" / "full").string(), "full");
    ASSERT_EQ(full.status, 0) << full.err;

    // The changes: kFiles files at the bottom of a chain of long directory names.
    fs::path deep = fs::path(Share("s1")) / "d1";
    for (int level = 0; level < kDepth; ++level)
        deep /= std::string(200, static_cast<char>('a' + level));
    fs::create_directories(deep);
    std::set<std::string> made;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = deep / ("f" + std::to_string(i));
        WriteFile(file, "x");
        made.insert(file.string());
    }

    for (const SmallDisk& disk : kSmallDisks) {
        SCOPED_TRACE(disk.name);
        const std::string mount = SmallFileSystem(std::string("small-") + disk.size, disk.size);
        ASSERT_FALSE(mount.empty());
        const std::string results = mount + "/results";
        const Result job = RunJob(results, disk.size);
        EXPECT_EQ(job.status, 1) << job.err;
        EXPECT_THAT(job.err, HasSubstr("The results directory [" + results + disk.message));
        EXPECT_THAT(job.err, HasSubstr(disk.needed));
        EXPECT_THAT(job.err, HasSubstr("MiB"));
        EXPECT_TRUE(job.Records("item").empty()) << "items delivered from a partial load";
        const auto summaries = job.Records("summary");
        ASSERT_EQ(summaries.size(), 1u) << job.out;
        EXPECT_EQ(summaries[0]["status"], 1);
        EXPECT_FALSE(HoldsDatabase(results)) << "the database was left on the full disk";
    }

    // The base is still the first job's: every change since then, no full scan.
    const Result next = RunJob((dir / "results" / "next").string(), "next");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.Records("fullScan").empty()) << next.out;
    EXPECT_EQ(ChangedFiles(next), made);

    // The content's largest changelist is kept, and `snapscan check` holds a
    // results directory against it: a warning where it would not fit.
    const nlohmann::json state = nlohmann::json::parse(
        ReadFile(dir / "state" / "client-1-subclient-1.json"), nullptr, false);
    ASSERT_TRUE(state.contains("largestChangelist")) << state.dump();
    EXPECT_GE(state["largestChangelist"].get<uint64_t>(), static_cast<uint64_t>(kFiles));
    struct Where {
        std::string directory;
        bool warned;
    };
    const Where wheres[] = {{mounts.front() + "/results", true},
                            {(dir / "results" / "later").string(), false}};
    for (const Where& where : wheres) {
        SCOPED_TRACE(where.directory);
        const Result check = Snapscan({"check", "--json", "--client-id", "1", "--subclient-id", "1",
                                       "--results-dir", where.directory});
        const auto records = check.Records("check");
        const auto space = std::find_if(records.begin(), records.end(), [](const auto& record) {
            return record["check"] == "results directory";
        });
        ASSERT_NE(space, records.end()) << check.out << check.err;
        EXPECT_EQ((*space)["ok"], true);
        EXPECT_EQ(space->value("warning", false), where.warned) << space->dump();
        EXPECT_THAT(space->value("detail", ""), HasSubstr("needs about"));
    }
}

}  // namespace
