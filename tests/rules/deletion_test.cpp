// The deletion rules (and the retirement of a content), each over one table of array listings.
// Names are written as "<job>:<path>" (that job's name of the share at the path, built here as the
// plug-in must build it) or as a literal when they start with "=".
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/rules/snapshot_deletion.h"
#include "common/rules/snapshot_naming.h"
#include "tests/snapclient/snap_names.h"

namespace {

// The content prefix used by every table. The naming test shows that client 1, subclient 1 and job
// 5 build "TZOP_1_1_5_", and the job prefixes here are made from this one.
const std::string kPrefix = "TZOP_1_1_";

// Turns a table spelling into a snapshot name. "=x" gives the literal x. "6:/ifs/a" gives
// FullName(kPrefix, 6, "/ifs/a"), the name job 6 gives that share. The split is at the first
// colon, so "6:2049:/ifs/a" is job 6 with the path "2049:/ifs/a".
std::string NameOf(const std::string& spelled) {
    if (spelled.empty() || spelled[0] == '=') return spelled.substr(1);
    const size_t colon = spelled.find(':');
    return snapscan_test::FullName(kPrefix, std::stoll(spelled.substr(0, colon)),
                                   spelled.substr(colon + 1));
}

// One row of an array listing: the spelled name, the path the array reports for the snapshot, and
// its id.
struct Listed {
    const char* name;
    const char* path;
    int32_t id;
};

// Builds the listing the rules receive, in table order; the "last listed wins" row depends on that
// order.
std::vector<_IsilonSnapInfo> Listing(const std::vector<Listed>& listed) {
    std::vector<_IsilonSnapInfo> snapshots;
    for (const Listed& l : listed) {
        _IsilonSnapInfo info;
        info.name = NameOf(l.name);
        info.path = l.path;
        info.id = l.id;
        snapshots.push_back(info);
    }
    return snapshots;
}

// A set, so expected deletions compare without regard to order and a repeated name counts once.
std::set<std::string> Names(const std::vector<const char*>& spelled) {
    std::set<std::string> names;
    for (const char* s : spelled) names.insert(NameOf(s));
    return names;
}

// Job 6 starts with job 5 as its previous job.
TEST(DeletionRulesTest, JobStartKeepsTheCurrentAndThePreviousJobsSnapshots) {
    // What JobStartDeletions must record for each share: whether the current job's and the
    // previous job's snapshots of that share were listed, and their ids. An id is 0 where its
    // snapshot was not found.
    struct ShareResult {
        const char* exportPath;
        bool currentFound;
        int32_t currentId;
        bool previousFound;
        int32_t previousId;
    };
    // One job-start row: the previous job (the current job is always 6), the delete-previous
    // setting, the listing, the shares with their expected findings, and the names that must be
    // deleted.
    struct Case {
        const char* name;
        int64_t previousJob;
        bool deletePrevious;
        std::vector<Listed> listed;
        std::vector<ShareResult> shares;
        std::vector<const char*> deleted;
    };
    // Row one shows that an export path with a trailing slash still matches /ifs/a. Only job 4's
    // snapshot and a prefixed name that is no job's are deleted; another subclient's name and a
    // foreign one stay. Job 55 is not job 5 because the job prefix "TZOP_1_1_5_" ends in "_", so
    // both 55 and 66 are old. With the setting on, only job 5's snapshot of a share the job has
    // goes, and its /ifs/c snapshot stays. A current name listed under another path is neither
    // deleted nor found.
    const Case cases[] = {
        {"older jobs go, others are never touched",
         5,
         false,
         {{"6:/ifs/a", "/ifs/a", 10},
          {"5:/ifs/a", "/ifs/a", 9},
          {"4:/ifs/a", "/ifs/a", 8},
          {"=TZOP_1_1_garbage", "/ifs/a", 7},
          {"=TZOP_1_2_4_x", "/ifs/a", 6},
          {"=theirs", "/ifs/a", 5}},
         {{"/ifs/a/", true, 10, true, 9}},
         {"4:/ifs/a", "=TZOP_1_1_garbage"}},
        {"the setting deletes the previous snapshot of the job's shares only",
         5,
         true,
         {{"6:/ifs/a", "/ifs/a", 10}, {"5:/ifs/a", "/ifs/a", 9}, {"5:/ifs/c", "/ifs/c", 3}},
         {{"/ifs/a", true, 10, false, 0}},
         {"5:/ifs/a"}},
        {"no share: nothing goes",
         5,
         false,
         {{"4:/ifs/a", "/ifs/a", 8}, {"=TZOP_1_1_old", "/ifs/a", 7}},
         {},
         {}},
        {"job 55 is not job 5",
         5,
         false,
         {{"55:/ifs/a", "/ifs/a", 8}, {"66:/ifs/a", "/ifs/a", 7}},
         {{"/ifs/a", false, 0, false, 0}},
         {"55:/ifs/a", "66:/ifs/a"}},
        {"a current name of another path stays and is not the share's",
         5,
         false,
         {{"6:/ifs/a", "/ifs/other", 10}, {"5:/ifs/a", "/ifs/other", 9}},
         {{"/ifs/a", false, 0, false, 0}},
         {}},
        {"another share's snapshots of either job stay; an old one goes once",
         5,
         false,
         {{"6:/ifs/a", "/ifs/a", 10},
          {"6:/ifs/b", "/ifs/b", 11},
          {"5:/ifs/b", "/ifs/b", 4},
          {"3:/ifs/a", "/ifs/a", 2}},
         {{"/ifs/a", true, 10, false, 0}, {"/ifs/b", true, 11, true, 4}},
         {"3:/ifs/a"}},
        {"the previous job is the current one: every match is current",
         6,
         false,
         {{"6:/ifs/a", "/ifs/a", 10}},
         {{"/ifs/a", true, 10, false, 0}},
         {}},
        {"the last listed wins",
         5,
         false,
         {{"6:/ifs/a", "/ifs/a", 10}, {"6:/ifs/a", "/ifs/a", 12}, {"5:/ifs/a", "/ifs/a", -3}},
         {{"/ifs/a", true, 12, true, -3}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names hold the content prefix, job 6's prefix as current, and the row's previous
        // job's prefix. In the row that passes 6 for both, every match counts as current and
        // nothing is reported as previous.
        rules::JobStartNames names{kPrefix, rules::JobSnapshotPrefix(kPrefix, 6),
                                   rules::JobSnapshotPrefix(kPrefix, c.previousJob)};
        std::vector<rules::ShareAtJobStart> shares;
        for (const ShareResult& share : c.shares) {
            rules::ShareAtJobStart at;
            // The expected names are built from the cleaned export path, so "/ifs/a/" and "/ifs/a"
            // give the same names and the same findings.
            at.sharePath = rules::SharePathOfExport(share.exportPath);
            at.currentName = rules::ShareSnapshotName(kPrefix, 6, at.sharePath);
            at.previousName = rules::ShareSnapshotName(kPrefix, c.previousJob, at.sharePath);
            shares.push_back(at);
        }
        // JobStartDeletions returns the names to delete and also fills in each share's found flags
        // and ids, which the loop below reads back.
        EXPECT_EQ(rules::JobStartDeletions(Listing(c.listed), names, c.deletePrevious, shares),
                  Names(c.deleted));
        for (size_t i = 0; i < shares.size(); ++i) {
            SCOPED_TRACE(c.shares[i].exportPath);
            EXPECT_EQ(shares[i].currentFound, c.shares[i].currentFound);
            EXPECT_EQ(shares[i].currentId, c.shares[i].currentId);
            EXPECT_EQ(shares[i].previousFound, c.shares[i].previousFound);
            EXPECT_EQ(shares[i].previousId, c.shares[i].previousId);
        }
    }
}

// After job 6's backup.
TEST(DeletionRulesTest, PostBackupKeepsOnlyTheCurrentJobUnlessTheSettingSaysNone) {
    // A mix of job 6's snapshots of two shares, job 5's and job 66's, a prefixed name that is no
    // job's, the names of subclients 2 and 11, and a foreign name.
    const std::vector<Listed> listed = {
        {"6:/ifs/a", "/ifs/a", 10},         {"6:/ifs/x", "/ifs/x", 11},
        {"5:/ifs/a", "/ifs/a", 9},          {"66:/ifs/a", "/ifs/a", 8},
        {"=TZOP_1_1_garbage", "/ifs/a", 7}, {"=TZOP_1_2_6_x", "/ifs/a", 6},
        {"=TZOP_1_11_6_x", "/ifs/a", 5},    {"=theirs", "/ifs/a", 4},
    };
    struct Case {
        const char* name;
        std::vector<Listed> listed;
        bool deleteCurrent;
        std::vector<const char*> deleted;
    };
    // Without the setting, every job-6 name stays whatever its share, and everything else under
    // the content prefix goes; 66 is old because "TZOP_1_1_6_" does not begin "TZOP_1_1_66_". With
    // the setting, job 6's go too. Other subclients and foreign names never go.
    const Case cases[] = {
        {"the current job's stay, whatever share",
         listed,
         false,
         {"5:/ifs/a", "66:/ifs/a", "=TZOP_1_1_garbage"}},
        {"the setting: the current job's go too",
         listed,
         true,
         {"6:/ifs/a", "6:/ifs/x", "5:/ifs/a", "66:/ifs/a", "=TZOP_1_1_garbage"}},
        {"nothing of ours", {{"=theirs", "/ifs/a", 1}}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule takes only the content prefix and job 6's prefix, not the shares, so it decides
        // by name alone.
        EXPECT_EQ(rules::PostBackupDeletions(Listing(c.listed), kPrefix,
                                             rules::JobSnapshotPrefix(kPrefix, 6), c.deleteCurrent),
                  Names(c.deleted));
    }
}

// A retired content: all of its own snapshots go, the last job's included;
// nothing of a content whose prefix begins the same, nothing of anybody else.
TEST(DeletionRulesTest, RetirementTakesEveryOwnSnapshotAndNothingElse) {
    struct Case {
        const char* name;
        std::vector<Listed> listed;
        std::vector<const char*> deleted;
    };
    // "TZOP_1_11_6_x" shares its first eight characters with kPrefix but has "1" where kPrefix has
    // its trailing "_", so it is another subclient's. "TZOP_11_..." is another client's. The bare
    // "TZOP_1_1" lacks the underscore. The lower-case name shows that the match is case-sensitive.
    // None of these goes.
    const Case cases[] = {
        {"every job and share of the content",
         {{"6:/ifs/a", "/ifs/a", 10},
          {"6:/ifs/x", "/ifs/x", 11},
          {"5:/ifs/a", "/ifs/a", 9},
          {"=TZOP_1_1_garbage", "/ifs/a", 7}},
         {"6:/ifs/a", "6:/ifs/x", "5:/ifs/a", "=TZOP_1_1_garbage"}},
        {"not subclient 11, 2 or client 11",
         {{"=TZOP_1_11_6_x", "/ifs/a", 5},
          {"=TZOP_1_2_6_x", "/ifs/a", 6},
          {"=TZOP_11_1_6_x", "/ifs/a", 4},
          {"=TZOP_1_1", "/ifs/a", 3},
          {"=tzop_1_1_6_x", "/ifs/a", 2}},
         {}},
        {"nothing of ours", {{"=theirs", "/ifs/a", 1}}, {}},
        {"an empty listing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every name under kPrefix goes, including job 6's and the prefixed name that is no job's.
        EXPECT_EQ(rules::RetirementDeletions(Listing(c.listed), kPrefix), Names(c.deleted));
    }
}

// Job 6's shares whose mount failed, written as the agent writes them.
TEST(DeletionRulesTest, FailedSharesLoseOnlyTheCurrentJobsSnapshotOfTheirPath) {
    // "6:2049:/ifs/a" is job 6's name for the path "2049:/ifs/a", and "6:/ifs/c" is listed under
    // another path, so the rows can tell matching by name from matching by path.
    const std::vector<_IsilonSnapInfo> listed = Listing({
        {"6:/ifs/a", "/ifs/a", 10},
        {"6:/ifs/b", "/ifs/b", 11},
        {"5:/ifs/a", "/ifs/a", 9},
        {"6:/ifs/c", "/ifs/elsewhere", 12},
        {"6:2049:/ifs/a", "/ifs/a", 13},
        {"=TZOP_1_2_6_x", "/ifs/a", 5},
    });
    struct Case {
        const char* name;
        std::vector<std::string> failed;
        std::vector<const char*> deleted;
    };
    const Case cases[] = {
        {"host and path", {"127.0.0.1:/ifs/a"}, {"6:/ifs/a"}},
        {"runs and a trailing slash", {"nas://ifs//a/"}, {"6:/ifs/a"}},
        {"a bracketed IPv6 host", {"[::1]:/ifs/b"}, {"6:/ifs/b"}},
        {"an IPv6 host without brackets names another path", {"::1:/ifs/a"}, {}},
        {"a port names another path", {"127.0.0.1:2049:/ifs/a"}, {"6:2049:/ifs/a"}},
        {"no host", {"/ifs/b"}, {"6:/ifs/b"}},
        {"by name, whatever path the array gives", {"h:/ifs/c"}, {"6:/ifs/c"}},
        {"twice the same share", {"h:/ifs/a", "g:/ifs/a/"}, {"6:/ifs/a"}},
        {"no failed share", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A set, so the same share failing twice under different hosts yields one name and one
        // deletion.
        std::set<std::string> failedNames;
        for (const std::string& failed : c.failed)
            failedNames.insert(
                rules::ShareSnapshotName(kPrefix, 6, rules::ExportPathOfFailedShare(failed)));
        // Job 5's snapshot and the other subclient's snapshot of the same path stay, because only
        // job 6's names built from failed shares are candidates.
        EXPECT_EQ(rules::FailedShareDeletions(listed, kPrefix, failedNames), Names(c.deleted));
    }
}

}  // namespace
