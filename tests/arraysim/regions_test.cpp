// Changed byte ranges: the block comparison of two snapshot copies, and the endpoints that serve
// them for a changelist built with create_diffs.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/arraysim/sim_harness.h"
#include "tools/arraysim/diff_regions.h"

namespace arraysim_test {
namespace {

namespace fs = std::filesystem;
using arraysim::FileRegion;
using arraysim::kRegionTruncated;
using arraysim::kRegionWritten;

// A FileRegion reduced to the three compared fields, so whole result lists compare with one
// EXPECT_EQ.
struct Range {
    uint64_t offset, length;
    uint32_t type;
};

std::vector<Range> Ranges(const std::vector<FileRegion>& regions) {
    std::vector<Range> out;
    for (const FileRegion& r : regions) out.push_back({r.offset, r.length, r.type});
    return out;
}

// Equality and printing let gtest compare vectors of Range and show both sides on a mismatch.
bool operator==(const Range& a, const Range& b) {
    return a.offset == b.offset && a.length == b.length && a.type == b.type;
}

std::ostream& operator<<(std::ostream& out, const Range& r) {
    return out << "[" << r.offset << "+" << r.length << " type " << r.type << "]";
}

// The entries of an entries page (a copy: a loop over a part of a temporary would dangle).
json Entries(const Reply& r) {
    json j = r.Json();
    return j.is_object() && j.contains("entries") ? j["entries"] : json::array();
}

std::string Text(size_t size, char fill) { return std::string(size, fill); }

// Overwrites part.size() bytes starting at at; when the part fits, the text keeps its length, so a
// case changes bytes without moving the end.
std::string With(std::string text, size_t at, const std::string& part) {
    return text.replace(at, part.size(), part);
}

TEST(RegionCompare, BlocksTailAndTruncation) {
    struct Case {
        const char* name;
        bool olderExists;
        std::string older, newer;
        std::vector<Range> expected;
    };
    const std::string base = Text(40, 'a');  // five blocks of 8
    // With blocks of 8, a change marks its whole block: byte 20 lies in 16..23, giving 16+8, and
    // bytes 15 and 16 straddle two blocks, giving 8+16. Bytes past the older end form a written
    // range ending at the newer end. A shorter newer copy adds a truncated range from the new end
    // to the old one, 13+27 for 40 cut to 13. A partial last block gives its real length, 16+5 for
    // 21 bytes.
    const Case kCases[] = {
        {"same bytes", true, base, base, {}},
        {"one byte in the middle block",
         true,
         base,
         With(base, 20, "x"),
         {{16, 8, kRegionWritten}}},
        {"first and last byte: two ranges",
         true,
         base,
         With(With(base, 0, "x"), 39, "y"),
         {{0, 8, kRegionWritten}, {32, 8, kRegionWritten}}},
        {"bytes across a block boundary: the two blocks as one range",
         true,
         base,
         With(base, 15, "xy"),
         {{8, 16, kRegionWritten}}},
        {"appended tail", true, base, base + "tail", {{40, 4, kRegionWritten}}},
        {"changed last block and appended tail: one range",
         true,
         base,
         With(base, 39, "z") + "tail",
         {{32, 12, kRegionWritten}}},
        {"truncated", true, base, base.substr(0, 13), {{13, 27, kRegionTruncated}}},
        {"truncated to nothing", true, base, "", {{0, 40, kRegionTruncated}}},
        {"truncated with a change before the cut",
         true,
         base,
         With(base.substr(0, 13), 2, "q"),
         {{0, 8, kRegionWritten}, {13, 27, kRegionTruncated}}},
        {"a partial last block that differs",
         true,
         base.substr(0, 21),
         With(base, 20, "k").substr(0, 21),
         {{16, 5, kRegionWritten}}},
        {"new file: all of it", false, "", "hello", {{0, 5, kRegionWritten}}},
        {"new empty file: nothing", false, "", "", {}},
    };
    // One directory serves every case; both paths are rewritten each time.
    TempDir dir;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string older = dir.Path() + "/older", newer = dir.Path() + "/newer";
        // Removing older first keeps an earlier case's copy from lingering when a case has none.
        fs::remove(older);
        if (c.olderExists) WriteFile(older, c.older);
        WriteFile(newer, c.newer);
        std::vector<FileRegion> got;
        std::string error;
        // An empty older path means the file has no older copy: all of the newer bytes come back
        // as written, and none if the newer copy is empty. Blocks are 8 bytes.
        ASSERT_TRUE(arraysim::CompareFiles(c.olderExists ? older : "", newer, 8, got, error))
            << error;
        EXPECT_EQ(Ranges(got), c.expected);
    }
}

TEST(RegionCompare, SparseHoleEqualToZerosAndUnreadableCopies) {
    TempDir dir;
    const std::string zeros = dir.Path() + "/zeros", sparse = dir.Path() + "/sparse";
    // 3 << 20 is 3 MiB of zeros written out in full.
    WriteFile(zeros, std::string(3 << 20, '\0'));
    int fd = open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes a 3 MiB file that is one hole, which reads back as zeros, so only the block
    // holding the written byte should differ.
    ASSERT_EQ(ftruncate(fd, 3 << 20), 0);
    ASSERT_EQ(pwrite(fd, "x", 1, (2 << 20) + 5), 1);  // one byte in the third MiB
    close(fd);
    std::vector<FileRegion> got;
    std::string error;
    ASSERT_TRUE(arraysim::CompareFiles(zeros, sparse, 8192, got, error)) << error;
    // (2 << 20) + 5 falls in the 8192-byte block that starts at 2 << 20.
    EXPECT_EQ(Ranges(got), (std::vector<Range>{{2 << 20, 8192, kRegionWritten}}));

    // A missing newer copy fails with its path in the error; a missing older copy fails too,
    // unlike an empty older path.
    EXPECT_FALSE(arraysim::CompareFiles(zeros, dir.Path() + "/missing", 8192, got, error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    EXPECT_FALSE(arraysim::CompareFiles(dir.Path() + "/gone", zeros, 8192, got, error));
}

// A share with files changed between two snapshots and a changelist job for them.
class RegionServer : public ::testing::Test {
protected:
    // The release and an 8-byte block are fixed for the fixture, so range offsets in the tests
    // stay small numbers.
    static arraysim::SimOptions Options() {
        arraysim::SimOptions o;
        o.release = "v8.2.2.0";
        o.diffBlockBytes = 8;
        return o;
    }

    // Files are written and s1 taken, then the files change and s2 is taken; the ranges compare
    // those two snapshots.
    void SetUp() override {
        const std::string d = h.Root() + "/data/share";
        fs::create_directories(d);
        WriteFile(d + "/big", Text(64, 'a'));
        WriteFile(d + "/shrinks", Text(30, 'b'));
        WriteFile(d + "/same", "same");
        older = h.Snap("s1", "/ifs/data/share");
        // Every other block of big changes: four ranges.
        std::string big = Text(64, 'a');
        // X at 0, 16, 32 and 48 marks blocks 0, 2, 4 and 6 of eight; none touch, so they stay four
        // ranges of 8.
        for (size_t at = 0; at < 64; at += 16) big[at] = 'X';
        WriteFile(d + "/big", big);
        // 30 bytes cut to 10 gives one truncated range 10+20; added has no older copy, and same
        // only changes mode.
        WriteFile(d + "/shrinks", Text(10, 'b'));
        WriteFile(d + "/added", "new!");
        chmod((d + "/same").c_str(), 0600);
        newer = h.Snap("s2", "/ifs/data/share");
        // File numbers are read from the live share after s2 is taken.
        bigLin = Inode(d + "/big");
        shrinksLin = Inode(d + "/shrinks");
        addedLin = Inode(d + "/added");
        sameLin = Inode(d + "/same");
        pair = std::to_string(older) + "_" + std::to_string(newer);
    }

    static uint64_t Inode(const std::string& path) {
        struct stat st;
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return st.st_ino;
    }

    Reply StartJob(const json& extra) {
        json params = {{"older_snapid", older}, {"newer_snapid", newer}};
        // extra's keys are merged over the two snapshot ids; StartJob({}) passes a null json,
        // which adds nothing.
        if (extra.is_object()) params.update(extra);
        return h.Call(
            "POST", "/platform/3/job/jobs",
            json{{"type", "ChangelistCreate"}, {"changelistcreate_params", params}}.dump());
    }

    // Version 10 unless told otherwise; query is appended as given, leading ? included.
    Reply Regions(uint64_t lin, const std::string& query = "", int version = 10) {
        return h.Call("GET", "/platform/" + std::to_string(version) + "/snapshot/changelists/" +
                                 pair + "/diff-regions/" + std::to_string(lin) + query);
    }

    // Every range of the file, page by page, as [offset, length, type] triples.
    json AllRegions(uint64_t lin, int limit) {
        json all = json::array();
        // limit goes only on the first request; later pages are asked for by resume token alone.
        Reply r = Regions(lin, "?limit=" + std::to_string(limit));
        // At most 100 pages, so a server that keeps returning a token fails the test instead of
        // looping forever.
        for (int pages = 0; pages < 100; ++pages) {
            EXPECT_EQ(r.status, 200) << r.body;
            json j = r.Json();
            // Each page must name the requested file.
            EXPECT_EQ(j.value("lin", uint64_t(0)), lin);
            for (const json& region : j["diff_regions"])
                all.push_back(
                    {region["start_offset"], region["byte_count"], region["region_type"]});
            // A null resume marks the last page.
            if (j["resume"].is_null()) return all;
            r = Regions(lin, "?resume=" + j["resume"].get<std::string>());
        }
        ADD_FAILURE() << "pages never end";
        return all;
    }

    SimHarness h{Options()};
    int64_t older = 0, newer = 0;
    uint64_t bigLin = 0, shrinksLin = 0, addedLin = 0, sameLin = 0;
    std::string pair;
};

TEST_F(RegionServer, PerFileRangesPageByPage) {
    ASSERT_EQ(StartJob({{"create_diffs", true}}).status, 201);
    // Offsets and lengths follow from the 8-byte blocks changed in SetUp; type 0 marks written
    // bytes.
    const json bigRanges = json::array({{0, 8, 0}, {16, 8, 0}, {32, 8, 0}, {48, 8, 0}});
    EXPECT_EQ(AllRegions(bigLin, 1000), bigRanges);
    EXPECT_EQ(AllRegions(bigLin, 3), bigRanges);  // a page of 3, then one of 1
    EXPECT_EQ(AllRegions(bigLin, 1), bigRanges);
    // Type 1 here marks the truncated range.
    EXPECT_EQ(AllRegions(shrinksLin, 10), json::array({{10, 20, 1}}));
    EXPECT_EQ(AllRegions(addedLin, 10), json::array({{0, 4, 0}}));
    EXPECT_EQ(AllRegions(sameLin, 10), json::array());  // its mode changed, not its bytes

    // A token is bound to its file.
    const std::string token = Regions(bigLin, "?limit=1").Json()["resume"];
    // A token taken from big's first page is refused for another file with 400.
    EXPECT_EQ(Regions(shrinksLin, "?resume=" + token).status, 400);
    // Not a regular file of the newer snapshot, an unknown file, an older API version.
    EXPECT_EQ(Regions(Inode(h.Root() + "/data/share")).status, 404);
    EXPECT_EQ(Regions(1234567890123ULL).status, 404);
    // Version 9 gets a 404 whose body is not a JSON object, as the following check confirms.
    EXPECT_EQ(Regions(bigLin, "", 9).status, 404);
    EXPECT_EQ(Regions(bigLin, "", 9).Json().is_object(), false) << "the web server's page";
    // Job 1's stored parameters echo create_diffs back as true.
    EXPECT_EQ(h.Call("GET", "/platform/3/job/jobs/1")
                  .Json()["jobs"][0]["changelistcreate_params"]["create_diffs"],
              true);
}

// The array's job computes the ranges while it builds the changelist: they
// outlive the base snapshot, which a post-backup cleanup deletes before a
// mirror asks for them.
TEST_F(RegionServer, RangesOutliveTheBaseSnapshot) {
    ASSERT_EQ(StartJob({{"create_diffs", true}}).status, 201);
    // s1 is the older snapshot of the pair; its deletion succeeds with 204 and the ranges are
    // still served afterwards.
    ASSERT_EQ(h.Call("DELETE", "/platform/1/snapshot/snapshots/s1").status, 204);
    EXPECT_EQ(AllRegions(bigLin, 1000),
              json::array({{0, 8, 0}, {16, 8, 0}, {32, 8, 0}, {48, 8, 0}}));
    EXPECT_EQ(AllRegions(shrinksLin, 10), json::array({{10, 20, 1}}));
}

TEST_F(RegionServer, EntriesCarryRangesAndCutLongLists) {
    ASSERT_EQ(StartJob({{"create_diffs", true}}).status, 201);
    struct Case {
        const char* name;
        uint32_t max;
        uint64_t bigCount;  // num_diff_regions of big
        size_t bigListed;   // ranges listed with it
    };
    // Over the bound, num_diff_regions becomes 4294967295, UINT32_MAX, and the list keeps only the
    // first max ranges; at exactly the bound nothing is cut.
    const Case kCases[] = {
        {"all ranges fit", 1000, 4, 4},
        {"exactly the bound", 4, 4, 4},
        {"one more than the bound: cut short", 3, 4294967295ULL, 3},
        {"bound of one", 1, 4294967295ULL, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The bound set here stays in force until the next case sets its own.
        h.Control({{"diff_regions_max", c.max}});
        Reply r = h.Call("GET", "/platform/10/snapshot/changelists/" + pair +
                                    "/entries?limit=1000&diff_regions=true");
        ASSERT_EQ(r.status, 200) << r.body;
        bool sawBig = false;
        for (const json& e : Entries(r)) {
            // Entries that are not regular files never carry a range list.
            if (e["file_type"] != "regular") {
                EXPECT_FALSE(e.contains("diff_regions")) << e.dump();
                continue;
            }
            if (e["lin"].get<uint64_t>() != bigLin) continue;
            sawBig = true;
            EXPECT_EQ(e["num_diff_regions"], c.bigCount);
            ASSERT_EQ(e["diff_regions"].size(), c.bigListed);
            // Cutting keeps the head of the list, so the first listed range starts at 0 in every
            // case.
            EXPECT_EQ(e["diff_regions"][0]["start_offset"], 0);
        }
        EXPECT_TRUE(sawBig) << r.body;
    }
}

TEST_F(RegionServer, WithoutCreateDiffsOrOnAnOlderReleaseThereAreNone) {
    // Without create_diffs the job starts but keeps no ranges: the range endpoint answers 404 with
    // AEC_NOT_FOUND and entries carry no lists.
    ASSERT_EQ(StartJob({}).status, 201);
    Reply r = Regions(bigLin);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Json()["errors"][0]["code"], "AEC_NOT_FOUND");
    Reply entries =
        h.Call("GET", "/platform/10/snapshot/changelists/" + pair + "/entries?limit=10");
    ASSERT_EQ(entries.status, 200);
    EXPECT_EQ(Entries(entries).size(), 5u);
    for (const json& e : Entries(entries)) EXPECT_FALSE(e.contains("diff_regions"));

    // create_diffs must be a JSON boolean; the string "yes" is refused with 400.
    EXPECT_EQ(StartJob({{"create_diffs", "yes"}}).status, 400);

    SimHarness old;  // the default release, 8.1.2
    fs::create_directories(old.Root() + "/data/x");
    // The two snapshots only give the job a pair of ids to name.
    const int64_t a = old.Snap("a", "/ifs/data/x"), b = old.Snap("b", "/ifs/data/x");
    json params = {{"older_snapid", a}, {"newer_snapid", b}, {"create_diffs", true}};
    Reply refused =
        old.Call("POST", "/platform/3/job/jobs",
                 json{{"type", "ChangelistCreate"}, {"changelistcreate_params", params}}.dump());
    // The default release refuses create_diffs with 400.
    EXPECT_EQ(refused.status, 400) << refused.body;
}

TEST_F(RegionServer, FaultRulesReachTheRangeEndpoints) {
    ASSERT_EQ(StartJob({{"create_diffs", true}}).status, 201);
    const std::string path = "/platform/10/snapshot/changelists/" + pair + "/diff-regions/";
    std::string error;
    // count 1 makes lying_regions fire on a single request under this path prefix. With limit
    // 1000, AllRegions makes one request here, and that answer loses big's first range.
    ASSERT_TRUE(
        h.Sim().AddFaults({{"path", path}, {"action", "lying_regions"}, {"count", 1}}, error))
        << error;
    EXPECT_EQ(AllRegions(bigLin, 1000), json::array({{16, 8, 0}, {32, 8, 0}, {48, 8, 0}}));
    EXPECT_EQ(AllRegions(bigLin, 1000).size(), 4u) << "fired once only";

    // This rule has no count; on the entries page big lists three ranges instead of four.
    ASSERT_TRUE(
        h.Sim().AddFaults({{"path", "/platform/10/snapshot/changelists/" + pair + "/entries"},
                           {"action", "lying_regions"}},
                          error));
    Reply r = h.Call("GET", "/platform/10/snapshot/changelists/" + pair + "/entries");
    size_t bigListed = 0;
    for (const json& e : Entries(r)) {
        if (e["lin"].get<uint64_t>() == bigLin) bigListed = e["diff_regions"].size();
    }
    EXPECT_EQ(bigListed, 3u);

    // An error rule makes the range endpoint return the given status, here 503.
    ASSERT_TRUE(h.Sim().AddFaults({{"path", path}, {"action", "error"}, {"status", 503}}, error));
    EXPECT_EQ(Regions(bigLin).status, 503);
}

}  // namespace
}  // namespace arraysim_test
