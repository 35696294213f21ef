// The array client's changed byte ranges against the emulator: when the changelist job asks for
// them, what a file's ranges read as, and every hostile answer refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/LogWriter.h"
#include "host/ManageIsilon.h"
#include "tests/support/arraysim_process.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

// The emulator is started with this user and password and the credentials entry repeats them, so
// the client can log in both through the setters and through the entry.
constexpr const char* kUser = "backup";
constexpr const char* kPassword = "Pw-regions-not-for-logs";

using snapscan_test::WriteFile;

// A plain copy of a ChangedRegion's three fields, given equality and printing so that gtest can
// compare whole vectors and show both sides when they differ.
struct Range {
    uint64_t offset, length;
    uint32_t type;
};

// Keeps the regions in their order, so a comparison with an expected vector also checks that the
// client returned them sorted.
std::vector<Range> Ranges(const std::vector<ChangedRegion>& regions) {
    std::vector<Range> out;
    for (const ChangedRegion& r : regions) out.push_back({r.offset, r.length, r.type});
    return out;
}

bool operator==(const Range& a, const Range& b) {
    return a.offset == b.offset && a.length == b.length && a.type == b.type;
}

std::ostream& operator<<(std::ostream& out, const Range& r) {
    return out << "[" << r.offset << "+" << r.length << " type " << r.type << "]";
}

// Reads the client's last error each time it is called, so it must run right after the call under
// test, before another call replaces the error.
std::string CodeOf(const ManageIsilon& array) {
    std::string code, message;
    array.GetLastError(code, message);
    return code;
}

std::string MessageOf(const ManageIsilon& array) {
    std::string code, message;
    array.GetLastError(code, message);
    return message;
}

// Every other block of 8 of "big" changes between the snapshots: ranges 0, 16, 32 and 48.
const std::vector<Range> kBigRanges = {{0, 8, 0}, {16, 8, 0}, {32, 8, 0}, {48, 8, 0}};

