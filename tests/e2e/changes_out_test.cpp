// The changes a job hands to standard tools: a mirror of a share kept by one
// rsync run per incremental job, exactly as the README's recipe does it, must
// equal the job's snapshot after every round of random changes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace snapscan_e2e;

bool HaveRsync() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (::access((std::string(dir) + "/rsync").c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A tree as a map of relative path to type, permissions and content (or link
// target); ".snapshot" at the top is the array's, not the share's.
std::map<std::string, std::string> Walk(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(root).native();
        if (it.depth() == 0 && it->path().filename() == ".snapshot") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info;
        EXPECT_EQ(::lstat(it->path().c_str(), &info), 0) << it->path();
        std::string entry = std::to_string(info.st_mode) + ":";
        if (S_ISREG(info.st_mode))
            entry += ReadFile(it->path());
        else if (S_ISLNK(info.st_mode))
            entry += fs::read_symlink(it->path()).native();
        tree[relative] = entry;
    }
    return tree;
}

// Random changes to a share: seeded, so that a failing round can be replayed.
class Mutator {
public:
    Mutator(fs::path share, unsigned seed) : m_share(std::move(share)), m_random(seed) {}

    // A name with the awkward bytes names on a NAS carry.
    std::string Name() {
        static const char* const kPieces[] = {
            "plain",     "with space", "quote'\"s", "\xff\xfe-latin1", "caf\xc3\xa9", "new\nline",
            "tab\there", "-dash",      "*star?",    "back\\slash",     "x:y",         ".hidden"};
        return std::string(kPieces[Pick(std::size(kPieces))]) + "-" + std::to_string(++m_counter);
    }

    void Round(int changes) {
        for (int i = 0; i < changes; ++i) Change();
    }

    void Populate(int entries) {
        for (int i = 0; i < entries; ++i) {
            if (Pick(4) == 0)
                fs::create_directories(RandomDir() / Name());
            else
                WriteFile(RandomDir() / Name(), Content());
        }
    }

    std::vector<std::string> journal;

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

    std::string Content() { return "content " + std::to_string(++m_counter) + "\n"; }

    std::vector<fs::path> Entries(bool directories) {
        std::vector<fs::path> found;
        for (auto it = fs::recursive_directory_iterator(m_share);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it.depth() == 0 && it->path().filename() == ".snapshot") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory() == directories) found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());  // the walk's order is not the seed's
        return found;
    }

    fs::path RandomDir() {
        std::vector<fs::path> dirs = Entries(true);
        dirs.push_back(m_share);
        return dirs[Pick(dirs.size())];
    }

    void Change() {
        const std::vector<fs::path> files = Entries(false);
        const std::vector<fs::path> dirs = Entries(true);
        switch (Pick(10)) {
            case 0: {  // a new deep tree
                fs::path dir = RandomDir();
                for (size_t depth = 1 + Pick(5); depth > 0; --depth) {
                    dir /= Name();
                    fs::create_directories(dir);
                    WriteFile(dir / Name(), Content());
                }
                journal.push_back("tree " + dir.native());
                return;
            }
            case 1: {
                const fs::path file = RandomDir() / Name();
                WriteFile(file, Content());
                journal.push_back("add " + file.native());
                return;
            }
            case 2:
                if (files.empty()) return;
                {
                    const fs::path& file = files[Pick(files.size())];
                    WriteFile(file, ReadFile(file) + Content());
                    journal.push_back("edit " + file.native());
                }
                return;
            case 3:
                if (files.empty()) return;
                {
                    const fs::path& file = files[Pick(files.size())];
                    fs::remove(file);
                    journal.push_back("delete " + file.native());
                }
                return;
            case 4:
                if (dirs.empty()) return;
                {
                    const fs::path& dir = dirs[Pick(dirs.size())];
                    fs::remove_all(dir);
                    journal.push_back("delete tree " + dir.native());
                }
                return;
            case 5:
            case 6:
                if (files.empty()) return;
                {
                    const fs::path& file = files[Pick(files.size())];
                    const fs::path to = (Pick(2) ? file.parent_path() : RandomDir()) / Name();
                    fs::rename(file, to);
                    journal.push_back("move " + file.native() + " -> " + to.native());
                }
                return;
            case 7:
            case 8:
                if (dirs.empty()) return;
                {
                    const fs::path& dir = dirs[Pick(dirs.size())];
                    fs::path target = RandomDir();
                    // Not into itself; then now and again a new entry takes the old name.
                    if (target.native().rfind(dir.native(), 0) == 0) target = m_share;
                    const fs::path to = target / Name();
                    fs::rename(dir, to);
                    journal.push_back("move tree " + dir.native() + " -> " + to.native());
                    if (Pick(2) == 0) {
                        fs::create_directories(dir);
                        WriteFile(dir / Name(), Content());
                        journal.push_back("new tree at the old name " + dir.native());
                    } else if (Pick(2) == 0) {
                        WriteFile(dir, Content());
                        journal.push_back("file at the old name " + dir.native());
                    }
                }
                return;
            default:
                if (files.empty()) return;
                {  // a file becomes a directory of the same name
                    const fs::path& file = files[Pick(files.size())];
                    fs::remove(file);
                    fs::create_directories(file);
                    WriteFile(file / Name(), Content());
                    journal.push_back("file to tree " + file.native());
                }
                return;
        }
    }

    fs::path m_share;
    std::mt19937 m_random;
    unsigned m_counter = 0;
};

