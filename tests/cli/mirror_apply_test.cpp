// The mirror's apply in process, on hand-made snapshots: changed files patched
// by exactly their ranges (and copied whole when the ranges cannot describe
// them), the record's gap rule, a failed apply run again, and links planted in
// the mirror never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.h"
#include "tools/snapscan/mirror_apply.h"
#include "tools/snapscan/mirror_verify.h"

namespace {

namespace fs = std::filesystem;
using namespace snapscan;
using snapscan_test::ReadFile;
using snapscan_test::TempDir;

// Byte i is seed + (i*7) % 23, so the pattern repeats every 23 bytes and stays within
// seed..seed+22. Seeds 'a' (97..119) and 'A' (65..87) never share a byte, so every byte a case
// rewrites really differs from the base.
std::string Pattern(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 7) % 23);
    return text;
}

// A copy of a tree with its times and modes, as a snapshot of an unchanged tree has them.
void CopyAll(const std::string& from, const std::string& to) {
    // The child exits with 127 if exec fails. The ASSERTs below end only this helper, not the
    // calling test.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/cp", "cp", "-a", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cp -a " << from << " " << to;
}

// Answers come per lin from scripted tables. A lin in failing fails with an error, a lin with no
// byLin entry is reported as kWhole, and any other lin gets its listed ranges. asked counts the
// calls for each lin.
class FakeRanges : public RangeSource {
public:
    Answer Ranges(uint64_t lin, std::vector<ByteRange>& ranges, std::string& error) override {
        ++asked[lin];
        if (failing.count(lin)) {
            error = "scripted failure";
            return kFailed;
        }
        const auto found = byLin.find(lin);
        if (found == byLin.end()) return kWhole;
        ranges = found->second;
        return kRanges;
    }
    std::map<uint64_t, std::vector<ByteRange>> byLin;
    std::set<uint64_t> failing;
    std::map<uint64_t, int> asked;
};

// One regular file changed between the base and the current snapshot.
struct FileCase {
    const char* name;
    size_t baseSize;
    // The current content: the base's with [at, at + length) rewritten, then cut or grown to size.
    size_t at;
    size_t length;
    size_t size;
    std::vector<ByteRange> ranges;  // what the array says; none with whole = true
    bool whole;                     // the array knows nothing of the file
    uint64_t expectedBytes;         // bytes the apply moves for it
};

// Some worked cases. Append grows 10000 to 12000 and moves the 2000 new bytes even when the array
// lists none (append-ranges-silent). Truncate only cuts and moves 0. Cut-past-a-range rewrites
// [4000, 5000) but then cuts to 3000, so its range lies past the new end and all 3000 bytes move.
// Two-ranges moves 20000 + 30000 = 50000.
const FileCase kFiles[] = {
    {"overwrite-middle", 65536, 4096, 4096, 65536, {{4096, 4096}}, false, 4096},
    {"append", 10000, 0, 0, 12000, {{10000, 2000}}, false, 2000},
    {"append-ranges-silent", 10000, 0, 0, 12000, {}, false, 2000},
    {"truncate", 10000, 0, 0, 5000, {}, false, 0},
    {"cut-past-a-range", 10000, 4000, 1000, 3000, {{4000, 1000}}, false, 3000},
    {"no-ranges-known", 8000, 100, 100, 8000, {}, true, 8000},
    {"unchanged-content", 8000, 0, 0, 8000, {}, false, 0},
    {"two-ranges", 100000, 1000, 50000, 100000, {{1000, 20000}, {21000, 30000}}, false, 50000},
};

class MirrorApplyTest : public ::testing::Test {
protected:
    // The share, the mirror and a directory outside both are made fresh for each test. Snapshots
    // live under share/.snapshot/<name>.
    void SetUp() override {
        share = temp.MakeDir("share");
        mirror = temp.MakeDir("mirror");
        outside = temp.MakeDir("outside");
    }

    std::string Snap(const std::string& name) { return share + "/.snapshot/" + name; }

    void Write(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        snapscan_test::WriteFile(path, content);
    }

