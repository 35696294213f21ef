// Snapshot names and path clean-up: what the plug-in and the CLI both build
// and compare, computed here without the rules' own code where possible.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/rules/paths.h"
#include "common/rules/snapshot_naming.h"
#include "tests/snapclient/snap_names.h"

namespace {

// Checks each naming function against the test's own builders from snap_names.h, then round-trips
// every built name through IsOwnSnapshot and ParseSnapshotName.
TEST(SnapshotNamingTest, NamesArePrefixJobAndTheIdOfTheCleanPath) {
    struct Case {
        const char* name;
        uint32_t client;
        uint32_t subclient;
        int64_t job;
        const char* path;   // as a caller spells it
        const char* clean;  // the path the identifier is of
        const char* jobPrefix;
    };
    // The negative job row shows that the job id is written as its unsigned 64-bit pattern: -1
    // becomes 18446744073709551615, and parsing turns it back into -1. The root path stays "/".
    constexpr Case cases[] = {
        {"plain", 1, 1, 5, "/ifs/a", "/ifs/a", "TZOP_1_1_5_"},
        {"runs and a trailing slash", 1, 1, 5, "//ifs//a/", "/ifs/a", "TZOP_1_1_5_"},
        {"large ids", 4294967295u, 7, 55, "/ifs/a", "/ifs/a", "TZOP_4294967295_7_55_"},
        {"a negative job id keeps its bits", 2, 3, -1, "/ifs/b", "/ifs/b",
         "TZOP_2_3_18446744073709551615_"},
        {"the root", 1, 1, 1, "/", "/", "TZOP_1_1_1_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = rules::SnapshotNamePrefix(c.client, c.subclient);
        EXPECT_EQ(prefix, snapscan_test::Prefix(c.client, c.subclient));
        EXPECT_EQ(rules::JobSnapshotPrefix(prefix, c.job), c.jobPrefix);
        const std::string name = rules::ShareSnapshotName(prefix, c.job, c.path);
        // A name is the job prefix followed by the identifier of the cleaned path, so "//ifs//a/"
        // and "/ifs/a" give the same name.
        EXPECT_EQ(name, std::string(c.jobPrefix) + snapscan_test::PathId(c.clean));
        EXPECT_TRUE(rules::IsOwnSnapshot(name, prefix));
        rules::SnapshotNameIds ids;
        // Parsing with the content's own client and subclient must succeed, and the name must
        // count as made by us, because the identifier has the form ShareSnapshotName writes.
        ASSERT_TRUE(rules::ParseSnapshotName(name, c.client, c.subclient, ids));
        EXPECT_EQ(ids.jobId, c.job);
        EXPECT_EQ(ids.subclientId, c.subclient);
        EXPECT_TRUE(ids.madeByUs);
    }
}

// Ownership and parsing agree: a name parses as (subclient, job) exactly when
// it is under that content's and job's prefixes, so the CLI never shows as a
// content's a snapshot the plug-in's cleanups leave alone, or the reverse.
TEST(SnapshotNamingTest, ANameIsOwnExactlyWhenItParses) {
    // The identifier of a real path, so each row differs from a name of ours only in the part it
    // changes.
    const std::string id = snapscan_test::PathId("/ifs/a");
    struct Case {
        const char* name;
        std::string snapshot;
        std::optional<uint32_t> subclient;
        bool parses;
        uint32_t subclientId;
        int64_t jobId;
        bool madeByUs;
    };
    // A name whose tail after the job is not an identifier of the expected form (other text, upper
    // case, one character too many) still parses, but madeByUs is false. Leading zeros, an empty
    // job, a subclient past 32 bits, a job past 64 bits, a lower-case prefix and another client do
    // not parse at all. "TZOP_123_..." is client 123, not client 12 followed by more digits.
    const Case cases[] = {
        {"ours", "TZOP_12_3_9_" + id, 3u, true, 3, 9, true},
        {"any subclient", "TZOP_12_3_9_" + id, std::nullopt, true, 3, 9, true},
        {"another subclient", "TZOP_12_3_9_" + id, 4u, false, 0, 0, false},
        {"another client", "TZOP_123_3_9_" + id, std::nullopt, false, 0, 0, false},
        {"a foreign tail", "TZOP_12_3_9223372036854775807_x", 3u, true, 3, INT64_MAX, false},
        {"an upper-case identifier", "TZOP_12_3_9_" + std::string(32, 'A'), 3u, true, 3, 9, false},
        {"an identifier too long", "TZOP_12_3_9_" + id + "0", 3u, true, 3, 9, false},
        {"a leading zero in the subclient", "TZOP_12_03_9_" + id, std::nullopt, false, 0, 0, false},
        {"a leading zero in the job", "TZOP_12_3_09_" + id, 3u, false, 0, 0, false},
        {"job zero", "TZOP_12_3_0_" + id, 3u, true, 3, 0, true},
        {"no job", "TZOP_12_3__" + id, 3u, false, 0, 0, false},
        {"no separator after the job", "TZOP_12_3_9", 3u, false, 0, 0, false},
        {"a subclient beyond 32 bits", "TZOP_12_4294967296_1_" + id, std::nullopt, false, 0, 0,
         false},
        {"a job beyond 64 bits", "TZOP_12_1_18446744073709551616_" + id, 1u, false, 0, 0, false},
        {"lower case prefix", "tzop_12_3_9_" + id, 3u, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rules::SnapshotNameIds ids;
        // Client 12 is fixed. A subclient of nullopt accepts any subclient; otherwise only that
        // one parses.
        ASSERT_EQ(rules::ParseSnapshotName(c.snapshot, 12, c.subclient, ids), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(ids.subclientId, c.subclientId);
        EXPECT_EQ(ids.jobId, c.jobId);
        EXPECT_EQ(ids.madeByUs, c.madeByUs);
        // Every parsed name must be owned under the job prefix rebuilt from the parsed ids. This
        // ties parsing to ownership: if "TZOP_12_03_9_..." parsed, the rebuilt prefix
        // "TZOP_12_3_9_" would not begin it.
        EXPECT_TRUE(rules::IsOwnSnapshot(
            c.snapshot,
            rules::JobSnapshotPrefix(rules::SnapshotNamePrefix(12, ids.subclientId), ids.jobId)));
    }
}

TEST(PathRulesTest, EachCleanUpDoesWhatItSays) {
    struct Case {
        const char* path;
        const char* folded;
        const char* trimmed;
        const char* clean;
    };
    // Folding turns each run of slashes into one but keeps a trailing slash. Trimming removes
    // trailing slashes but leaves "/" for a path made only of slashes. Cleaning does both. For
    // example, "//ifs///a//" folds to "/ifs/a/", trims to "//ifs///a" and cleans to "/ifs/a". An
    // empty path stays empty.
    constexpr Case cases[] = {
        {"/ifs/a", "/ifs/a", "/ifs/a", "/ifs/a"},
        {"//ifs///a//", "/ifs/a/", "//ifs///a", "/ifs/a"},
        {"/ifs/a/", "/ifs/a/", "/ifs/a", "/ifs/a"},
        {"/", "/", "/", "/"},
        {"///", "/", "/", "/"},
        {"", "", "", ""},
        {"a//b", "a/b", "a//b", "a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rules::FoldRepeatedSlashes(c.path), c.folded);
        EXPECT_EQ(rules::TrimTrailingSlashes(c.path), c.trimmed);
        EXPECT_EQ(rules::CleanPath(c.path), c.clean);
    }
}

// The export path of a mount source or failed share, as the plug-in takes it:
// the host part ends at the first ":" unless the host is bracketed.
TEST(PathRulesTest, TheExportPathOfAMountSourceFollowsTheFirstColon) {
    struct Case {
        const char* source;
        const char* exportPath;
    };
    // Everything up to and including the first colon is dropped, unless a bracketed host ends at
    // "]:". The rest has its slash runs folded, with a trailing slash kept. So "::1:/ifs/demo"
    // leaves ":1:/ifs/demo", and a port stays in the path. "[fd00::1]/ifs/a", which has no "]:",
    // falls back to the first colon and leaves ":1]/ifs/a". A source with no colon is its own
    // path.
    constexpr Case cases[] = {
        {"127.0.0.1:/ifs/a", "/ifs/a"},
        {"nas:/ifs//a/", "/ifs/a/"},
        {"[fd00::1]:/ifs/a", "/ifs/a"},
        {"[::1]://ifs/a", "/ifs/a"},
        {"::1:/ifs/demo", ":1:/ifs/demo"},
        {"127.0.0.1:2049:/ifs/demo", "2049:/ifs/demo"},
        {"/ifs/a", "/ifs/a"},
        {"[fd00::1]/ifs/a", ":1]/ifs/a"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // These results decide which snapshot names the failed-share rule deletes in the deletion
        // test.
        EXPECT_EQ(rules::ExportPathOfMountSource(c.source), c.exportPath);
    }
}

}  // namespace