class ChangesOutTest : public E2eTest {
protected:
    // Runs a program; its exit status.
    int Run(const std::vector<std::string>& argv) {
        const pid_t pid = Spawn(argv, dir / "run.out", dir / "run.err");
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // One job and the mirror's update, by the example script the README shows.
    Result MirrorShare(const fs::path& share, const fs::path& mirror, const fs::path& work,
                       int subclient = 1, bool full = false) {
        const ScopedEnvironment cli("SNAPSCAN", SNAPSCAN_CLI);
        const ScopedEnvironment plugin("SNAPSCAN_PLUGIN", SNAPSCAN_PLUGIN);
        std::vector<std::string> argv = {"/bin/sh",
                                         SNAPSCAN_SOURCE_DIR "/deploy/examples/mirror-share"};
        if (full) argv.push_back("--full");
        argv.insert(argv.end(), {"1", std::to_string(subclient), share.native(), mirror.native(),
                                 work.native()});
        Result result;
        result.status = Run(argv);
        result.out = ReadFile(dir / "run.out");
        result.err = ReadFile(dir / "run.err");
        return result;
    }

    // The read path of `share` from the job's map file.
    static std::string ReadPath(const fs::path& share, const fs::path& work) {
        const std::string map = ReadFile(work / "map");
        const std::string prefix = "m:" + share.native() + "/:";
        if (map.rfind(prefix, 0) != 0 || map.size() < prefix.size() + 2) return std::string();
        return map.substr(prefix.size(), map.size() - prefix.size() - 2);  // ":\n"
    }

    struct ScopedEnvironment {
        ScopedEnvironment(const char* name, const std::string& value) : name(name) {
            if (const char* old = std::getenv(name)) before = old;
            ::setenv(name, value.c_str(), 1);
        }
        ~ScopedEnvironment() {
            if (before)
                ::setenv(name, before->c_str(), 1);
            else
                ::unsetenv(name);
        }
        const char* name;
        std::optional<std::string> before;
    };
};

TEST_F(ChangesOutTest, RsyncOfEachJobsListKeepsAMirrorEqualToItsSnapshot) {
    ASSERT_TRUE(HaveRsync()) << "rsync is needed (scripts/bootstrap installs it)";
    const fs::path share = Share("s1");
    const fs::path mirror = dir / "mirror";
    constexpr unsigned kSeed = 20261210;
    Mutator mutator(share, kSeed);
    mutator.Populate(60);

    // The full job has no list: the mirror starts as a copy of its snapshot.
    const fs::path work = dir / "work";
    const std::string list = (work / "changes").native();
    Result full = MirrorShare(share, mirror, work);
    ASSERT_EQ(full.status, 0) << full.out << full.err;
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(Walk(mirror), Walk(ReadPath(share, work)));

    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("seed " + std::to_string(kSeed) + ", round " + std::to_string(round));
        mutator.Round(12);
        Result job = MirrorShare(share, mirror, work);
        ASSERT_EQ(job.status, 0) << job.out << job.err;
        EXPECT_THAT(job.out,
                    HasSubstr("(the changes since job " + std::to_string(round) + " applied)"));
        ASSERT_TRUE(fs::exists(list));
        ASSERT_TRUE(fs::exists(list + ".removed"));
        const std::string readPath = ReadPath(share, work);
        ASSERT_THAT(readPath, HasSubstr("/.snapshot/TZOP_1_1_" + std::to_string(round + 1) + "_"));
        const auto expected = Walk(readPath);
        const auto got = Walk(mirror);
        EXPECT_EQ(got, expected);
        if (got != expected) {
            for (const auto& line : mutator.journal) ADD_FAILURE() << line;
            break;
        }
        mutator.journal.clear();
    }
    // The job leaves only its two lists beside them, no temporary file.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(work))
        if (entry.path().filename().native().rfind("changes", 0) == 0)
            beside.push_back(entry.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"changes", "changes.removed"}));
}

