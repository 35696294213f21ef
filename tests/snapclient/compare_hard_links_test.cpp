// Hard links and removals in the item stream: every path of a linked file is
// delivered, an entry repeated (same inode, same path) is one item, every
// removed path of an inode is a removal of its own (the first one of a file
// that still has a path excepted: it is the rename's old path), and no removal
// comes after an item at the same path, whatever the inode numbers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/snapclient/compare_fixture.h"

namespace snapscan_test {
namespace {

// kind|path|oldPath|inode, in the order delivered (the end item not included).
std::string Describe(const FileServerSnapshotCompareItem& item) {
    return std::to_string(item.type) + "|" + item.path + "|" + item.oldPath + "|" +
           std::to_string(item.info.inode);
}

std::string WithoutSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// An agent that applies the items in order must not delete what an earlier
// item put at that path: a removal's path is no earlier item's path.
void ExpectNoRemovalAfterItsPath(const std::vector<FileServerSnapshotCompareItem>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].type != 4) continue;
        for (size_t earlier = 0; earlier < i; ++earlier) {
            if (items[earlier].type == 4) continue;
            EXPECT_NE(WithoutSlash(items[earlier].path), WithoutSlash(items[i].path))
                << "removal " << i << " after item " << earlier;
        }
    }
}

struct LinkCase {
    const char* name;
    std::vector<ChangeListPage> pages;
    std::vector<std::string> items;       // Describe() of each item, in delivery order
    std::vector<std::string> duplicates;  // the level -1 lines
};

const std::string kS = "/mnt/share";

std::string Dup(const std::string& path, const std::string& type, int inode) {
    return "Found duplicate event for Path[" + kS + path + "], ChangeType[" + type + "], Inode[" +
           std::to_string(inode) + "]";
}

