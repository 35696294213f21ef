// The array client's reading of changed byte ranges without an array: one answer page, the
// checks across a file's pages, and which releases keep ranges.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ManageIsilon.h"
#include "platform/manage_isilon_json.h"
#include "platform/manage_isilon_regions.h"

namespace {

using arrayjson::DiffRegion;

// One answer page fed to ParseDiffRegionsPage and what the parse must give back; fields marked for
// one outcome are ignored in the other.
struct PageCase {
    const char* name;
    const char* body;
    bool ok;
    size_t regions;       // when ok
    bool hasLin;          // when ok
    uint64_t lin;         // when hasLin
    const char* resume;   // when ok
    const char* problem;  // a part of the problem, when !ok
};

// Failing cases cover a key given twice, a number out of range, a value of the wrong JSON kind and
// a body that is not one JSON object. Passing cases show lin as a number and id as text both
// naming the file, and an absent region_type read as 0.
constexpr PageCase kPageCases[] = {
    {"ranges, the file and a token",
     R"({"diff_regions":[{"start_offset":0,"byte_count":8,"region_type":0},
        {"start_offset":16,"byte_count":8,"region_type":7}],"lin":42,"resume":"t1","total":9})",
     true, 2, true, 42, "t1", nullptr},
    {"no file named, last page", R"({"diff_regions":[],"resume":null})", true, 0, false, 0, "",
     nullptr},
    {"the file as text under id", R"({"id":"42","diff_regions":[]})", true, 0, true, 42, "",
     nullptr},
    {"region_type missing reads as 0", R"({"diff_regions":[{"byte_count":1,"start_offset":5}]})",
     true, 1, false, 0, "", nullptr},
    {"unknown keys skipped", R"({"x":{"y":[1]},"diff_regions":[{"start_offset":1,"byte_count":1,
        "z":"w"}]})",
     true, 1, false, 0, "", nullptr},
    {"lin and id naming two files", R"({"lin":1,"id":"2","diff_regions":[]})", false, 0, false, 0,
     nullptr, "two files"},
    {"no list", R"({"resume":null})", false, 0, false, 0, nullptr, "no \"diff_regions\""},
    {"list of the wrong type", R"({"diff_regions":{}})", false, 0, false, 0, nullptr,
     "not an array"},
    {"range not an object", R"({"diff_regions":[5]})", false, 0, false, 0, nullptr,
     "not an object"},
    {"range without a length", R"({"diff_regions":[{"start_offset":1}]})", false, 0, false, 0,
     nullptr, "no \"start_offset\" or no \"byte_count\""},
    {"negative offset", R"({"diff_regions":[{"start_offset":-1,"byte_count":1}]})", false, 0, false,
     0, nullptr, "negative"},
    {"fractional length", R"({"diff_regions":[{"start_offset":0,"byte_count":1.5}]})", false, 0,
     false, 0, nullptr, "\"byte_count\""},
    {"exponent length", R"({"diff_regions":[{"start_offset":0,"byte_count":1e3}]})", false, 0,
     false, 0, nullptr, "\"byte_count\""},
    {"offset past 64 bits",
     R"({"diff_regions":[{"start_offset":18446744073709551616,"byte_count":1}]})", false, 0, false,
     0, nullptr, "\"start_offset\""},
    {"offset as text", R"({"diff_regions":[{"start_offset":"0","byte_count":1}]})", false, 0, false,
     0, nullptr, "not a number"},
    {"null length", R"({"diff_regions":[{"start_offset":0,"byte_count":null}]})", false, 0, false,
     0, nullptr, "null"},
    {"region_type past 32 bits",
     R"({"diff_regions":[{"start_offset":0,"byte_count":1,"region_type":4294967296}]})", false, 0,
     false, 0, nullptr, "32 bits"},
    {"a key twice in a range",
     R"({"diff_regions":[{"start_offset":0,"byte_count":1,"byte_count":9}]})", false, 0, false, 0,
     nullptr, "twice"},
    {"the list twice", R"({"diff_regions":[],"diff_regions":[{"start_offset":0,"byte_count":1}]})",
     false, 0, false, 0, nullptr, "twice"},
    {"file number not a number", R"({"lin":"4x","diff_regions":[]})", false, 0, false, 0, nullptr,
     "not a file's number"},
    {"HTML page", "<html>Not Found</html>", false, 0, false, 0, nullptr, "HTML"},
    {"truncated", R"({"diff_regions":[{"start_offset":0,"byte_count":1},)", false, 0, false, 0,
     nullptr, ""},
    {"text after the object", R"({"diff_regions":[]} x)", false, 0, false, 0, nullptr, ""},
};