// rsync reads a --files-from line that begins with "#" or ";" as a comment, NUL-separated
// too: a top-level entry of such a name must still be copied and deleted.
TEST_F(ChangesOutTest, TopLevelNamesOfEveryFirstByteReachTheMirror) {
    ASSERT_TRUE(HaveRsync()) << "rsync is needed (scripts/bootstrap installs it)";
    const fs::path share = Share("s1");
    const fs::path mirror = dir / "mirror";
    const fs::path work = dir / "work";
    ASSERT_EQ(MirrorShare(share, mirror, work).status, 0);

    struct Case {
        const char* name;     // of a top-level entry
        bool directory;       // with a file in it
        const char* renamed;  // in the second round; nullptr: deleted
    };
    constexpr Case kCases[] = {
        {"#notes", false, nullptr},        {";old", false, nullptr},
        {"-dash", false, "#was dash"},     {" blank", false, nullptr},
        {"\nline feed", false, ";was lf"}, {"#dir", true, nullptr},
        {";dir", true, "-was dir"},        {"# spaced", false, nullptr},
    };
    // Round 1 adds every entry (the copy list); round 2 deletes or renames it (the removed
    // list, and the new name, of another awkward first byte, in the copy list).
    for (const Case& c : kCases) {
        if (c.directory) {
            fs::create_directories(share / c.name);
            WriteFile(share / c.name / "inside", std::string("in ") + c.name + "\n");
        } else {
            WriteFile(share / c.name, std::string("file ") + c.name + "\n");
        }
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 2) {
            for (const Case& c : kCases) {
                if (c.renamed)
                    fs::rename(share / c.name, share / c.renamed);
                else
                    fs::remove_all(share / c.name);
            }
        }
        const Result job = MirrorShare(share, mirror, work);
        ASSERT_EQ(job.status, 0) << job.out << job.err;
        const auto expected = Walk(ReadPath(share, work));
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(expected.count(c.name), round == 1 ? 1u : 0u);
            if (c.renamed) {
                EXPECT_EQ(expected.count(c.renamed), round == 1 ? 0u : 1u);
            }
        }
        EXPECT_EQ(Walk(mirror), expected);
    }
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesOf(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// A file of two names removed whole comes as one removed item, the second name in its old
// path: both names must go from the mirror.
TEST_F(ChangesOutTest, HardLinkedNamesRemovedTogetherLeaveTheMirror) {
    ASSERT_TRUE(HaveRsync()) << "rsync is needed (scripts/bootstrap installs it)";
    const fs::path share = Share("s1");
    const fs::path mirror = dir / "mirror";
    const fs::path work = dir / "work";
    WriteFile(share / "linked", "one inode\n");
    fs::create_hard_link(share / "linked", share / "d1" / "second name");
    ASSERT_EQ(MirrorShare(share, mirror, work).status, 0);
    ASSERT_EQ(Walk(mirror).count("d1/second name"), 1u);
    for (const char* name : {"linked", "d1/second name"}) fs::remove(share / name);
    const Result job = MirrorShare(share, mirror, work);
    ASSERT_EQ(job.status, 0) << job.out << job.err;
    EXPECT_THAT(job.out, HasSubstr("(the changes since job 1 applied)"));
    EXPECT_EQ(Walk(mirror), Walk(ReadPath(share, work)));
}

// A job's changes are against the content's previous job, whoever ran it, and the job is the
// next base before the mirror has them. Each way the mirror could miss a job's changes must end
// in a mirror equal to the snapshot, or in a refusal that says why, and never in an exit 0 over
// a mirror that differs.
TEST_F(ChangesOutTest, AMirrorNeverTakesChangesAgainstAJobItDoesNotHold) {
    ASSERT_TRUE(HaveRsync()) << "rsync is needed (scripts/bootstrap installs it)";
    enum class Disturbance {
        kBaseBeforeTheFirstRun,  // two jobs of the content ran before mirror-share ever did
        kJobBeside,              // a job of the same content ran outside mirror-share
        kCleanupFails,           // the job delivered, its post-backup cleanup failed (exit 1)
        kCopyFails,              // rsync failed once, after the deletions (disk full)
    };
    struct Case {
        const char* name;
        Disturbance disturbance;
        int status;            // of the disturbed run
        const char* says;      // its one line of mirror-share on stderr ("": none)
        bool mirrorEqual;      // after it, the mirror equals the run's snapshot
        int nextStatus;        // of the run after it; 4 (refused) needs --full
        const char* nextSays;  // in that run's output
    };
    constexpr Case kCases[] = {
        {"a job of the content already the base", Disturbance::kBaseBeforeTheFirstRun, 0, "", true,
         0, "(the changes since job"},
        {"a job run beside the mirror", Disturbance::kJobBeside, 4,
         "but the mirror holds job 1 (a job of client 1 subclient 2 ran outside mirror-share): "
         "run mirror-share --full",
         false, 4, "run mirror-share --full"},
        {"the post-backup cleanup failed", Disturbance::kCleanupFails, 1,
         "the mirror holds job 2 (the changes since job 1 applied), but the job failed after "
         "handing its changes on",
         true, 0, "(the changes since job 2 applied)"},
        {"rsync failed once", Disturbance::kCopyFails, 1, "copying job 2 into", false, 0,
         "copied whole (the copy of job 2 did not finish)"},
    };
    // rsync on the PATH fails once while the marker is there, after the deletions.
    const fs::path bin = dir / "bin";
    const fs::path marker = dir / "disk-full";
    fs::create_directories(bin);
    WriteFile(bin / "rsync",
              "#!/bin/sh\n"
              "case \" $* \" in *\" --delete-missing-args \"*) ;; *)\n"
              "  if [ -e '" +
                  marker.native() +
                  "' ]; then\n"
                  "    rm -f '" +
                  marker.native() +
                  "'\n"
                  "    echo 'rsync: write failed: No space left on device (28)' >&2\n"
                  "    exit 11\n"
                  "  fi ;;\n"
                  "esac\n"
                  "exec /usr/bin/rsync \"$@\"\n");
    fs::permissions(bin / "rsync", fs::perms::owner_all);
    const ScopedEnvironment path("PATH", bin.native() + ":" + std::getenv("PATH"));

    const fs::path share = Share("s1");
    Mutator mutator(share, 20261213);
    int subclient = 1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const fs::path mirror = dir / ("mirror" + std::to_string(subclient));
        const fs::path work = dir / ("work" + std::to_string(subclient));
        // Each run: the changes first, then mirror-share, then the mirror against the snapshot.
        const auto mirrorShare = [&](bool full = false) {
            mutator.Round(8);
            Result run = MirrorShare(share, mirror, work, subclient, full);
            return run;
        };
        const auto mirrorEqual = [&] { return Walk(mirror) == Walk(ReadPath(share, work)); };
        if (c.disturbance == Disturbance::kBaseBeforeTheFirstRun) {
            ASSERT_EQ(Job(1, subclient, {share}, "outside").status, 0);
            mutator.Round(8);
            ASSERT_EQ(Job(1, subclient, {share}, "outside").status, 0);
        }
        Result run = mirrorShare();
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("copied whole (first run)"));
        EXPECT_TRUE(mirrorEqual());
        if (c.disturbance != Disturbance::kBaseBeforeTheFirstRun) {
            const auto before = Walk(mirror);
            if (c.disturbance == Disturbance::kJobBeside) {
                mutator.Round(8);
                ASSERT_EQ(Job(1, subclient, {share}, "beside").status, 0);
            } else if (c.disturbance == Disturbance::kCleanupFails) {
                ASSERT_EQ(array.Control("POST", "/arraysim/faults",
                                        R"({"rules":[{"method":"GET","path":)"
                                        R"("/platform/1/snapshot/snapshots","skip":2,)"
                                        R"("count":-1,"action":"error","status":500}]})"),
                          201);
            } else {
                WriteFile(marker, "");
            }
            run = mirrorShare();
            ASSERT_EQ(array.Control("DELETE", "/arraysim/faults", ""), 204);
            EXPECT_EQ(run.status, c.status) << run.out << run.err;
            const std::vector<std::string> said = LinesOf(run.err, "mirror-share:");
            EXPECT_EQ(said.size(), 1u) << run.err;
            if (!said.empty()) {
                EXPECT_THAT(said[0], HasSubstr(c.says));
            }
            EXPECT_FALSE(fs::exists(marker));
            if (c.mirrorEqual) {
                EXPECT_TRUE(mirrorEqual());
            } else {
                EXPECT_NE(Walk(mirror), Walk(ReadPath(share, work)));
            }
            if (c.disturbance == Disturbance::kJobBeside) {
                EXPECT_EQ(Walk(mirror), before);  // the refusal touched nothing
            }
        }
        run = mirrorShare();
        EXPECT_EQ(run.status, c.nextStatus) << run.out << run.err;
        EXPECT_THAT(run.out + run.err, HasSubstr(c.nextSays));
        if (c.nextStatus == 4) {
            run = mirrorShare(true);
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_THAT(run.out, HasSubstr("copied whole (--full)"));
        }
        EXPECT_TRUE(mirrorEqual());
        // From then on, the changes of each job.
        run = mirrorShare();
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr("(the changes since job"));
        EXPECT_TRUE(mirrorEqual());
        ++subclient;
    }
}