    // Every apply is for client 1, subclient 2, with request.jobs set to 2. base is the job the
    // mirror must already hold, 0 on a first fill, and full is passed through as given.
    ApplyStatus Apply(const std::string& snapshot, int64_t job, int64_t base,
                      std::vector<MirrorChange> changes, RangeSource* ranges, ApplyResult& result,
                      std::string& error, bool full = false) {
        ApplyRequest request;
        request.clientId = 1;
        request.subclientId = 2;
        request.share = share;
        request.snapshotName = snapshot;
        request.mirror = mirror;
        request.jobId = job;
        request.baseJobId = base;
        request.changes = std::move(changes);
        request.ranges = ranges;
        request.full = full;
        request.jobs = 2;
        return ApplyToMirror(request, result, error);
    }

    // Verifies the whole mirror against the snapshot. Each finding is reported by kind, path and
    // detail before the test requires zero differences and zero problems.
    void ExpectEqual(const std::string& snapshot) {
        MirrorVerifyRequest request;
        request.share = share;
        request.snapshotName = snapshot;
        request.mirror = mirror;
        MirrorVerifyResult result;
        std::string error;
        ASSERT_TRUE(VerifyMirror(request, result, error)) << error;
        for (const auto& finding : result.findings)
            ADD_FAILURE() << finding.kind << " " << finding.path << ": " << finding.detail;
        EXPECT_EQ(result.differences + result.problems, 0u);
    }

    TempDir temp;
    std::string share;
    std::string mirror;
    std::string outside;
};

TEST_F(MirrorApplyTest, ChangedFilesArePatchedByTheirRangesAlone) {
    FakeRanges ranges;
    std::vector<MirrorChange> changes;
    // Lins start at 101 for the first case, so case k (counting from 0) has lin 101 + k and sits
    // at changes[lin - 101] below.
    uint64_t lin = 100;
    for (const FileCase& c : kFiles) {
        const std::string base = Pattern(c.baseSize, 'a');
        std::string current = base;
        // The rewrite lands first and the cut or 'z' padding follows, so a cut can remove the
        // rewritten part again, as in cut-past-a-range.
        current.replace(c.at, c.length, Pattern(c.length, 'A'));
        current.resize(c.size, 'z');
        Write(Snap("s1") + "/" + c.name, base);
        Write(Snap("s2") + "/" + c.name, current);
        changes.push_back({std::string("/") + c.name, "", ++lin, false});
        // A whole case gets no byLin entry, which FakeRanges answers with kWhole.
        if (!c.whole) ranges.byLin[lin] = c.ranges;
    }
    ApplyResult result;
    std::string error;
    // The first fill takes s1 whole, with no changes and no range source, and leaves the mirror
    // holding job 1.
    ASSERT_EQ(Apply("s1", 1, 0, {}, nullptr, result, error), ApplyStatus::kApplied) << error;
    ExpectEqual("s1");

    // One file at a time, so that each moves what its case says.
    lin = 100;
    // Each step's snapshot is s1 with every case up to and including this one taken from s2. The
    // earlier files therefore already match the mirror, and only this case's change is applied.
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.name);
        ++lin;
        CopyAll(Snap("s1"), Snap("step"));
        for (const FileCase& done : kFiles) {
            // The address comparison relies on kFiles being walked in array order, stopping after
            // the current case.
            if (&done > &c) break;
            fs::remove(Snap("step") + "/" + done.name);
            // The s1 copy is removed first, then cp -a brings in the s2 file with its times and
            // mode.
            CopyAll(Snap("s2") + "/" + done.name, Snap("step") + "/" + done.name);
        }
        const std::string snapshot = "step" + std::to_string(lin);
        // "step" is renamed away so the next step's cp -a can create it afresh, instead of copying
        // s1 into an existing step directory.
        fs::rename(Snap("step"), Snap(snapshot));
        const int64_t job = static_cast<int64_t>(lin);
        // Job numbers follow the lins 101..108, each based on the one before. The first step's
        // base is 1, the job the initial fill applied.
        ASSERT_EQ(Apply(snapshot, job, job - 1 == 100 ? 1 : job - 1, {changes[lin - 101]}, &ranges,
                        result, error),
                  ApplyStatus::kApplied)
            << error;
        // Comparing with expectedBytes checks that only the ranges, the growth, or the whole file
        // moved for this case.
        EXPECT_EQ(result.bytesCopied, c.expectedBytes);
        EXPECT_TRUE(ReadFile(mirror + "/" + c.name) == ReadFile(Snap(snapshot) + "/" + c.name));
        ExpectEqual(snapshot);
    }
}