TEST_F(CompareTest, HardLinksAndRemovalsAreDeliveredOnceAndRemovalsFirst) {
    const LinkCase cases[] = {
        // A file of three links /a /p /r; /p and /r unlinked and a new file
        // made at /r: the new /r must outlive the removal of the old one.
        {"two links removed and a new file at one of their paths",
         {{{Entry("3", "/a"), Entry("5", "/r"), Entry(RemovedInode(3), "/p"),
            Entry(RemovedInode(3), "/r")},
           ""}},
         {"4|" + kS + "/r/||3", "3|" + kS + "/a|" + kS + "/p|3", "2|" + kS + "/r||5"},
         {}},
        {"a new file with a smaller inode at a removed file's path",
         {{{Entry("2", "/r"), Entry(RemovedInode(3), "/r")}, ""}},
         {"4|" + kS + "/r/||3", "2|" + kS + "/r||2"},
         {}},
        {"a rename onto a removed file's path",
         {{{Entry("2", "/r"), Entry(RemovedInode(2), "/x"), Entry(RemovedInode(3), "/r")}, ""}},
         {"4|" + kS + "/r/||3", "3|" + kS + "/r|" + kS + "/x|2"},
         {}},
        {"a repeated path among a file's links is one item",
         {{{Entry("1", "/a"), Entry("1", "/b"), Entry("1", "/a")}, ""}},
         {"2|" + kS + "/a||1", "2|" + kS + "/b||1"},
         {Dup("/a", "file", 1)}},
        {"a repeated removed path of a renamed file is one old path",
         {{{Entry("3", "/a"), Entry(RemovedInode(3), "/p"), Entry(RemovedInode(3), "/p")}, ""}},
         {"3|" + kS + "/a|" + kS + "/p|3"},
         {Dup("/p", "(REMOVED)", 3)}},
        {"a removed path of a file repeated across pages",
         {{{Entry(RemovedInode(7), "/q")}, "t1"}, {{Entry(RemovedInode(7), "/q")}, ""}},
         {"4|" + kS + "/q/||7"},
         {Dup("/q", "(REMOVED)", 7)}},
        {"two removed paths of a gone file: two removals",
         {{{Entry(RemovedInode(7), "/q1"), Entry(RemovedInode(7), "/q2")}, ""}},
         {"4|" + kS + "/q1/||7", "4|" + kS + "/q2/||7"},
         {}},
        {"three removed paths of a gone file: three removals",
         {{{Entry(RemovedInode(7), "/q1"), Entry(RemovedInode(7), "/q2"),
            Entry(RemovedInode(7), "/q3")},
           ""}},
         {"4|" + kS + "/q1/||7", "4|" + kS + "/q2/||7", "4|" + kS + "/q3/||7"},
         {}},
        {"a kept file's further removed paths are removals like a gone file's",
         {{{Entry("3", "/a"), Entry(RemovedInode(3), "/p"), Entry(RemovedInode(3), "/q"),
            Entry(RemovedInode(3), "/r")},
           ""}},
         {"4|" + kS + "/q/||3", "4|" + kS + "/r/||3", "3|" + kS + "/a|" + kS + "/p|3"},
         {}},
        {"every present path of a linked file, the database's first",
         {{{Entry("4", "/d/f"), Entry("4", "/d/zz"), Entry("6", "/e")}, ""}},
         {"2|" + kS + "/d/f||4", "2|" + kS + "/e||6", "2|" + kS + "/d/zz||4"},
         {}},
        // An order the array does not use: the removed half of inode 3 after a
        // larger removed inode. Whether 3's stored row is the present entry is
        // not known then: a removal, never a lost one, and still a rename, so
        // that a moved directory's content is not lost either.
        {"a removed entry out of order is a removal and a rename",
         {{{Entry("3", "/a"), Entry("4", "/b"), Entry(RemovedInode(4), "/y"),
            Entry(RemovedInode(3), "/p")},
           ""}},
         {"4|" + kS + "/p/||3", "3|" + kS + "/a|" + kS + "/p|3", "3|" + kS + "/b|" + kS + "/y|4"},
         {}},
        // A lie listed first on a page (a removal with a large inode) puts a
        // moved directory's removed half out of order.
        {"a moved directory after a removal listed out of order stays a rename",
         {{{Entry(RemovedInode(900), "/lie"), Entry("5", "/new", "directory"), Entry("6", "/f"),
            Entry(RemovedInode(5), "/old", "directory")},
           ""}},
         {"4|" + kS + "/lie/||900", "4|" + kS + "/old/||5", "3|" + kS + "/new/|" + kS + "/old/|5",
          "2|" + kS + "/f||6"},
         {}},
        {"two removed paths of a gone file out of order: two removals",
         {{{Entry(RemovedInode(900), "/lie"), Entry(RemovedInode(7), "/q1"),
            Entry(RemovedInode(7), "/q2")},
           ""}},
         {"4|" + kS + "/lie/||900", "4|" + kS + "/q1/||7", "4|" + kS + "/q2/||7"},
         {}},
        {"removed then present: the present entry is a duplicate",
         {{{Entry(RemovedInode(200), "/gone"), Entry("200", "/back")}, ""}},
         {"4|" + kS + "/gone/||200"},
         {Dup("/back", "file", 200)}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        array.Reset();
        log.Clear();
        QueuePages(c.pages);

        ItemSource next;
        const CRwError result = Compare(kS, next);
        ASSERT_FALSE(result.IsError()) << result.AsString();
        std::vector<FileServerSnapshotCompareItem> items = Drain(next);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back().type, 5);
        items.pop_back();
        ExpectNoRemovalAfterItsPath(items);
        std::vector<std::string> described;
        for (const FileServerSnapshotCompareItem& item : items) described.push_back(Describe(item));
        EXPECT_EQ(described, c.items);
        EXPECT_EQ(ClientTexts(-1), c.duplicates) << log.Dump();
        // Further calls after the end still end.
        EXPECT_EQ(next().type, 5);
    }
}

}  // namespace
}  // namespace snapscan_test