TEST_F(ChangesOutTest, JsonLinesAreTheItemRecordsAndSharesGetTheirOwnLists) {
    const std::vector<std::string> shares = {Share("s1"), Share("s2")};
    ASSERT_EQ(Job(1, 1, shares, "full").status, 0);
    WriteFile(fs::path(shares[0]) / "new one", "1\n");
    fs::rename(fs::path(shares[1]) / "d1", fs::path(shares[1]) / "d1 renamed");

    const std::string jsonl = (dir / "items.jsonl").native();
    Result job = Job(1, 1, shares, "jsonl", {"--changes-out", jsonl, "--changes-format", "jsonl"});
    ASSERT_EQ(job.status, 0) << job.err;
    std::vector<nlohmann::json> printed = job.Records("item");
    std::vector<nlohmann::json> written;
    std::istringstream lines(ReadFile(jsonl));
    for (std::string line; std::getline(lines, line);)
        written.push_back(nlohmann::json::parse(line));
    ASSERT_FALSE(printed.empty());
    ASSERT_EQ(written.size(), printed.size());
    for (size_t i = 0; i < printed.size(); ++i) {
        printed[i].erase("time");
        ASSERT_TRUE(written[i].contains("time"));
        written[i].erase("time");
        EXPECT_EQ(written[i], printed[i]);
    }

    // NUL lists, one pair per share in --share order; the renamed directory
    // comes with its entries, its old name is in the removed list.
    fs::rename(fs::path(shares[1]) / "d1 renamed", fs::path(shares[1]) / "d1 again");
    const std::string list = (dir / "list").native();
    job = Job(1, 1, shares, "nul", {"--changes-out", list});
    ASSERT_EQ(job.status, 0) << job.err;
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(ReadFile(list + ".1"), std::string());
    EXPECT_EQ(ReadFile(list + ".1.removed"), std::string());
    const std::string copied = ReadFile(list + ".2");
    for (const char* path : {"./d1 again", "./d1 again/f1", "./d1 again/sub", "./d1 again/sub/f2"})
        EXPECT_THAT(copied, HasSubstr(std::string(path) + '\0')) << path;
    EXPECT_EQ(ReadFile(list + ".2.removed"), std::string("./d1 renamed") + '\0');

    // A job that does not hand its changes on leaves no list, not even an old one.
    const Result failed =
        Job(1, 1, {shares[0], Share("nowhere")}, "notProcessed", {"--changes-out", list});
    EXPECT_EQ(failed.status, 3) << failed.err;
    for (const char* suffix : {".1", ".1.removed", ".2", ".2.removed"})
        EXPECT_FALSE(fs::exists(list + suffix)) << suffix;
    const Result usage = Snapscan({"job", "--client-id", "1", "--subclient-id", "1", "--share",
                                   shares[0], "--results-dir", (dir / "r").native(), "--map-file",
                                   (dir / "r" / "map").native(), "--changes-format", "jsonl"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, HasSubstr("--changes-out"));
}

}  // namespace
