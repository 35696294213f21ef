// The changes writer: what each item puts in which list, item paths that would
// reach outside the share, and that nothing is visible before Commit().

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.h"
#include "tools/snapscan/changes_writer.h"

namespace {

using snapscan::ChangesFormat;
using snapscan::ChangesWriter;
using snapscan_test::ReadFile;
using snapscan_test::TempDir;

// Builds a compare item with only type, path and old path set. Judging by where the tests expect
// each path to land, type 2 puts its path in the changes list, type 3 puts the new path there and
// the old one in the removals, and type 4 puts its path (and old path, if any) in the removals.
FileServerSnapshotCompareItem Item(int32_t type, const std::string& path,
                                   const std::string& oldPath = "") {
    FileServerSnapshotCompareItem item;
    item.type = type;
    item.path = path;
    item.oldPath = oldPath;
    return item;
}

// Ends every path with a NUL, the last one included, so {"./a", "./b"} gives "./a\0./b\0". That is
// the whole text of a NUL-format list.
std::string Nul(std::initializer_list<const char*> paths) {
    std::string text;
    for (const char* path : paths) {
        text += path;
        text += '\0';
    }
    return text;
}

TEST(ChangesWriterTest, EachItemGoesToItsListAndRenamedDirectoriesComeWhole) {
    TempDir dir;
    // The snapshot holds the renamed directory with its entries.
    const std::string snapshot = dir.MakeDir("share/.snapshot/s1");
    dir.WriteFile("share/.snapshot/s1/new dir/a", "a");
    dir.WriteFile("share/.snapshot/s1/new dir/sub/b", "b");
    const std::string share = dir.Join("share");
    const std::string list = dir.Join("out/changes");
    dir.MakeDir("out");
    {
        // The third argument is the number of shares; with one share in NUL format the list keeps
        // the given name unnumbered.
        ChangesWriter writer(list, ChangesFormat::kNul, 1);
        std::string error;
        // The share is given with two trailing slashes, and every expected path still starts with
        // a single "./", so the extra slashes do not show up in the output.
        ASSERT_TRUE(writer.BeginShare(0, share + "//", snapshot, error)) << error;
        // The item for the share root itself is listed as ".". Names starting with '#' or '-', or
        // holding a newline, go in unchanged behind "./". A directory item with a trailing slash
        // is written without it.
        for (const auto& item : {
                 Item(2, share + "/"),
                 Item(2, share + "/file\nwith newline"),
                 Item(2, share + "/#comment to rsync"),
                 Item(2, share + "/-option to tar"),
                 Item(3, share + "/moved", share + "/old name"),
                 Item(3, share + "/new dir/", share + "/old dir/"),
                 Item(2, share + "/new dir/a"),  // listed with its directory already
                 Item(4, share + "/gone/"),
                 Item(4, share + "/;gone too"),
                 // Two names of one hard-linked inode removed: one item, both paths.
                 Item(4, share + "/link one/", share + "/link two/"),
             }) {
            ASSERT_TRUE(writer.Add(item, error)) << error;
        }
        // Nothing shows under the lists' names before the commit.
        const std::vector<std::string> pending = snapscan_test::DirectoryNames(dir.Join("out"));
        // Before the commit, "out" holds two entries, one per list, and neither has a final name.
        // A reader polling for "changes" therefore never sees a half-written list.
        EXPECT_EQ(pending.size(), 2u);
        for (const std::string& name : pending) {
            EXPECT_NE(name, "changes");
            EXPECT_NE(name, "changes.removed");
        }
        // Only the commit gives the pending files their final names.
        ASSERT_TRUE(writer.Commit(error)) << error;
    }
    EXPECT_EQ(snapscan_test::DirectoryNames(dir.Join("out")),
              (std::vector<std::string>{"changes", "changes.removed"}));
    std::string copied = ReadFile(list);
    // The directory walk's order is the file system's: compare as a sorted list.
    std::vector<std::string> paths;
    // Every path, the last one included, must end in a NUL; a missing terminator fails the
    // assertion here.
    for (size_t start = 0; start < copied.size();) {
        const size_t end = copied.find('\0', start);
        ASSERT_NE(end, std::string::npos);
        paths.push_back(copied.substr(start, end - start));
        start = end + 1;
    }
    std::sort(paths.begin(), paths.end());
    // Every path but the root's begins with "./": no first byte of a name makes rsync take its
    // line for a comment or tar for an option.
    EXPECT_EQ(paths, (std::vector<std::string>{".", "./#comment to rsync", "./-option to tar",
                                               "./file\nwith newline", "./moved", "./new dir",
                                               "./new dir/a", "./new dir/sub", "./new dir/sub/b"}));
    // Removals keep the order they were added in, not a sorted order. The old side of the
    // directory rename comes first, and the hard-link removal adds both of its names.
    EXPECT_EQ(ReadFile(list + ".removed"), Nul({"./old name", "./old dir", "./gone", "./;gone too",
                                                "./link one", "./link two"}));
}

// After each failing Add the writer is destroyed without Commit. The temporary directory must then
// hold only "snapshot", so neither a list nor its pending file survives a refused item.
TEST(ChangesWriterTest, PathsOutsideTheShareFailAndLeaveNoFile) {
    struct Case {
        const char* name;
        const char* path;
        const char* oldPath;
        int32_t type;
        const char* error;
    };
    // "/ifs/sharex" shares a string prefix with "/ifs/share" but is refused, so "below the share"
    // is decided by whole path components. "." and empty components are refused as well as "..".
    constexpr Case kCases[] = {
        {"another share", "/ifs/other/f", "", 2, "is not below the share"},
        {"a prefix of the share's name", "/ifs/sharex/f", "", 2, "is not below the share"},
        {"dot dot", "/ifs/share/../etc/passwd", "", 2, "is not below the share"},
        {"dot component", "/ifs/share/./f", "", 2, "is not below the share"},
        {"empty component", "/ifs/share/a//b", "", 2, "is not below the share"},
        {"old path outside", "/ifs/share/f", "/ifs/other/f", 3, "the old path"},
        {"the root removed", "/ifs/share/", "", 4, "removes the share's root"},
        {"a renamed directory missing from the snapshot", "/ifs/share/d/", "/ifs/share/e/", 3,
         "cannot list the renamed directory"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string list = dir.Join("changes");
        {
            ChangesWriter writer(list, ChangesFormat::kNul, 1);
            std::string error;
            ASSERT_TRUE(writer.BeginShare(0, "/ifs/share", dir.MakeDir("snapshot"), error));
            // The last case fails because the snapshot directory given to BeginShare is empty, so
            // the renamed directory cannot be expanded from it.
            EXPECT_FALSE(writer.Add(Item(c.type, c.path, c.oldPath), error));
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        // Checked after the writer's scope ends, so any cleanup done on destruction has run by
        // now.
        EXPECT_EQ(snapscan_test::DirectoryNames(dir.Path()), std::vector<std::string>{"snapshot"});
    }
}

// The NUL list of one renamed directory item, as sorted paths.
std::vector<std::string> ListedPaths(const std::string& list) {
    // Unlike the loop in the first test, a final path without a NUL is kept rather than failing.
    const std::string copied = ReadFile(list);
    std::vector<std::string> paths;
    for (size_t start = 0; start < copied.size();) {
        size_t end = copied.find('\0', start);
        if (end == std::string::npos) end = copied.size();
        paths.push_back(copied.substr(start, end - start));
        start = end + 1;
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A renamed directory is listed from the snapshot's own directory handle: what
// the changelist calls a directory but is a link there, a link inside it, and a
// link where the snapshot's name or ".snapshot" should be, never take the list
// outside the snapshot.
TEST(ChangesWriterTest, ARenamedDirectoryIsListedWithoutFollowingLinks) {
    struct Case {
        const char* name;
        const char* item;     // below the share, a directory
        bool linkedSnapshot;  // ".snapshot/s1" is a link to the real snapshot
        bool listed;
        std::vector<std::string> paths;
    };
    // A link named as a directory is listed as itself and nothing below it. A link inside a
    // renamed directory is listed but not entered, so "secret.key" never appears. A path that
    // passes through a link, or a snapshot path that is itself a link, makes Add fail.
    const Case cases[] = {
        {"a link the changelist calls a directory", "lnk/", false, true, {"./lnk"}},
        {"a link inside a renamed directory",
         "dir/",
         false,
         true,
         {"./dir", "./dir/inner-link", "./dir/plain"}},
        {"a link on the way to it", "lnk/deeper/", false, false, {}},
        {"a snapshot that is a link", "dir/", true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.WriteFile("secrets/secret.key", "root only");
        dir.MakeDir("secrets/deeper");
        dir.WriteFile("share/.snapshot/real/dir/plain", "p");
        const std::string secrets = dir.Join("secrets");
        // Two links inside the real snapshot point at a directory outside the share holding a file
        // only root should read.
        ASSERT_EQ(::symlink(secrets.c_str(), dir.Join("share/.snapshot/real/lnk").c_str()), 0);
        ASSERT_EQ(
            ::symlink(secrets.c_str(), dir.Join("share/.snapshot/real/dir/inner-link").c_str()), 0);
        // ".snapshot/s1" is a link to the real snapshot directory; only the last case passes it to
        // BeginShare.
        ASSERT_EQ(::symlink(dir.Join("share/.snapshot/real").c_str(),
                            dir.Join("share/.snapshot/s1").c_str()),
                  0);
        const std::string share = dir.Join("share");
        const std::string snapshot = share + "/.snapshot/" + (c.linkedSnapshot ? "s1" : "real");
        const std::string list = dir.Join("changes");
        {
            ChangesWriter writer(list, ChangesFormat::kNul, 1);
            std::string error;
            ASSERT_TRUE(writer.BeginShare(0, share, snapshot, error)) << error;
            const bool added =
                writer.Add(Item(3, share + "/" + c.item, share + "/old name/"), error);
            EXPECT_EQ(added, c.listed) << error;
            // On a refused item the loop moves on without a Commit and without checking a list,
            // since none should exist.
            if (!added) continue;
            ASSERT_TRUE(writer.Commit(error)) << error;
        }
        EXPECT_EQ(ListedPaths(list), c.paths);
    }
}

// JSON lines go to their file in batches from a thread of their own: all of them, in order,
// across shares, and only once committed.
TEST(ChangesWriterTest, ManyJsonLinesArriveInOrder) {
    TempDir dir;
    const std::string list = dir.Join("changes");
    // Each share gets half: share 0 adds f0 to f9999 and share 1 adds f10000 to f19999.
    constexpr int kItems = 20000;  // several batches
    {
        // In JSON-lines format several shares still write one file named "changes"; see PathFor
        // below.
        ChangesWriter writer(list, ChangesFormat::kJsonl, 2);
        std::string error;
        for (int share = 0; share < 2; ++share) {
            const std::string path = "/s" + std::to_string(share);
            ASSERT_TRUE(writer.BeginShare(share, path, path + "/.snapshot/x", error)) << error;
            for (int i = share * kItems / 2; i < (share + 1) * kItems / 2; ++i)
                ASSERT_TRUE(writer.Add(Item(2, path + "/f" + std::to_string(i)), error)) << error;
        }
        // Before the commit there is exactly one entry and it is not yet named "changes", even
        // though the batches have been handed to the writing thread.
        EXPECT_EQ(snapscan_test::DirectoryNames(dir.Path()).size(), 1u);
        EXPECT_NE(snapscan_test::DirectoryNames(dir.Path())[0], "changes");
        ASSERT_TRUE(writer.Commit(error)) << error;
    }
    std::istringstream lines(ReadFile(list));
    std::string line;
    int next = 0;
    while (std::getline(lines, line)) {
        // The expected share comes from the running count. For next = 9999, 19998 / 20000 = 0
        // gives "/s0/f9999"; for next = 10000, 20000 / 20000 = 1 gives "/s1/f10000". Any
        // reordering across the share boundary fails here.
        const std::string path =
            "\"/s" + std::to_string(next * 2 / kItems) + "/f" + std::to_string(next) + "\"";
        ASSERT_NE(line.find("\"path\":" + path), std::string::npos) << next << ": " << line;
        ++next;
    }
    EXPECT_EQ(next, kItems);
}

// A file that cannot grow (a full disk, a size limit) fails the writer and leaves no list.
TEST(ChangesWriterTest, AListThatCannotBeWrittenFailsAndLeavesNothing) {
    // The original file-size limit is saved so it can be restored after each format's run.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Beyond the limit a write fails with EFBIG instead of the signal ending the test.
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    for (const ChangesFormat format : {ChangesFormat::kNul, ChangesFormat::kJsonl}) {
        SCOPED_TRACE(format == ChangesFormat::kNul ? "nul" : "jsonl");
        TempDir dir;
        struct rlimit small = saved;
        // 64 KiB is far below what 20000 items take in either format, so either some Add or the
        // Commit that flushes buffered data must fail.
        small.rlim_cur = 64 * 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool failed = false;
        std::string error;
        {
            ChangesWriter writer(dir.Join("changes"), format, 1);
            ASSERT_TRUE(writer.BeginShare(0, "/s", "/s/.snapshot/x", error)) << error;
            for (int i = 0; i < 20000 && !failed; ++i)
                failed = !writer.Add(Item(2, "/s/f" + std::to_string(i)), error);
            if (!failed) failed = !writer.Commit(error);
        }
        // The limit is restored before the expectations, so the test's own later file operations
        // are not capped.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_TRUE(failed);
        EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
        // A failed write must leave the directory empty, with no list and no pending file.
        EXPECT_EQ(snapscan_test::DirectoryNames(dir.Path()), std::vector<std::string>{});
    }
    signal(SIGXFSZ, previous);
}

TEST(ChangesWriterTest, SeveralSharesGetNumberedListsAndOldOnesGo) {
    struct Case {
        ChangesFormat format;
        size_t shares;
        size_t index;
        const char* path;
    };
    // NUL lists are numbered from 1 by share index only when there are several shares (index 2 of
    // 3 gives "f.3"). JSON-lines output keeps the base name whatever the share count.
    constexpr Case kCases[] = {
        {ChangesFormat::kNul, 1, 0, "f"},   {ChangesFormat::kNul, 3, 0, "f.1"},
        {ChangesFormat::kNul, 3, 2, "f.3"}, {ChangesFormat::kJsonl, 3, 2, "f"},
        {ChangesFormat::kJsonl, 1, 0, "f"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ChangesWriter::PathFor("f", c.format, c.index, c.shares), c.path);
    }
    TempDir dir;
    for (const char* old : {"c.1", "c.1.removed", "c.2", "c.2.removed", "c.3", "keep"})
        dir.WriteFile(old, "old");
    std::string error;
    // A writer for two shares deletes the lists it would write (c.1, c.2) and their removal lists.
    // It leaves c.3, which is outside its share count, and the unrelated "keep".
    ASSERT_TRUE(ChangesWriter(dir.Join("c"), ChangesFormat::kNul, 2).RemoveOld(error)) << error;
    EXPECT_EQ(snapscan_test::DirectoryNames(dir.Path()), (std::vector<std::string>{"c.3", "keep"}));
    dir.MakeDir("d/x");
    // "d" is a non-empty directory, so it cannot be removed as an old JSON-lines file, and
    // RemoveOld reports the failure.
    EXPECT_FALSE(ChangesWriter(dir.Join("d"), ChangesFormat::kJsonl, 1).RemoveOld(error));
    EXPECT_NE(error.find("cannot remove the old changes file"), std::string::npos) << error;
}

}  // namespace

namespace {

// Unlike ListedPaths, bytes after the last NUL are dropped rather than kept as a path.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> paths;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        if (end == std::string::npos) break;
        paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

TEST(ChangesWriterTest, ShardsBalanceBytesAndKeepARenamedTreeInOnePart) {
    TempDir dir;
    const std::string snapshot = dir.MakeDir("share/.snapshot/s1");
    // A renamed directory whose entries weigh as much as the largest file.
    dir.WriteFile("share/.snapshot/s1/tree/a", std::string(600000, 'a'));
    dir.WriteFile("share/.snapshot/s1/tree/deep/b", std::string(400000, 'b'));
    const std::string share = dir.Join("share");
    const std::string list = dir.Join("out/changes");
    dir.MakeDir("out");
    struct Sized {
        const char* name;
        uint64_t size;
    };
    constexpr Sized kFiles[] = {{"big", 1000000},  {"mid1", 500000}, {"mid2", 500000},
                                {"small1", 1000},  {"small2", 1000}, {"small3", 1000},
                                {"#small4", 1000}, {"-small5", 1000}};
    {
        // The fourth argument splits the list into three parts: "changes.part1" to "changes.part3"
        // beside a single removals list.
        ChangesWriter writer(list, ChangesFormat::kNul, 1, 3);
        std::string error;
        ASSERT_TRUE(writer.RemoveOld(error)) << error;
        ASSERT_TRUE(writer.BeginShare(0, share, snapshot, error)) << error;
        for (const Sized& file : kFiles) {
            FileServerSnapshotCompareItem item = Item(2, share + "/" + file.name);
            // The item's size is the weight used to balance the parts. The renamed tree's weight
            // comes only from its files in the snapshot, 600000 + 400000.
            item.info.size = file.size;
            ASSERT_TRUE(writer.Add(item, error)) << error;
        }
        ASSERT_TRUE(writer.Add(Item(3, share + "/tree/", share + "/old tree/"), error)) << error;
        // This file is already inside the renamed tree, and the sorted result below holds
        // "./tree/a" just once.
        ASSERT_TRUE(writer.Add(Item(2, share + "/tree/a"), error)) << error;
        ASSERT_TRUE(writer.Add(Item(4, share + "/gone"), error)) << error;
        ASSERT_TRUE(writer.Commit(error)) << error;
    }
    EXPECT_EQ(snapscan_test::DirectoryNames(dir.Join("out")),
              (std::vector<std::string>{"changes.part1", "changes.part2", "changes.part3",
                                        "changes.removed"}));
    // Removals stay one list, applied before any part.
    EXPECT_EQ(ReadFile(list + ".removed"), Nul({"./old tree", "./gone"}));
    std::vector<std::string> all;
    uint64_t heaviest = 0;
    uint64_t lightest = UINT64_MAX;
    int partsWithTree = 0;
    for (int part = 1; part <= 3; ++part) {
        SCOPED_TRACE("part " + std::to_string(part));
        const std::vector<std::string> paths =
            SplitNul(ReadFile(list + ".part" + std::to_string(part)));
        uint64_t bytes = 0;
        bool tree = false;
        for (const std::string& path : paths) {
            all.push_back(path);
            for (const Sized& file : kFiles)
                if (path == std::string("./") + file.name) bytes += file.size;
            // The tree's entries are weighed by the sizes written into the snapshot above, since
            // no item carries them.
            if (path.rfind("./tree", 0) == 0) {
                tree = true;
                bytes += path == "./tree/a" ? 600000 : path == "./tree/deep/b" ? 400000 : 0;
            }
        }
        if (tree) {
            ++partsWithTree;
            // The part that holds the tree holds all four of its paths, so a renamed tree is never
            // split across parts.
            EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                                    [](const std::string& p) { return p.rfind("./tree", 0) == 0; }),
                      4);
        }
        heaviest = std::max(heaviest, bytes);
        lightest = std::min(lightest, bytes);
    }
    EXPECT_EQ(partsWithTree, 1);
    // Three parts of about a million bytes each: none more than the smallest file off.
    EXPECT_LE(heaviest - lightest, 10000u) << heaviest << " vs " << lightest;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"./#small4", "./-small5", "./big", "./mid1", "./mid2",
                                             "./small1", "./small2", "./small3", "./tree",
                                             "./tree/a", "./tree/deep", "./tree/deep/b"}));
}

}  // namespace