TEST(DiffRegionsPage, CasesTable) {
    // One parser serves every case in turn, so each parse also runs after the previous case's.
    simdjson::ondemand::parser parser;
    for (const PageCase& c : kPageCases) {
        SCOPED_TRACE(c.name);
        // Outputs start with values no case expects: three regions, hasLin true, lin 99 and resume
        // "before". A failed parse must leave resume as it was and regions empty. A successful one
        // must overwrite hasLin and resume, and resume becomes empty when the page has no token or
        // a null one.
        std::string body = c.body, resume = "before", problem;
        std::vector<DiffRegion> regions(3);
        bool hasLin = true;
        uint64_t lin = 99;
        const bool ok =
            arrayjson::ParseDiffRegionsPage(parser, body, regions, hasLin, lin, resume, problem);
        // ASSERT inside the loop ends the whole test at the first case whose outcome is wrong, so
        // later cases are not run.
        ASSERT_EQ(ok, c.ok) << problem;
        if (!ok) {
            // An empty expected piece, as in the truncated case, is found at position 0, so such
            // cases only check that the page is refused.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            EXPECT_TRUE(regions.empty());
            EXPECT_EQ(resume, "before");
            continue;
        }
        EXPECT_EQ(regions.size(), c.regions);
        EXPECT_EQ(hasLin, c.hasLin);
        // lin is compared only when the page named a file; otherwise its value after the call is
        // not checked.
        if (c.hasLin) {
            EXPECT_EQ(lin, c.lin);
        }
        EXPECT_EQ(resume, c.resume);
    }
}

// The largest value each field can hold, with the keys in another order than the table uses.
// UINT64_MAX as byte_count and UINT32_MAX as region_type are accepted, while the table refuses
// 2^64 as an offset and 2^32 as a type.
TEST(DiffRegionsPage, NumbersAsSent) {
    simdjson::ondemand::parser parser;
    std::string body = R"({"diff_regions":[{"region_type":4294967295,"byte_count":
        18446744073709551615,"start_offset":0}]})";
    std::vector<DiffRegion> regions;
    bool hasLin = false;
    uint64_t lin = 0;
    std::string resume, problem;
    ASSERT_TRUE(
        arrayjson::ParseDiffRegionsPage(parser, body, regions, hasLin, lin, resume, problem))
        << problem;
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].start, 0u);
    EXPECT_EQ(regions[0].count, UINT64_MAX);
    EXPECT_EQ(regions[0].type, UINT32_MAX);
}

// A range as written in the table below, turned into a DiffRegion before it is appended.
struct R {
    uint64_t start, count;
    uint32_t type;
};

// pages holds one vector per Append call, so ranges can be split across calls to test merging and
// ordering checks that span pages.
struct ListCase {
    const char* name;
    std::vector<std::vector<R>> pages;
    bool ok;
    std::vector<R> expected;  // when ok
    const char* problem;      // when !ok
};

