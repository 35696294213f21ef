// `snapscan apply` against arraysim: random rounds of changes, each a job and
// an apply to a mirror, with the array's changed ranges and without, by one
// worker and by four. After every round the mirror must equal the job's
// snapshot, by the CLI's own comparison and by the independent one here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

// The name of the mirror's record directory, skipped only at the top of a tree.
constexpr const char* kMeta = ".snapscan-mirror";

// A tree as path -> type, permissions, size, mtime (ns), content or link
// target, and which earlier path it is hard-linked to. The mirror's record
// directory and the array's ".snapshot" at the top are not part of the tree.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // Maps a file identity (device, inode) to the first path seen for it. Paths are visited in
    // sorted order, so every later link names the same first path in both trees.
    std::map<std::pair<dev_t, ino_t>, std::string> firstName;
    struct stat top;
    EXPECT_EQ(::lstat(root.c_str(), &top), 0);
    // The root is compared by mode and mtime only, so the mirror's top directory must carry the
    // snapshot's times.
    tree["."] = std::to_string(top.st_mode) + ":" + std::to_string(top.st_mtim.tv_sec) + "." +
                std::to_string(top.st_mtim.tv_nsec);
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().native();
        // Only the top level is skipped; a nested ".snapshot" counts as a normal entry.
        // disable_recursion_pending keeps the iterator out of the skipped directory.
        if (it.depth() == 0 && (name == ".snapshot" || name == kMeta)) {
            it.disable_recursion_pending();
            continue;
        }
        paths.push_back(it->path());
    }
    // Sorting makes hard-link first names and the comparison order independent of directory
    // listing order.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        const std::string relative = path.lexically_relative(root).native();
        struct stat info;
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        std::string entry = std::to_string(info.st_mode) + ":" +
                            std::to_string(info.st_mtim.tv_sec) + "." +
                            std::to_string(info.st_mtim.tv_nsec) + ":";
        if (S_ISREG(info.st_mode)) {
            // The whole content is part of the entry, so any differing byte fails the comparison.
            entry += std::to_string(info.st_size) + ":" + ReadFile(path);
            if (info.st_nlink > 1) {
                // try_emplace keeps the first path. The first path itself is therefore marked
                // "linked to" itself, and the link count must match between the trees.
                auto [first, added] = firstName.try_emplace({info.st_dev, info.st_ino}, relative);
                entry += ":linked to " + first->second + " of " + std::to_string(info.st_nlink);
            }
        } else if (S_ISLNK(info.st_mode)) {
            // lstat does not follow links, so a symlink is compared by its target text, dangling
            // or not.
            entry += fs::read_symlink(path).native();
        }
        tree[relative] = entry;
    }
    return tree;
}

// Random changes: seeded, so that a failing round can be replayed.
class Mutator {
public:
    Mutator(fs::path share, unsigned seed) : m_share(std::move(share)), m_random(seed) {}

    // The counter suffix makes every name unique within one Mutator, so a new entry never collides
    // with an existing one, whatever piece is picked.
    std::string Name() {
        static const char* const kPieces[] = {"plain", "new\nline",  "#hash",       ";semi",
                                              "-dash", "with space", "caf\xc3\xa9", "\xff-bytes"};
        return std::string(kPieces[Pick(std::size(kPieces))]) + "-" + std::to_string(++m_counter);
    }

    void Populate(int entries) {
        for (int i = 0; i < entries; ++i) {
            // One entry in four is a directory; the rest are files of 1 to 100000 bytes. RandomDir
            // is asked again each time, so new directories can nest.
            if (Pick(4) == 0)
                fs::create_directories(RandomDir() / Name());
            else
                WriteFile(RandomDir() / Name(), Content(1 + Pick(100000)));
        }
    }

    void Round(int changes) {
        for (int i = 0; i < changes; ++i) Change();
    }

    std::vector<std::string> journal;

private:
    // Picks uniformly from 0 to n - 1 inclusive.
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

