// The audit's walk on hand-made trees: it never leaves a snapshot (links, ".."),
// it finds exactly the differences there are, and a sample is the same for the
// same seed and about the share of directories asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/temp_files.h"
#include "tools/snapscan/tree_walk.h"

namespace {

using snapscan::EntryState;

// Collects what a pair walk reports, keyed by path. A mutex guards both maps because the tests
// also walk with four threads. A later report for the same path replaces an earlier one.
class Recorder : public snapscan::PairVisitor {
public:
    void OnDifference(std::string_view, std::string_view currentPath, const EntryState&,
                      const EntryState& current, unsigned bits, std::string&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Keyed by the current side's path. DifferenceText turns the bits into text whose first
        // word ("size", "added", "mode", "removed") is what the tests check.
        differences[std::string(currentPath)] = snapscan::DifferenceText(bits, current);
    }
    void OnProblem(std::string_view path, const std::string& problem) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        problems[std::string(path)] = problem;
    }
    std::map<std::string, std::string> differences;
    std::map<std::string, std::string> problems;

private:
    std::mutex m_mutex;
};

TEST(TreeWalkTest, LookupsNeverLeaveTheTree) {
    snapscan_test::TempDir dir;
    dir.WriteFile("tree/d/file", "x");
    dir.WriteFile("outside/secret", "s");
    // tree/out points at the sibling directory outside, so any lookup that followed it would reach
    // outside/secret.
    ASSERT_EQ(::symlink((dir.Path() + "/outside").c_str(), dir.Join("tree/out").c_str()), 0);
    snapscan::SnapshotTree tree;
    std::string error;
    ASSERT_TRUE(tree.Open(dir.Join("tree"), error)) << error;

    struct Case {
        const char* path;
        bool present;
        uint32_t type;
    };
    constexpr Case kCases[] = {
        {"/d/file", true, S_IFREG},  {"/d", true, S_IFDIR},
        {"/out", true, S_IFLNK},                                   // the link itself
        {"/out/secret", false, 0},                                 // not through it
        {"/missing/file", false, 0}, {"/d/file/below", false, 0},  // below a file
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EntryState state;
        // Lookup succeeds for absent paths too, including one below a regular file. Absence shows
        // only in state.present.
        ASSERT_TRUE(tree.Lookup(c.path, state, error)) << error;
        EXPECT_EQ(state.present, c.present);
        if (c.present) {
            EXPECT_EQ(state.type, c.type);
        }
    }
    // A negative result is expected for a link, and for ".." that climbs above the root, whether
    // at the start or after a real directory.
    EXPECT_LT(tree.OpenDirectory("/out"), 0);
    EXPECT_LT(tree.OpenDirectory("/../outside"), 0);
    EXPECT_LT(tree.OpenDirectory("/d/../../outside"), 0);
    // A non-negative result is a descriptor the caller owns and must close.
    const int fd = tree.OpenDirectory("/d");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST(TreeWalkTest, APairWalkFindsEveryDifferenceAndNoOther) {
    snapscan_test::TempDir dir;
    // Both sides get the same unchanged entries, among them a link to "/" that the walk must
    // report as an entry but never descend into.
    for (const char* side : {"base", "current"}) {
        const std::string root = std::string(side) + "/";
        dir.WriteFile(root + "same", "same");
        dir.WriteFile(root + "d/kept", "kept");
        ASSERT_EQ(::symlink("/", dir.Join(root + "link").c_str()), 0);
    }
    dir.WriteFile("base/modified", "short");
    dir.WriteFile("current/modified", "longer now");
    dir.WriteFile("base/gone", "gone");
    dir.WriteFile("current/d/new", "new");
    dir.WriteFile("current/newdir/inside", "in");
    dir.WriteFile("base/mode", "m", 0644);
    dir.WriteFile("current/mode", "m", 0600);
    // This name holds a high byte and a line feed and exists only in current. The map key must
    // match it byte for byte.
    dir.WriteFile(std::string("current/odd\xff\n"), "odd");
    // Equal times where the content is equal, so that only real changes differ.
    for (const char* path : {"same", "d/kept", "mode", "link"}) {
        struct stat info;
        ASSERT_EQ(::lstat(dir.Join(std::string("base/") + path).c_str(), &info), 0);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(std::string("current/") + path).c_str(), times,
                              AT_SYMLINK_NOFOLLOW),
                  0);
    }
    // The roots and d also take base's times, since writing entries into them changed their
    // modification times. Without this, they would show up as differences that the expected map
    // does not hold.
    for (const char* path : {"", "/d"}) {
        struct stat info;
        ASSERT_EQ(::stat(dir.Join(std::string("base") + path).c_str(), &info), 0);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(std::string("current") + path).c_str(), times, 0),
                  0);
    }
    snapscan::SnapshotTree base;
    snapscan::SnapshotTree current;
    std::string error;
    ASSERT_TRUE(base.Open(dir.Join("base"), error)) << error;
    ASSERT_TRUE(current.Open(dir.Join("current"), error)) << error;
    // Two trees built file by file are not taken as keeping identity. The same holds for the walks
    // below, which set options.identity to false.
    EXPECT_FALSE(snapscan::SnapshotsKeepIdentity(base, current)) << "copies, not snapshots";

    // One thread and four threads must give the same set of differences.
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        snapscan::WalkOptions options;
        options.threads = threads;
        options.identity = false;
        Recorder recorder;
        const snapscan::WalkStats stats =
            snapscan::WalkSnapshotPair(base, current, options, recorder);
        const std::map<std::string, std::string> expected = {
            {"/modified", "size"},  // same second, maybe: mtime may or may not differ
            {"/gone", "removed"},        {"/d/new", "added"}, {"/newdir", "added"},
            {"/newdir/inside", "added"}, {"/mode", "mode"},   {std::string("/odd\xff\n"), "added"},
        };
        std::string found;
        for (const auto& [path, text] : recorder.differences) found += path + " " + text + "; ";
        // Exactly the expected paths, no more and no fewer. On failure, everything found is
        // printed joined.
        ASSERT_EQ(recorder.differences.size(), expected.size()) << found;
        for (const auto& [path, text] : expected) {
            ASSERT_EQ(recorder.differences.count(path), 1u) << path;
            // rfind(text, 0) == 0 tests for a prefix, so any words after the expected one do not
            // fail the check.
            EXPECT_EQ(recorder.differences[path].rfind(text, 0), 0u)
                << path << ": " << recorder.differences[path];
        }
        EXPECT_TRUE(recorder.problems.empty());
        EXPECT_EQ(stats.directories, 3u);  // the roots, d and newdir: never through the link
    }
}