// Shares one temporary root per suite, holding the config and log directories the client is
// pointed at through environment variables. Each Start makes a fresh tree and restarts the
// emulator, and TearDown stops it.
class RegionsSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; it returns null when no
        // directory could be made.
        std::string pattern = (fs::temp_directory_path() / "snapscan-regions-XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        s_root = pattern;
        fs::create_directories(s_root + "/config");
        fs::create_directories(s_root + "/log");
        // The variables are set, overwriting any inherited value, before the log writer is
        // created, so the client's settings and logs both land under this root.
        setenv("SNAPSCAN_CONFIG_DIR", (s_root + "/config").c_str(), 1);
        setenv("SNAPSCAN_LOG_DIR", (s_root + "/log").c_str(), 1);
        WriteFile(s_root + "/config/settings.ini", "[~FileSystemAgent]\nnLogLevel = 3\n");
        g_ptrLogWriter = CreateFileLogWriter();
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during suite teardown.
        fs::remove_all(s_root, ignored);
    }

    void TearDown() override { m_sim.Stop(); }

    // An emulator of `release` over a fresh tree, and the credentials entry naming it with the
    // extra option lines.
    void Start(const std::string& release, const std::string& options) {
        // The counter makes each Start's tree distinct, even inside a case loop: the second Start
        // of a test named T works in "T2".
        m_work = s_root + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                 std::to_string(++m_starts);
        fs::create_directories(m_work + "/ifs/data/x");
        // 64 bytes with the emulator's 8-byte diff blocks is 8 blocks, all alike before the first
        // snapshot.
        WriteFile(m_work + "/ifs/data/x/big", std::string(64, 'a'));
        std::string error;
        // Stops any emulator left by an earlier case in the same test before starting the next
        // one.
        m_sim.Stop();
        ASSERT_TRUE(m_sim.Start(ARRAYSIM_PATH, m_work,
                                {"--root", m_work + "/ifs", "--user", kUser, "--password",
                                 kPassword, "--release", release, "--diff-block-bytes", "8"},
                                error))
            << error;
        // The entry names the emulator's URL, and the caller's option lines, such as
        // "changedRegions = 1\n", are appended to it. Mode 0600 leaves the file readable by its
        // owner only.
        const std::string path = s_root + "/config/credentials.ini";
        WriteFile(path, "[client 1]\nfileServer = " + m_sim.Url() + "\nuser = " + kUser +
                            "\npassword = " + kPassword + "\n" + options);
        chmod(path.c_str(), 0600);
    }

    // Uses EXPECT rather than ASSERT so a client is returned even when the connection fails; later
    // calls then report the error.
    std::unique_ptr<ManageIsilon> Connected() {
        auto array = std::make_unique<ManageIsilon>();
        array->SetFileServer(m_sim.Url());
        array->SetUser(kUser);
        array->SetPasswd(kPassword);
        EXPECT_TRUE(array->OpenConnection()) << MessageOf(*array);
        return array;
    }

    // Two snapshots around the change of big, the changelist job for them, and its changelist
    // read once (so that it exists). Sets m_base, m_incr, m_lin.
    void MakeChangelist(ManageIsilon& array) {
        // CreateSnapshot returns int ids; the changelist calls take them as uint64_t.
        int base = 0, incr = 0;
        ASSERT_TRUE(array.CreateSnapshot("/ifs/data/x", "a", base)) << MessageOf(array);
        std::string big(64, 'a');
        // Changes one byte at offsets 0, 16, 32 and 48, which are blocks 0, 2, 4 and 6 of 8 bytes;
        // that is why kBigRanges is four 8-byte ranges at those offsets.
        for (size_t at = 0; at < 64; at += 16) big[at] = 'X';
        WriteFile(m_work + "/ifs/data/x/big", big);
        ASSERT_TRUE(array.CreateSnapshot("/ifs/data/x", "b", incr)) << MessageOf(array);
        m_base = static_cast<uint64_t>(base);
        m_incr = static_cast<uint64_t>(incr);
        struct stat st;
        ASSERT_EQ(lstat((m_work + "/ifs/data/x/big").c_str(), &st), 0);
        // The regions of a file are asked for by this inode number, taken after the rewrite.
        m_lin = st.st_ino;
        ASSERT_FALSE(array.CreateSnapshotChangeList(m_base, m_incr, true).IsError())
            << MessageOf(array);
        _IsilonChangeListInfo page;
        ASSERT_FALSE(array.GetSnapshotChangeList(m_base, m_incr, page).IsError())
            << MessageOf(array);
    }

    void AddFault(const nlohmann::json& rule) {
        std::string answer;
        // Any 2xx status counts as accepted; dividing by 100 turns 204 into 2.
        ASSERT_EQ(m_sim.Control("POST", "/arraysim/faults", rule.dump(), &answer) / 100, 2)
            << answer;
    }

    // The fault rules and the client's requests meet on this path once the file's number is
    // appended; with base 1 and incr 2 it is ".../changelists/1_2/diff-regions/".
    std::string RegionsPath() const {
        return "/platform/10/snapshot/changelists/" + std::to_string(m_base) + "_" +
               std::to_string(m_incr) + "/diff-regions/";
    }

    static std::string s_root;
    std::string m_work;
    int m_starts = 0;
    ArraySimProcess m_sim;
    uint64_t m_base = 0, m_incr = 0, m_lin = 0;
};

std::string RegionsSim::s_root;

TEST_F(RegionsSim, AskedForByEntryOrCallerWhenTheReleaseKeepsThem) {
    struct Case {
        const char* name;
        const char* release;
        const char* options;
        // A value of 1 asks for ranges, 0 refuses them; either is set before OpenConnection.
        int set;  // -1: SetChangedRegions not called; else its argument
        bool kept;
    };
    constexpr Case kCases[] = {
        {"asked by the entry, 8.2.2", "v8.2.2.0", "changedRegions = 1\n", -1, true},
        {"not asked", "v8.2.2.0", "", -1, false},
        {"asked off by the entry", "v9.1.0.0", "changedRegions = 0\n", -1, false},
        {"asked by the entry, release too old: not sent", "v8.1.2.0", "changedRegions = 1\n", -1,
         false},
        {"asked by the caller", "v9.1.0.0", "", 1, true},
        {"the caller's no wins over the entry", "v8.2.2.0", "changedRegions = 1\n", 0, false},
    };
    // Each case restarts the emulator with its own release and credentials entry, so no state
    // carries over from the last case.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Start(c.release, c.options);
        auto array = std::make_unique<ManageIsilon>();
        // The last case shows that a caller's false set here overrides "changedRegions = 1" in the
        // entry.
        if (c.set >= 0) array->SetChangedRegions(c.set == 1);
        array->SetFileServer(m_sim.Url());
        array->SetUser(kUser);
        array->SetPasswd(kPassword);
        ASSERT_TRUE(array->OpenConnection()) << MessageOf(*array);
        MakeChangelist(*array);
        // The stale range lets the failure cases check that the vector is untouched.
        std::vector<ChangedRegion> regions = {{1, 2, 3}};
        const bool ok = !array->GetChangedRegions(m_base, m_incr, m_lin, regions).IsError();
        ASSERT_EQ(ok, c.kept) << MessageOf(*array);
        if (c.kept) {
            EXPECT_EQ(Ranges(regions), kBigRanges);
        } else {
            EXPECT_EQ(CodeOf(*array), ManageIsilonError::kNoRegions) << MessageOf(*array);
            EXPECT_EQ(regions.size(), 1u) << "a failure leaves the ranges as they were";
        }
    }
}