// Ranges merge only when they touch and share a type: 0+8 and 8+8 of type 0 become 0+16. The end,
// offset plus length, must fit in 64 bits, so UINT64_MAX - 9 with 9 bytes ends at UINT64_MAX and
// passes, while UINT64_MAX - 1 with 2 bytes would reach 2^64 and fails. A repeated range is
// reported as an overlap.
TEST(RegionList, CasesTable) {
    const ListCase kCases[] = {
        {"apart, kept apart", {{{0, 8, 0}, {16, 8, 0}}}, true, {{0, 8, 0}, {16, 8, 0}}, nullptr},
        {"touching, same type: one",
         {{{0, 8, 0}, {8, 8, 0}, {16, 4, 0}}},
         true,
         {{0, 20, 0}},
         nullptr},
        {"touching, other type: two",
         {{{0, 8, 0}, {8, 8, 1}}},
         true,
         {{0, 8, 0}, {8, 8, 1}},
         nullptr},
        {"touching across pages: one", {{{0, 8, 0}}, {{8, 8, 0}}}, true, {{0, 16, 0}}, nullptr},
        {"empty pages", {{}, {{5, 1, 2}}, {}}, true, {{5, 1, 2}}, nullptr},
        {"up to the last byte",
         {{{UINT64_MAX - 9, 9, 0}}},
         true,
         {{UINT64_MAX - 9, 9, 0}},
         nullptr},
        {"overlapping", {{{0, 10, 0}, {5, 10, 0}}}, false, {}, "overlap"},
        {"out of order", {{{20, 5, 0}, {0, 5, 0}}}, false, {}, "out of order"},
        {"overlapping across pages", {{{0, 10, 0}}, {{9, 1, 0}}}, false, {}, "overlap"},
        {"the same range twice", {{{4, 4, 0}, {4, 4, 0}}}, false, {}, "overlap"},
        {"no bytes", {{{4, 0, 0}}}, false, {}, "no bytes"},
        {"end past 2^64", {{{UINT64_MAX - 1, 2, 0}}}, false, {}, "2^64"},
        {"huge length after a range", {{{0, 1, 0}, {1, UINT64_MAX, 1}}}, false, {}, "2^64"},
    };
    for (const ListCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh list per case, so merging never reaches across cases.
        arrayregions::RegionList list;
        std::string problem;
        bool ok = true;
        for (const auto& page : c.pages) {
            std::vector<DiffRegion> regions;
            // The braced order start, count, type matches the DiffRegion fields read in
            // NumbersAsSent.
            for (const R& r : page) regions.push_back({r.start, r.count, r.type});
            // Once a page is refused, later pages are not appended and problem keeps that page's
            // message.
            if (!list.Append(regions, problem)) {
                ok = false;
                break;
            }
        }
        ASSERT_EQ(ok, c.ok) << problem;
        if (!ok) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            continue;
        }
        // Regions() gives the merged ranges as offset, length and type, names that differ from
        // DiffRegion's start and count.
        ASSERT_EQ(list.Regions().size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(list.Regions()[i].offset, c.expected[i].start) << i;
            EXPECT_EQ(list.Regions()[i].length, c.expected[i].count) << i;
            EXPECT_EQ(list.Regions()[i].type, c.expected[i].type) << i;
        }
    }
}

TEST(RegionList, CountBoundCountsRangesAfterMerging) {
    // A bound of 3 ranges, counted after merging.
    arrayregions::RegionList list(3);
    std::string problem;
    // Six touching ranges of one type are one range: within the bound.
    std::vector<DiffRegion> touching;
    // Offsets 0, 4, ..., 20, each 4 bytes long, merge into the single range 0+24.
    for (uint64_t i = 0; i < 6; ++i) touching.push_back({i * 4, 4, 0});
    ASSERT_TRUE(list.Append(touching, problem)) << problem;
    // Two more ranges apart from it make three, exactly the bound.
    ASSERT_TRUE(list.Append({{100, 1, 0}, {200, 1, 0}}, problem)) << problem;
    EXPECT_EQ(list.Regions().size(), 3u);
    // A fourth range apart from the rest exceeds the bound, so Append fails with a message naming
    // the bound.
    EXPECT_FALSE(list.Append({{300, 1, 0}}, problem));
    EXPECT_NE(problem.find("more than 3"), std::string::npos) << problem;
}

TEST(ReleaseKeepsRegions, CasesTable) {
    struct Case {
        const char* release;
        bool keeps;
    };
    constexpr Case kCases[] = {
        {"v8.2.2.0", true},  {"8.2.2.0", true},   {"v8.2.2", true},      {"v8.2.10.1", true},
        {"v8.3.0.0", true},  {"v9.1.0.0", true},  {"v10.0", true},       {"v8.2.1.9", false},
        {"v8.1.2.0", false}, {"v7.2.1.0", false}, {"v8", false},         {"", false},
        {"vx.y", false},     {"v8.2.x", false},   {"v8.2.2beta", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(arrayregions::ReleaseKeepsRegions(c.release), c.keeps);
    }
}

}  // namespace
