// What covers a difference, on hand-made snapshot pairs whose unchanged files
// are hard links of each other (the same inode on both sides, as the array's
// own snapshots show them): a removal is covered by a removal of its path
// alone, and a listed removal of what is still there is a missed change, in
// the array's changelist and in what a job delivered.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.h"
#include "tools/snapscan/audit.h"

namespace {

using snapscan::ListedChange;

// One listed change of a case; `inodeOf` names the file (base side) whose
// inode it carries, "" for none.
struct Listed {
    const char* path;
    const char* oldPath;
    const char* inodeOf;
    bool removed;
};

struct Case {
    const char* name;
    snapscan::ChangeSource source;
    std::vector<Listed> listed;
    std::map<std::string, std::string> missed;  // path -> the start of its detail
    uint64_t falseRemovals;
};

uint64_t InodeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

TEST(AuditCoverTest, ARemovalIsCoveredByItsPathAloneAndAFalseOneIsMissed) {
    using Source = snapscan::ChangeSource;
    const Case cases[] = {
        {"a move listed whole",
         Source::kChangelist,
         {{"/h", "", "f", false}, {"/f", "", "f", true}},
         {},
         0},
        {"a move listed at its new path alone",
         Source::kChangelist,
         {{"/h", "", "f", false}},
         {{"/f", "removed"}},
         0},
        {"a removal of a file that did not change",
         Source::kChangelist,
         {{"/h", "", "f", false}, {"/f", "", "f", true}, {"/keep", "", "keep", true}},
         {{"/keep", "listed as removed"}},
         1},
        {"a removal of a file that did not change, without its inode",
         Source::kChangelist,
         {{"/h", "", "f", false}, {"/f", "", "f", true}, {"/keep", "", "", true}},
         {{"/keep", "listed as removed"}},
         1},
        {"a delivered rename",
         Source::kDelivered,
         {{"/h", "/f", "", false}, {"/f", "", "", true}},
         {},
         0},
        {"a delivered rename whose old side did not change",
         Source::kDelivered,
         {{"/h", "/keep", "", false}, {"/keep", "", "", true}, {"/f", "", "", true}},
         {{"/keep", "listed as removed"}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapscan_test::TempDir dir;
        // f moves to h; keep stays as it is; replaced gets a new inode.
        dir.WriteFile("base/f", "moves");
        dir.WriteFile("base/keep", "stays");
        dir.WriteFile("base/replaced", "old");
        dir.MakeDir("current");
        ASSERT_EQ(::link(dir.Join("base/f").c_str(), dir.Join("current/h").c_str()), 0);
        ASSERT_EQ(::link(dir.Join("base/keep").c_str(), dir.Join("current/keep").c_str()), 0);
        dir.WriteFile("current/replaced", "new");

        snapscan::AuditRequest request;
        request.baseRoot = dir.Join("base");
        request.currentRoot = dir.Join("current");
        request.source = c.source;
        request.identity = snapscan::Identity::kKept;
        request.walk.threads = 2;
        // The roots are two directories: listed as changed, as the array lists a
        // directory whose entries changed. The replaced file: its old inode
        // removed (still a removal at a path that is there), its new one added.
        request.changes.push_back({"/", "", 0, false});
        request.changes.push_back({"/replaced", "", InodeOf(dir.Join("base/replaced")), true});
        request.changes.push_back({"/replaced", "", 0, false});
        for (const Listed& listed : c.listed) {
            ListedChange change;
            change.path = listed.path;
            change.oldPath = listed.oldPath;
            change.removed = listed.removed;
            if (*listed.inodeOf != '\0')
                change.inode = InodeOf(dir.Join(std::string("base/") + listed.inodeOf));
            request.changes.push_back(change);
        }
        snapscan::AuditResult result;
        std::string error;
        ASSERT_TRUE(snapscan::RunAudit(request, result, error)) << error;
        std::map<std::string, std::string> missed;
        std::string all;
        for (const snapscan::AuditFinding& finding : result.findings) {
            all += finding.kind + " " + finding.path + ": " + finding.detail + "\n";
            if (finding.kind == "missed") missed[finding.path] = finding.detail;
        }
        EXPECT_EQ(result.problems, 0u) << all;
        EXPECT_EQ(result.missed, c.missed.size()) << all;
        EXPECT_EQ(result.falseRemovals, c.falseRemovals) << all;
        for (const auto& [path, detail] : c.missed) {
            EXPECT_EQ(missed.count(path), 1u) << path << "\n" << all;
            if (missed.count(path) == 1) {
                EXPECT_EQ(missed[path].rfind(detail, 0), 0u) << missed[path];
            }
        }
    }
}

}  // namespace