// A chain of `levels` directories named `name`, one in the other, below `root`,
// with the file "leaf" holding `leaf` (and, when `withNew`, an empty file "new")
// at the bottom. Made from directory handles: its paths are longer than the
// kernel takes in one call.
void MakeDeepChain(const std::string& root, int levels, const std::string& name,
                   const std::string& leaf, bool withNew) {
    // Each level is made and opened relative to the previous handle, and the old handle is then
    // closed. No call ever gets a path longer than one 200-byte name.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << root;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    // When withNew is false, added is 0, so the check passes and nothing is closed.
    const int added = withNew ? ::openat(fd, "new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : 0;
    EXPECT_GE(added, 0);
    if (withNew && added >= 0) ::close(added);
    const int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(fd);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::write(file, leaf.data(), leaf.size()), static_cast<ssize_t>(leaf.size()));
    ::close(file);
}

// Removes what MakeDeepChain made (and any files at its bottom), which the
// temporary directory's own removal cannot reach by path.
void RemoveDeepChain(const std::string& root, int levels, const std::string& name) {
    // Opens the levels from the top down and stops at the first that fails. It then works back up:
    // the deepest handle loses its files, each other handle removes the directory below it (empty
    // by then), and each handle is closed.
    std::vector<int> fds = {::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (int i = 0; i < levels && fds.back() >= 0; ++i)
        fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = fds.size(); i-- > 0;) {
        if (fds[i] < 0) continue;
        if (i + 1 == fds.size()) {
            // Errors are ignored here; for example, the base chain has no "new".
            for (const char* file : {"leaf", "new"}) ::unlinkat(fds[i], file, 0);
        } else {
            ::unlinkat(fds[i], name.c_str(), AT_REMOVEDIR);
        }
        ::close(fds[i]);
    }
}

constexpr int kDeepLevels = 30;  // of 200-byte names: 6,030 bytes of path