    std::string Content(size_t size) {
        std::string text(size, '\0');
        for (char& c : text) c = static_cast<char>('a' + Pick(26));
        return text;
    }

    // Sorted so that, for a given seed, each pick depends only on the tree's contents and not on
    // the order the directory listing returns. Symlinks are left out of both lists.
    std::vector<fs::path> Entries(bool directories) {
        std::vector<fs::path> found;
        for (auto it = fs::recursive_directory_iterator(m_share);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it.depth() == 0 && it->path().filename() == ".snapshot") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_symlink()) continue;
            if (it->is_directory() == directories) found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path RandomDir() {
        std::vector<fs::path> dirs = Entries(true);
        // The share is always a candidate, so the list is never empty.
        dirs.push_back(m_share);
        return dirs[Pick(dirs.size())];
    }

    void Overwrite(const fs::path& file, uint64_t offset, const std::string& bytes) {
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // file and dir are picked before the switch, and an empty path means there was none. Pick(14)
    // makes the default branch case 13. A branch that returns early leaves no journal line.
    void Change() {
        const std::vector<fs::path> files = Entries(false);
        const std::vector<fs::path> dirs = Entries(true);
        const fs::path file = files.empty() ? fs::path() : files[Pick(files.size())];
        const fs::path dir = dirs.empty() ? fs::path() : dirs[Pick(dirs.size())];
        switch (Pick(14)) {
            case 0: {  // a new deep tree
                fs::path at = RandomDir();
                for (size_t depth = 1 + Pick(6); depth > 0; --depth) {
                    at /= Name();
                    fs::create_directories(at);
                    WriteFile(at / Name(), Content(1 + Pick(5000)));
                }
                journal.push_back("tree " + at.native());
                return;
            }
            case 1: {
                const fs::path added = RandomDir() / Name();
                WriteFile(added, Content(Pick(200000)));
                journal.push_back("add " + added.native());
                return;
            }
            case 2:  // append
                if (file.empty() || !fs::is_regular_file(file)) return;
                WriteFile(file, ReadFile(file) + Content(1 + Pick(50000)));
                journal.push_back("append " + file.native());
                return;
            case 3:  // overwrite in the middle, same size
                if (file.empty() || fs::file_size(file) < 2) return;
                {
                    const uint64_t size = fs::file_size(file);
                    // at is below size, so at least one byte is written. For example, size 10 and
                    // at 7 allow at most 3 bytes, and the file keeps its size.
                    const uint64_t at = Pick(size);
                    Overwrite(file, at, Content(std::min<uint64_t>(size - at, 1 + Pick(9000))));
                    journal.push_back("overwrite " + file.native());
                }
                return;
            case 4:  // truncate
                if (file.empty()) return;
                // Pick(size + 1) yields 0 to size, so a truncate may keep the size unchanged.
                fs::resize_file(file, Pick(fs::file_size(file) + 1));
                journal.push_back("truncate " + file.native());
                return;
            case 5: {  // a sparse file, or a hole written into
                const fs::path sparse = Pick(2) || file.empty() ? RandomDir() / Name() : file;
                if (!fs::exists(sparse)) WriteFile(sparse, "");
                // Extending to 4u << 20 bytes (4 MiB) leaves a hole. The write can start near the
                // end and grow the file past that size.
                fs::resize_file(sparse, 4u << 20);
                Overwrite(sparse, Pick(4u << 20), Content(1 + Pick(5000)));
                journal.push_back("sparse " + sparse.native());
                return;
            }
            case 6:
                if (file.empty()) return;
                fs::remove(file);
                journal.push_back("delete " + file.native());
                return;
            case 7:
                if (dir.empty()) return;
                fs::remove_all(dir);
                journal.push_back("delete tree " + dir.native());
                return;
            case 8:
                if (file.empty()) return;
                {
                    const fs::path to = (Pick(2) ? file.parent_path() : RandomDir()) / Name();
                    fs::rename(file, to);
                    journal.push_back("move " + file.native() + " -> " + to.native());
                }
                return;
            case 9:
                if (dir.empty()) return;
                {
                    fs::path target = RandomDir();
                    // A target whose path text starts with dir's would move the tree into itself,
                    // so the share is used instead. A sibling whose name merely starts the same
                    // way also falls back, which only narrows the choice.
                    if (target.native().rfind(dir.native(), 0) == 0) target = m_share;
                    const fs::path to = target / Name();
                    fs::rename(dir, to);
                    journal.push_back("move tree " + dir.native() + " -> " + to.native());
                    if (Pick(2) == 0) {
                        // Recreating the old name covers a new tree appearing where a moved one
                        // used to be.
                        fs::create_directories(dir);
                        WriteFile(dir / Name(), Content(100));
                        journal.push_back("new tree at the old name " + dir.native());
                    }
                }
                return;
            case 10:  // a hard link
                if (file.empty()) return;
                {
                    const fs::path link = RandomDir() / Name();
                    fs::create_hard_link(file, link);
                    journal.push_back("link " + file.native() + " as " + link.native());
                }
                return;
            case 11: {  // a symlink, dangling or not, absolute or relative
                const fs::path link = RandomDir() / Name();
                // The target is either the chosen file's path as listed or "../" plus a fresh name
                // that names nothing, which leaves the link dangling.
                fs::create_symlink(Pick(2) && !file.empty() ? file : fs::path("../" + Name()),
                                   link);
                journal.push_back("symlink " + link.native());
                return;
            }
            case 12:  // a mode
                if (file.empty()) return;
                fs::permissions(file, Pick(2) ? fs::perms(0640) : fs::perms(0755));
                journal.push_back("chmod " + file.native());
                return;
            default:  // a swap of two names
                // Two distinct files trade names through a fresh third name. The same file picked
                // twice ends the change.
                if (files.size() < 2) return;
                {
                    const fs::path other = files[Pick(files.size())];
                    if (other == file) return;
                    const fs::path aside = file.parent_path() / Name();
                    fs::rename(file, aside);
                    fs::rename(other, file);
                    fs::rename(aside, other);
                    journal.push_back("swap " + file.native() + " <-> " + other.native());
                }
                return;
        }
    }

    fs::path m_share;
    std::mt19937 m_random;
    unsigned m_counter = 0;
};

class ApplyTest : public E2eTest {
protected:
    // A release that keeps changed ranges with a changelist, compared in small blocks.
    void SetUp() override {
        arrayArgs = {"--release", "v8.2.2.0", "--diff-block-bytes", "4096"};
        E2eTest::SetUp();
    }

