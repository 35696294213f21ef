// The change-event database's calls into SQLite failed in turn, at each point
// of a comparison's load and of the delivery of its items: the agent must see
// it, as a failed comparison or an error item (kind 6), and never get fewer
// items ended by the end item.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/event_monitor_faults.h"
#include "tests/snapclient/compare_fixture.h"

namespace snapscan_test {
namespace {

using snaphost::SqliteCall;
using snaphost::SqliteFaults;

std::string Describe(const FileServerSnapshotCompareItem& item) {
    return std::to_string(item.type) + "|" + item.path + "|" + item.oldPath + "|" +
           std::to_string(item.info.inode);
}

// Changes, renames, hard links and removals over two pages.
std::vector<ChangeListPage> Pages() {
    std::vector<_IsilonChangeListItem> first, second;
    for (int i = 0; i < 40; ++i)
        first.push_back(Entry(std::to_string(100 + 2 * i), "/d/f" + std::to_string(i)));
    first.push_back(Entry("120", "/d/link-of-f10"));
    for (int i = 0; i < 40; i += 7)
        second.push_back(Entry(RemovedInode(100 + 2 * i), "/old/f" + std::to_string(i)));
    second.push_back(Entry(RemovedInode(300), "/gone"));
    second.push_back(Entry(RemovedInode(300), "/gone-too"));
    return {{first, "t1"}, {second, ""}};
}

// Which of `calls` calls to fail: all when they are few, else the first and
// last ones and an even spread between.
std::vector<uint64_t> Points(uint64_t calls) {
    constexpr uint64_t kPoints = 200, kEdge = 50;
    std::vector<uint64_t> chosen;
    for (uint64_t n = 1; n <= calls; ++n) {
        const bool spread = (n - kEdge) % ((calls - 2 * kEdge) / (kPoints - 2 * kEdge) + 1) == 0;
        if (calls <= kPoints || n <= kEdge || n > calls - kEdge || spread) chosen.push_back(n);
    }
    return chosen;
}

class CompareSqliteFaultTest : public CompareTest {
protected:
    void TearDown() override {
        SqliteFaults::Disarm();
        CompareTest::TearDown();
    }

    // The items of one comparison, or "failed: ..." when the agent was told.
    std::vector<std::string> Run() {
        array.Reset();
        QueuePages(Pages());
        ItemSource next;
        log.Clear();
        const CRwError result = Compare("/mnt/share", next);
        if (result.IsError()) return {"failed: comparison " + result.AsString()};
        std::vector<std::string> items;
        for (const FileServerSnapshotCompareItem& item : Drain(next)) {
            if (item.type == 6) return {"failed: error item " + log.Dump()};
            if (item.type != 5) items.push_back(Describe(item));
        }
        return items;
    }
};

TEST_F(CompareSqliteFaultTest, EveryFailedSqliteCallFailsTheComparisonOrTheDelivery) {
    const struct {
        const char* name;
        SqliteCall kind;
        int code;
    } kKinds[] = {
        {"open", SqliteCall::kOpen, SQLITE_CANTOPEN},
        {"exec", SqliteCall::kExec, SQLITE_IOERR_WRITE},
        {"prepare", SqliteCall::kPrepare, SQLITE_NOMEM},
        {"bind", SqliteCall::kBind, SQLITE_TOOBIG},
        {"step", SqliteCall::kStep, SQLITE_IOERR_READ},
    };
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SqliteFaults::Arm(kind.kind, 0, 0);
        const std::vector<std::string> clean = Run();
        const uint64_t calls = SqliteFaults::Calls(kind.kind);
        ASSERT_GT(clean.size(), 40u);
        ASSERT_NE(clean.front().rfind("failed", 0), 0u);
        ASSERT_GT(calls, 0u);
        size_t failed = 0;
        for (const uint64_t nth : Points(calls)) {
            SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls));
            SqliteFaults::Arm(kind.kind, nth, kind.code);
            const std::vector<std::string> items = Run();
            const bool optional = SqliteFaults::FiredOptional();
            SqliteFaults::Disarm();
            const bool told = items.size() == 1 && items.front().rfind("failed", 0) == 0;
            if (optional) {
                // A call the database does without (the second reader's
                // connection): every item is there.
                ASSERT_EQ(items, clean);
                continue;
            }
            ASSERT_TRUE(told) << "a failed call the agent was not told of";
            ++failed;
            // What the agent or the log is told is the failure that happened.
            EXPECT_NE(items.front().find("(" + std::to_string(kind.code) + ")"), std::string::npos)
                << items.front();
        }
        EXPECT_GT(failed, 0u);
    }
}

}  // namespace
}  // namespace snapscan_test