// Sets a page size of 1, so the four ranges arrive over four pages and must be joined in order to
// match kBigRanges.
TEST_F(RegionsSim, PagesOfOneRangeAndMissingThings) {
    Start("v8.2.2.0", "changedRegions = 1\n");
    auto array = Connected();
    MakeChangelist(*array);
    std::string answer;
    ASSERT_EQ(m_sim.Control("POST", "/arraysim/control", R"({"changelist_page_size":1})", &answer),
              204)
        << answer;
    std::vector<ChangedRegion> regions;
    ASSERT_FALSE(array->GetChangedRegions(m_base, m_incr, m_lin, regions).IsError())
        << MessageOf(*array);
    EXPECT_EQ(Ranges(regions), kBigRanges);

    // A file that is not a regular file of the newer snapshot: no ranges to patch with.
    struct stat st;
    // The directory x has an inode in the newer snapshot but is not a regular file.
    ASSERT_EQ(lstat((m_work + "/ifs/data/x").c_str(), &st), 0);
    EXPECT_TRUE(array->GetChangedRegions(m_base, m_incr, st.st_ino, regions).IsError());
    EXPECT_EQ(CodeOf(*array), ManageIsilonError::kNoRegions);
    // A changelist that does not exist is not a changelist without ranges.
    EXPECT_TRUE(array->GetChangedRegions(m_base, m_incr + 7, m_lin, regions).IsError());
    EXPECT_EQ(CodeOf(*array), "AEC_NOT_FOUND");

    // A client that never connected must fail with kNotConnected, before any request is made.
    ManageIsilon closed;
    EXPECT_TRUE(closed.GetChangedRegions(m_base, m_incr, m_lin, regions).IsError());
    EXPECT_EQ(CodeOf(closed), ManageIsilonError::kNotConnected);
}