TEST(TreeWalkTest, TreesDeeperThanAPathCanBeAreWalkedAndLookedUp) {
    snapscan_test::TempDir dir;
    const std::string name(200, 'd');
    dir.MakeDir("base");
    dir.MakeDir("current");
    // Removed whatever the checks find: its paths are too long for the
    // temporary directory's own removal.
    struct Chains {
        // Declared after dir, so the destructor runs before dir's removal on every way out of the
        // test, a failed ASSERT included.
        ~Chains() {
            for (const char* side : {"base", "current"})
                RemoveDeepChain(dir.Join(side), kDeepLevels, name);
        }
        const snapscan_test::TempDir& dir;
        const std::string& name;
    } chains{dir, name};
    MakeDeepChain(dir.Join("base"), kDeepLevels, name, "short", false);
    MakeDeepChain(dir.Join("current"), kDeepLevels, name, "longer now", true);
    std::string deep;
    for (int i = 0; i < kDeepLevels; ++i) deep += "/" + name;
    // The whole path is longer than 4096 bytes, the usual Linux path limit, so the walk cannot
    // rely on opening whole paths.
    ASSERT_GT(deep.size(), 4096u);

    snapscan::SnapshotTree base;
    snapscan::SnapshotTree current;
    std::string error;
    ASSERT_TRUE(base.Open(dir.Join("base"), error)) << error;
    ASSERT_TRUE(current.Open(dir.Join("current"), error)) << error;
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        snapscan::WalkOptions options;
        options.threads = threads;
        options.identity = false;
        Recorder recorder;
        const snapscan::WalkStats stats =
            snapscan::WalkSnapshotPair(base, current, options, recorder);
        // The message is built only on failure, when problems is non-empty. It prints the first
        // problem, with its path cut to 40 bytes.
        EXPECT_TRUE(recorder.problems.empty()) << recorder.problems.begin()->first.substr(0, 40)
                                               << ": " << recorder.problems.begin()->second;
        EXPECT_EQ(recorder.differences.count(deep + "/new"), 1u);
        ASSERT_EQ(recorder.differences.count(deep + "/leaf"), 1u);
        EXPECT_EQ(recorder.differences[deep + "/leaf"].rfind("size", 0), 0u);
        // kDeepLevels + 1 directories: the root plus each level of the chain.
        EXPECT_EQ(stats.directories, static_cast<uint64_t>(kDeepLevels + 1));
    }
    EntryState state;
    // Lookup has to resolve a path this long too, not only the walk.
    ASSERT_TRUE(current.Lookup(deep + "/new", state, error)) << error;
    EXPECT_TRUE(state.present);
    EXPECT_EQ(state.type, static_cast<uint32_t>(S_IFREG));

    // Every entry below the top of the chain, listed from handles.
    std::vector<std::string> listed;
    // The callback gets each entry's path relative to "/" + name and returns true to go on.
    ASSERT_TRUE(snapscan::ListTreeBelow(
        current, "/" + name,
        [&](std::string_view relative, std::string&) {
            listed.emplace_back(relative);
            return true;
        },
        error))
        << error;
    // Below the top level lie the other 29 chain directories plus leaf and new: 31 entries.
    EXPECT_EQ(listed.size(), static_cast<size_t>(kDeepLevels - 1 + 2));
    // deep with its first "/" + name removed is the relative path of the bottom directory, so new
    // appears once as that plus "/new".
    EXPECT_EQ(std::count(listed.begin(), listed.end(), deep.substr(name.size() + 1) + "/new"), 1);
}