    // The read path of the share from the job's map file.
    std::string ReadPath(const std::string& share, const std::string& tag) {
        // The map is expected to read "m:<share>/:<path>" plus two trailing characters, which are
        // dropped. Without that prefix, or when the file is too short, the result is empty.
        const std::string map = ReadFile(dir / "results" / tag / "map");
        const std::string prefix = "m:" + share + "/:";
        if (map.rfind(prefix, 0) != 0 || map.size() < prefix.size() + 2) return std::string();
        return map.substr(prefix.size(), map.size() - prefix.size() - 2);
    }

    Result RunJob(const std::string& share, const std::string& tag) {
        // Client and subclient 1 match the ids Apply passes. Each job rewrites changes.jsonl,
        // which the following Apply reads.
        return Job(1, 1, {share}, tag,
                   {"--skip-cleanup", "--changes-out", (dir / "changes.jsonl").string(),
                    "--changes-format", "jsonl"});
    }

    Result Apply(const std::string& share, const fs::path& mirror,
                 std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"apply",
                                         "--client-id",
                                         "1",
                                         "--subclient-id",
                                         "1",
                                         "--share",
                                         share,
                                         "--to",
                                         mirror.native(),
                                         "--changes",
                                         (dir / "changes.jsonl").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Snapscan(args);
    }
};

struct Variant {
    const char* name;
    bool regions;
    const char* jobs;
};

// The first character of jobs and the regions flag both feed the seed, so each variant mutates
// differently.
constexpr Variant kVariants[] = {
    {"ranges from the array, one worker", true, "1"},
    {"whole copies, one worker", false, "1"},
    {"ranges from the array, four workers", true, "4"},
};

TEST_F(ApplyTest, EveryRoundLeavesTheMirrorEqualToTheJobsSnapshot) {
    // Changelists keep changed ranges: apply patches files by them unless told not to.
    credentialsExtra = "changedRegions = 1\n";
    WriteCredentials(0600);
    for (const Variant& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        const unsigned seed =
            20261213 + static_cast<unsigned>(variant.jobs[0]) + (variant.regions ? 7u : 0u);
        const std::string share = Share("s1");
        // The share is rebuilt for every variant. Each variant also gets its own mirror
        // (mirror-1r, mirror-1w, mirror-4r), so the variants do not share state.
        fs::remove_all(share);
        fs::create_directories(share);
        Mutator mutator(share, seed);
        mutator.Populate(40);
        const fs::path mirror =
            dir / (std::string("mirror-") + variant.jobs + (variant.regions ? "r" : "w"));
        fs::create_directories(mirror);
        std::vector<std::string> extra = {"--jobs", variant.jobs, "--verify"};
        if (!variant.regions) extra.push_back("--no-regions");
        int unpatchedRounds = 0;
        // Rounds 0 to 3 make four in all. Round 0 makes no changes and mirrors the populated
        // share.
        for (int round = 0; round <= 3; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
            if (round > 0) mutator.Round(14);
            const std::string tag = std::string(variant.jobs) + "-" + std::to_string(round);
            const Result job = RunJob(share, tag);
            ASSERT_EQ(job.status, 0) << job.err;
            const Result applied = Apply(share, mirror, extra);
            ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
            // A round counts as unpatched when the output reports no nonzero "N patched".
            if (!::testing::Matches(::testing::ContainsRegex(" [1-9][0-9]* patched"))(applied.out))
                ++unpatchedRounds;
            EXPECT_THAT(applied.out, HasSubstr("0 differences, 0 not compared"));
            if (round == 0)
                EXPECT_THAT(applied.out, HasSubstr("copied whole"));
            else
                EXPECT_THAT(applied.out, HasSubstr("the changes since job"));
            // The mirror is compared with the snapshot the job read, found through its map file.
            const auto expected = Tree(ReadPath(share, tag));
            const auto got = Tree(mirror);
            for (const auto& [path, entry] : expected) {
                const auto found = got.find(path);
                if (found == got.end())
                    ADD_FAILURE() << "missing from the mirror: " << path;
                else if (found->second != entry)
                    ADD_FAILURE() << "differs: " << path
                                  << "\n  mirror:   " << found->second.substr(0, 200)
                                  << "\n  snapshot: " << entry.substr(0, 200);
            }
            for (const auto& [path, entry] : got)
                if (expected.count(path) == 0) ADD_FAILURE() << "only in the mirror: " << path;
            // On a mismatch, the journal of this round's changes is reported. The return ends the
            // whole test, so the remaining variants are skipped.
            if (got != expected || HasFailure()) {
                for (const auto& line : mutator.journal) ADD_FAILURE() << line;
                return;
            }
            // Cleared so that a failure lists only the changes of the round that failed.
            mutator.journal.clear();
        }
        // The full copy patches nothing; with ranges some later round must.
        if (variant.regions) {
            // Four rounds are counted, so with ranges at least one of them must patch. Without
            // ranges every one of the four must patch nothing.
            EXPECT_LT(unpatchedRounds, 4);
        } else {
            EXPECT_EQ(unpatchedRounds, 4);
        }
    }
}

}  // namespace