// Before each case, all faults are cleared and a single rule is installed on this file's regions
// path. A case that leaves out "count" gets 1; the circle case sets -1 itself.
TEST_F(RegionsSim, HostileAnswersAreRefused) {
    Start("v8.2.2.0", "changedRegions = 1\n");
    auto array = Connected();
    MakeChangelist(*array);
    const std::string lin = std::to_string(m_lin);
    struct Case {
        std::string name;
        nlohmann::json rule;  // path and count added
        const char* code;     // "" : success
        const char* part;     // of the message, or nothing
        std::vector<Range> expected;
    };
    // Wraps a text as a fault rule answering with exactly that body.
    const auto body = [](const std::string& text) {
        return nlohmann::json{{"action", "body"}, {"body", text}};
    };
    // The first case checks merging: 0+8 and 8+8 of type 0 touch and become 0+16, while 16+2
    // differs in type and stays separate. In the page-size case, 65536 repeats plus the trailing
    // entry make 65537 ranges. In the length case, 16·1024+1 KiB of padding exceeds 16 MiB and is
    // refused as a transport error, not as a bad response.
    const std::vector<Case> cases = {
        {"touching ranges of one type merged",
         body(R"({"diff_regions":[{"start_offset":0,"byte_count":8,"region_type":0},
              {"start_offset":8,"byte_count":8,"region_type":0},
              {"start_offset":16,"byte_count":2,"region_type":5}],"resume":null})"),
         "",
         "",
         {{0, 16, 0}, {16, 2, 5}}},
        {"overlapping",
         body(R"({"diff_regions":[{"start_offset":0,"byte_count":10},
              {"start_offset":5,"byte_count":10}]})"),
         ManageIsilonError::kBadResponse,
         "overlap",
         {}},
        {"out of order",
         body(R"({"diff_regions":[{"start_offset":20,"byte_count":5},
              {"start_offset":0,"byte_count":5}]})"),
         ManageIsilonError::kBadResponse,
         "out of order",
         {}},
        {"end past 2^64",
         body(R"({"diff_regions":[{"start_offset":18446744073709551615,"byte_count":2}]})"),
         ManageIsilonError::kBadResponse,
         "2^64",
         {}},
        {"no bytes",
         body(R"({"diff_regions":[{"start_offset":3,"byte_count":0}]})"),
         ManageIsilonError::kBadResponse,
         "no bytes",
         {}},
        {"another file's ranges",
         body(R"({"diff_regions":[],"lin":1})"),
         ManageIsilonError::kBadResponse,
         "not the file asked for",
         {}},
        {"no list", body(R"({"regions":[]})"), ManageIsilonError::kBadResponse, "diff_regions", {}},
        {"more ranges in a page than any page may hold",
         {{"action", "body"},
          {"body", R"({"diff_regions":[{{repeat}}{"start_offset":0,"byte_count":1}]})"},
          {"repeat", R"({"start_offset":0,"byte_count":1},)"},
          {"repeat_count", 65536}},
         ManageIsilonError::kBadResponse,
         "more than 65536",
         {}},
        {"an answer over 16 MiB",
         {{"action", "body"},
          {"body", R"({"diff_regions":[],"x":"{{repeat}}"})"},
          {"repeat", std::string(1024, 'p')},
          {"repeat_count", 16 * 1024 + 1}},
         ManageIsilonError::kTransport,
         "longer than",
         {}},
        {"pages that go round in a circle",
         {{"action", "resume_cycle"}, {"tokens", {"t1"}}, {"count", -1}},
         ManageIsilonError::kBadResponse,
         "circle",
         {}},
        {"an HTML page",
         {{"action", "html"}, {"status", 200}},
         ManageIsilonError::kBadResponse,
         "HTML",
         {}},
        {"busy",
         {{"action", "error"}, {"status", 503}, {"code", "AEC_SERVICE_UNAVAILABLE"}},
         "AEC_SERVICE_UNAVAILABLE",
         "",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer;
        ASSERT_EQ(m_sim.Control("DELETE", "/arraysim/faults", "", &answer), 204);
        nlohmann::json rule = c.rule;
        rule["path"] = RegionsPath() + lin;
        if (!rule.contains("count")) rule["count"] = 1;
        AddFault(rule);
        // A sentinel range that every refused answer must leave in place.
        std::vector<ChangedRegion> regions = {{7, 7, 7}};
        const bool ok = !array->GetChangedRegions(m_base, m_incr, m_lin, regions).IsError();
        // An empty expected code marks a case that must succeed and yield exactly the expected
        // ranges.
        if (std::string(c.code).empty()) {
            ASSERT_TRUE(ok) << MessageOf(*array);
            EXPECT_EQ(Ranges(regions), c.expected);
            continue;
        }
        ASSERT_FALSE(ok);
        EXPECT_EQ(CodeOf(*array), c.code) << MessageOf(*array);
        EXPECT_NE(MessageOf(*array).find(c.part), std::string::npos) << MessageOf(*array);
        EXPECT_EQ(Ranges(regions), (std::vector<Range>{{7, 7, 7}}));
    }
    // Once the array behaves again, the same call reads the ranges.
    std::string answer;
    // Clearing the faults shows that the refusals left the client and the changelist usable.
    ASSERT_EQ(m_sim.Control("DELETE", "/arraysim/faults", "", &answer), 204);
    std::vector<ChangedRegion> regions;
    ASSERT_FALSE(array->GetChangedRegions(m_base, m_incr, m_lin, regions).IsError());
    EXPECT_EQ(Ranges(regions), kBigRanges);
}

}  // namespace