TEST(TreeWalkTest, SnapshotRootsAreOpenedWithoutFollowingLinks) {
    snapscan_test::TempDir dir;
    dir.WriteFile("share/.snapshot/real/file", "x");
    dir.WriteFile("elsewhere/.snapshot/planted/secret", "s");
    dir.WriteFile("linked-share/keep", "k");
    // share/.snapshot/link points at a real snapshot inside the same share; it still must not be
    // opened as one.
    ASSERT_EQ(::symlink(dir.Join("share/.snapshot/real").c_str(),
                        dir.Join("share/.snapshot/link").c_str()),
              0);
    // linked-share/.snapshot points at elsewhere/.snapshot, so following it would open planted,
    // which holds secret.
    ASSERT_EQ(::symlink(dir.Join("elsewhere/.snapshot").c_str(),
                        dir.Join("linked-share/.snapshot").c_str()),
              0);
    struct Case {
        const char* name;
        const char* directory;
        const char* below;  // "": Open(directory)
        bool opens;
    };
    constexpr Case kCases[] = {
        {"a snapshot", "share", ".snapshot/real", true},
        {"a link at the snapshot's name", "share", ".snapshot/link", false},
        {"a link at .snapshot", "linked-share", ".snapshot/planted", false},
        {"a root that is a link", "share/.snapshot/link", "", false},
        {"a root that is a directory", "share/.snapshot/real", "", true},
        {"out of the directory", "share", ".snapshot/../../elsewhere", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        snapscan::SnapshotTree tree;
        std::string error;
        // An empty below selects Open on the directory itself. Otherwise, OpenBelow resolves below
        // inside directory.
        const bool opened = *c.below == '\0'
                                ? tree.Open(dir.Join(c.directory), error)
                                : tree.OpenBelow(dir.Join(c.directory), c.below, error);
        EXPECT_EQ(opened, c.opens) << error;
        if (!c.opens) {
            // Every refusal must explain itself in error.
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(TreeWalkTest, IdentityIsToldFromTheRootsNotFromFilesAUserCanReplace) {
    snapscan_test::TempDir dir;
    // Snapshots that keep inode numbers look like this: the same inode on both
    // sides for what did not change (here hard links), one top-level file.
    dir.WriteFile("base/only-file", "same");
    dir.MakeDir("current");
    // A hard link gives current the same inode as base for the only file.
    ASSERT_EQ(::link(dir.Join("base/only-file").c_str(), dir.Join("current/only-file").c_str()), 0);
    const auto keep = [&](const std::string& baseRoot, const std::string& currentRoot) {
        snapscan::SnapshotTree base;
        snapscan::SnapshotTree current;
        std::string error;
        EXPECT_TRUE(base.Open(baseRoot, error)) << error;
        EXPECT_TRUE(current.Open(currentRoot, error)) << error;
        return snapscan::SnapshotsKeepIdentity(base, current);
    };
    // One root opened twice sees the same inode on both sides and is expected to keep identity.
    EXPECT_TRUE(keep(dir.Join("base"), dir.Join("base"))) << "one root, one inode";
    // The answer before the swap is only recorded. The test requires only that replacing the file
    // leaves it unchanged.
    const bool before = keep(dir.Join("base"), dir.Join("current"));
    // A user of the share replaces that file by a copy with the same size and mtime.
    struct stat info;
    ASSERT_EQ(::stat(dir.Join("current/only-file").c_str(), &info), 0);
    ASSERT_EQ(::unlink(dir.Join("current/only-file").c_str()), 0);
    // The copy has a new inode but the same size, and it gets the old file's times just below.
    dir.WriteFile("current/only-file", "same");
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join("current/only-file").c_str(), times, 0), 0);
    EXPECT_EQ(keep(dir.Join("base"), dir.Join("current")), before)
        << "a file a user can replace chose how the audit compares";
}

TEST(TreeWalkTest, ASampleIsTheSameForTheSameSeedAndAboutTheShareAskedFor) {
    int taken = 0;
    int sameForOtherSeed = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string path = "/dir" + std::to_string(i);
        // The second argument acts as a share in hundredths: 10 must take about 1,000 of 10,000
        // paths (800 to 1,200 pass), and 100 takes every path. The same path and seed always give
        // the same answer.
        const bool sampled = snapscan::SampledDirectory(path, 10, 7);
        EXPECT_EQ(sampled, snapscan::SampledDirectory(path, 10, 7));
        EXPECT_TRUE(snapscan::SampledDirectory(path, 100, 7));
        if (sampled) ++taken;
        // Counts paths that seed 8 also takes. Fewer than 300 of the roughly 1,000 may overlap;
        // independent 10% choices would share about 100.
        if (sampled && snapscan::SampledDirectory(path, 10, 8)) ++sameForOtherSeed;
    }
    EXPECT_GT(taken, 800);
    EXPECT_LT(taken, 1200);
    EXPECT_LT(sameForOtherSeed, 300) << "another seed takes other directories";
}

}  // namespace
