// Every call the change-event database makes into SQLite (open, exec, prepare,
// bind, step), failed in turn at each point of a load and of a reading: the
// failure must reach the caller (a failed Create, InsertEvent,
// UpdateRenameEvent or PrepareSelectQuery, or -1 from GetNextEvent). Success
// with fewer or other rows is the fault this catches: a failed read step taken
// for the end of the rows, a failed bind storing what the previous row left.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/event_monitor_faults.h"
#include "tests/event_monitor/event_monitor_model.h"

namespace event_monitor_test {
namespace {

using snaphost::SqliteCall;
using snaphost::SqliteFaults;

struct Outcome {
    bool failed = false;
    std::string where;
    std::vector<_ChangeEventItem> rows;
};

// Entries as the array lists them, then a few present entries below the
// inodes stored already and a rename of one of them: the load leaves its
// ordered path for lookups in the database.
std::vector<Entry> OutOfOrder(size_t count, uint32_t seed) {
    std::vector<Entry> entries = ArrayOrder(count, seed);
    for (int64_t inode = 40; inode > 30; inode -= 2)
        entries.push_back({inode, "/share/late/" + std::to_string(inode), "file"});
    entries.push_back({34, "/share/late/old34", kRemoved});
    entries.push_back({35, "/share/late/gone35", kRemoved});
    return entries;
}

// How a failure text names SQLite's code.
std::string Code(int code) { return "(" + std::to_string(code) + ")"; }

struct Scenario {
    const char* name;
    std::vector<Entry> entries;
    size_t points;  // faults tried per kind of call, spread over all its calls
};

struct KindCase {
    const char* name;
    SqliteCall kind;
    int code;
};

constexpr KindCase kKinds[] = {
    {"open", SqliteCall::kOpen, SQLITE_CANTOPEN},
    {"exec", SqliteCall::kExec, SQLITE_IOERR_WRITE},
    {"prepare", SqliteCall::kPrepare, SQLITE_NOMEM},
    {"bind", SqliteCall::kBind, SQLITE_TOOBIG},
    {"step", SqliteCall::kStep, SQLITE_IOERR_READ},
};

// Which of `calls` calls to fail: all when they are few, else the first and
// last ones and an even spread between.
std::vector<uint64_t> Points(uint64_t calls, size_t points) {
    std::vector<uint64_t> chosen;
    if (calls <= points) {
        for (uint64_t n = 1; n <= calls; ++n) chosen.push_back(n);
        return chosen;
    }
    const uint64_t edge = points / 4;
    for (uint64_t n = 1; n <= edge; ++n) chosen.push_back(n);
    for (uint64_t n = calls - edge + 1; n <= calls; ++n) chosen.push_back(n);
    const uint64_t middle = points - 2 * edge;
    for (uint64_t i = 1; i <= middle; ++i)
        chosen.push_back(edge + (calls - 2 * edge) * i / (middle + 1));
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

class EventMonitorFaultTest : public EventMonitorTest {
protected:
    void TearDown() override {
        SqliteFaults::Disarm();
        EventMonitorTest::TearDown();
    }

    // A whole load and reading, as the comparison and the delivery make them.
    Outcome Run(const std::vector<Entry>& entries) {
        Outcome outcome;
        CSnapDiffEventMonitor monitor(results, 1, 2);
        CRwError result = monitor.Create();
        if (!result.IsError()) result = Load(monitor, entries);
        if (!result.IsError()) result = monitor.PrepareSelectQuery();
        if (result.IsError()) {
            outcome.failed = true;
            outcome.where = result.AsString();
            return outcome;
        }
        for (;;) {
            _ChangeEventItem row;
            const int got = monitor.GetNextEvent(row);
            if (got == 1) break;
            if (got != 0) {
                outcome.failed = true;
                outcome.where = "GetNextEvent after " + std::to_string(outcome.rows.size());
                return outcome;
            }
            outcome.rows.push_back(row);
        }
        return outcome;
    }
};

TEST_F(EventMonitorFaultTest, EveryFailedSqliteCallReachesTheCaller) {
    const Scenario scenarios[] = {
        {"in order, one thread a side", ArrayOrder(60, 1), 400},
        // Enough rows for the writer's thread and for two readers on
        // connections of their own.
        {"in order, the writer's thread and two readers", ArrayOrder(12000, 2), 24},
        {"out of order: rows looked up in the database", OutOfOrder(60, 3), 400},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const Model model = Expect(scenario.entries);
        for (const KindCase& kind : kKinds) {
            SCOPED_TRACE(kind.name);
            SqliteFaults::Arm(kind.kind, 0, 0);
            const Outcome clean = Run(scenario.entries);
            const uint64_t calls = SqliteFaults::Calls(kind.kind);
            ASSERT_FALSE(clean.failed) << clean.where;
            ExpectSameRows(model.rows, clean.rows);
            ASSERT_GT(calls, 0u);

            size_t failed = 0;
            for (const uint64_t nth : Points(calls, scenario.points)) {
                SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls));
                const int logged = log->CountAt(-1, Code(kind.code));
                SqliteFaults::Arm(kind.kind, nth, kind.code);
                const Outcome outcome = Run(scenario.entries);
                const bool mustFail = SqliteFaults::Fired() && !SqliteFaults::FiredOptional();
                SqliteFaults::Disarm();
                if (outcome.failed) {
                    ++failed;
                    // The failure told is the one that happened, not a later
                    // one it led to (a statement never prepared, a closed file).
                    if (!mustFail) continue;
                    EXPECT_TRUE(outcome.where.find(Code(kind.code)) != std::string::npos ||
                                log->CountAt(-1, Code(kind.code)) > logged)
                        << outcome.where;
                    continue;
                }
                // Only a failure the database can do without may pass unseen
                // (the second reader's connection: one reader reads all), and
                // then every row must be there as loaded.
                EXPECT_FALSE(mustFail) << "a failed call the caller was not told of";
                ExpectSameRows(model.rows, outcome.rows);
                if (HasFailure()) return;
            }
            EXPECT_GT(failed, 0u) << "no fault reached the caller";
        }
    }
}

}  // namespace
}  // namespace event_monitor_test