TEST_F(MirrorApplyTest, ARangeInAHoleKeepsTheFileSparse) {
    // Both snapshots hold a 64 MiB file that is a hole except for "head" at offset 0; s2 also
    // writes "mid" at 32 MiB.
    for (const char* name : {"s1", "s2"}) {
        Write(Snap(name) + "/sparse", "");
        const int fd = ::open((Snap(name) + "/sparse").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        if (std::string(name) == "s2") {
            ASSERT_EQ(::pwrite(fd, "mid", 3, 32 << 20), 3);
        }
        ::close(fd);
    }
    ApplyResult result;
    std::string error;
    ASSERT_EQ(Apply("s1", 1, 0, {}, nullptr, result, error), ApplyStatus::kApplied) << error;
    FakeRanges ranges;
    // The range spans 4096 bytes, but only 3 of them hold data; the rest lies in the hole.
    ranges.byLin[7] = {{32 << 20, 4096}};
    ASSERT_EQ(Apply("s2", 2, 1, {{"/sparse", "", 7, false}}, &ranges, result, error),
              ApplyStatus::kApplied)
        << error;
    EXPECT_EQ(result.patched, 1u);
    // At most the 4096 bytes of the range may count as copied.
    EXPECT_LE(result.bytesCopied, 4096u);
    struct stat info;
    ASSERT_EQ(::stat((mirror + "/sparse").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 64 << 20);
    // st_blocks counts 512-byte units. Under 1 MiB allocated for a 64 MiB size shows that both the
    // first fill and the patch left the holes unwritten.
    EXPECT_LT(info.st_blocks * 512, 1 << 20) << "the hole was filled";
    ExpectEqual("s2");
}

TEST_F(MirrorApplyTest, RenamesMoveInTheMirrorAndSwapsNeedNoCopy) {
    Write(Snap("s1") + "/d/deep/x", Pattern(5000, 'x'));
    Write(Snap("s1") + "/a", Pattern(3000, 'a'));
    Write(Snap("s1") + "/b", Pattern(4000, 'b'));
    ApplyResult result;
    std::string error;
    ASSERT_EQ(Apply("s1", 1, 0, {}, nullptr, result, error), ApplyStatus::kApplied) << error;
    CopyAll(Snap("s1"), Snap("s2"));
    // d becomes e, and a and b trade names through t, so s2 differs from s1 only by renames.
    fs::rename(Snap("s2") + "/d", Snap("s2") + "/e");
    fs::rename(Snap("s2") + "/a", Snap("s2") + "/t");
    fs::rename(Snap("s2") + "/b", Snap("s2") + "/a");
    fs::rename(Snap("s2") + "/t", Snap("s2") + "/b");
    // Each change gives the new path, then the old one. The two swap entries name each other, so
    // both files must move without either being lost, and without copying.
    const std::vector<MirrorChange> changes = {
        {"/e", "/d", 1, false}, {"/a", "/b", 2, false}, {"/b", "/a", 3, false}};
    ASSERT_EQ(Apply("s2", 2, 1, changes, nullptr, result, error), ApplyStatus::kApplied) << error;
    EXPECT_EQ(result.renamed, 3u);
    // Renames alone reproduce s2, so nothing is copied.
    EXPECT_EQ(result.bytesCopied, 0u);
    ExpectEqual("s2");
}

TEST_F(MirrorApplyTest, TheMirrorTakesOnlyChangesAgainstTheJobItHolds) {
    Write(Snap("s1") + "/f", "one");
    // A mirror directory with foreign content and no record is refused unless full is given, and
    // nothing in it is touched.
    Write(mirror + "/stray", "not a mirror yet");
    ApplyResult result;
    std::string error;
    EXPECT_EQ(Apply("s1", 1, 0, {}, nullptr, result, error), ApplyStatus::kRefused);
    EXPECT_NE(error.find("give --full"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(mirror + "/stray"));
    // With full, the stray file is removed and the mirror becomes an exact copy of s1.
    ASSERT_EQ(Apply("s1", 1, 0, {}, nullptr, result, error, true), ApplyStatus::kApplied) << error;
    EXPECT_FALSE(fs::exists(mirror + "/stray"));
    ExpectEqual("s1");

    Write(Snap("s3") + "/f", "three");
    // Base job 2 does not match job 1, which the mirror holds. The apply is refused, the file
    // keeps its old content, and the record still shows job 1 applied.
    EXPECT_EQ(Apply("s3", 3, 2, {{"/f", "", 0, false}}, nullptr, result, error),
              ApplyStatus::kRefused);
    EXPECT_NE(error.find("the mirror holds job 1"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(mirror + "/f"), "one");
    MirrorRecord record;
    ASSERT_TRUE(ReadMirrorRecord(mirror, record, error)) << error;
    EXPECT_TRUE(record.applied);
    EXPECT_EQ(record.job, 1);
}

TEST_F(MirrorApplyTest, AFailedApplyRunAgainFinishesTheMirror) {
    Write(Snap("s1") + "/d/f", Pattern(9000, 'f'));
    Write(Snap("s1") + "/g", Pattern(9000, 'g'));
    ApplyResult result;
    std::string error;
    ASSERT_EQ(Apply("s1", 1, 0, {}, nullptr, result, error), ApplyStatus::kApplied) << error;
    CopyAll(Snap("s1"), Snap("s2"));
    fs::rename(Snap("s2") + "/d", Snap("s2") + "/e");
    Write(Snap("s2") + "/g", Pattern(9000, 'G'));
    // Lin 5 is the rename of d to e and lin 6 the rewritten g; only lin 6 is scripted to fail.
    const std::vector<MirrorChange> changes = {{"/e", "/d", 5, false}, {"/g", "", 6, false}};
    FakeRanges ranges;
    ranges.failing.insert(6);
    // The range source's error text reaches the caller.
    EXPECT_EQ(Apply("s2", 2, 1, changes, &ranges, result, error), ApplyStatus::kFailed);
    EXPECT_NE(error.find("scripted failure"), std::string::npos) << error;
    MirrorRecord record;
    ASSERT_TRUE(ReadMirrorRecord(mirror, record, error)) << error;
    // After the failure, the record shows applied false and placed true.
    EXPECT_FALSE(record.applied);
    EXPECT_TRUE(record.placed);

    ranges.failing.clear();
    // The rerun of the same job now gets a range for g that covers all 9000 bytes.
    ranges.byLin[6] = {{0, 9000}};
    ASSERT_EQ(Apply("s2", 2, 1, changes, &ranges, result, error), ApplyStatus::kApplied) << error;
    // The rename done before the failure is not repeated, since the rerun finds e already in
    // place.
    EXPECT_EQ(result.renamed, 0u) << "the renames were done by the first run";
    ExpectEqual("s2");
    ASSERT_TRUE(ReadMirrorRecord(mirror, record, error)) << error;
    EXPECT_TRUE(record.applied);
    EXPECT_EQ(record.job, 2);
}

TEST_F(MirrorApplyTest, ALinkPlantedInTheMirrorIsNeverFollowed) {
    Write(Snap("s1") + "/d/keep", "k");
    ApplyResult result;
    std::string error;
    ASSERT_EQ(Apply("s1", 1, 0, {}, nullptr, result, error), ApplyStatus::kApplied) << error;
    // Someone swaps the mirror's directory for a link to a place outside it.
    fs::remove_all(mirror + "/d");
    // The mirror's d becomes a link to outside, so any write that followed it would land there.
    fs::create_directory_symlink(outside, mirror + "/d");
    CopyAll(Snap("s1"), Snap("s2"));
    Write(Snap("s2") + "/d/new", "written below d");
    struct Case {
        const char* name;
        std::vector<MirrorChange> changes;
    };
    // One case changes only the file below d; the other also names d itself.
    const Case cases[] = {
        {"the file alone", {{"/d/new", "", 0, false}}},
        {"the directory too", {{"/d", "", 0, false}, {"/d/new", "", 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is not checked; whatever the apply returns, nothing may reach outside through
        // the link.
        Apply("s2", 2, 1, c.changes, nullptr, result, error);
        EXPECT_TRUE(fs::is_empty(outside)) << "a write went through the link";
    }
    // After both runs, d in the mirror is no longer a link.
    EXPECT_FALSE(fs::is_symlink(mirror + "/d"));
}

}  // namespace
