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
    // Renames of stored rows made after the entries, not after an insert of
    // their inode: the database looks each row up.
    std::vector<Entry> renames;
    size_t pointsPerSite;  // faults tried at each line of the store that calls SQLite
    std::vector<SqliteCall> kinds;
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

const std::vector<SqliteCall> kEveryKind = {SqliteCall::kOpen, SqliteCall::kExec,
                                            SqliteCall::kPrepare, SqliteCall::kBind,
                                            SqliteCall::kStep};

// Which of `calls` calls to fail: all when they are few, else the first and
// last ones and an even spread between.
std::vector<uint64_t> Points(uint64_t calls, size_t points) {
    std::vector<uint64_t> chosen;
    if (calls <= points) {
        for (uint64_t n = 1; n <= calls; ++n) chosen.push_back(n);
        return chosen;
    }
    const uint64_t edge = std::max<uint64_t>(1, points / 4);
    for (uint64_t n = 1; n <= edge; ++n) chosen.push_back(n);
    for (uint64_t n = calls - edge + 1; n <= calls; ++n) chosen.push_back(n);
    const uint64_t middle = points > 2 * edge ? points - 2 * edge : 0;
    for (uint64_t i = 1; i <= middle; ++i)
        chosen.push_back(edge + (calls - 2 * edge) * i / (middle + 1));
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

Model ExpectWithRenames(const Scenario& scenario) {
    Model model = Expect(scenario.entries);
    for (const Entry& rename : scenario.renames)
        for (_ChangeEventItem& row : model.rows)
            if (row.inode == rename.inode) {
                row.oldPath = rename.path;
                row.isRename = 1;
            }
    return model;
}

// Renames of every seventh stored row of the first run, after the load.
std::vector<Entry> LateRenames(const std::vector<Entry>& entries) {
    std::vector<Entry> renames;
    int64_t last = 0;
    size_t index = 0;
    for (const Entry& entry : entries) {
        if (entry.changeType == kRemoved || entry.inode <= last) break;
        last = entry.inode;
        if (index++ % 7 == 3) renames.push_back({entry.inode, entry.path + ".was", kRemoved});
    }
    return renames;
}

class EventMonitorFaultTest : public EventMonitorTest {
protected:
    void TearDown() override {
        SqliteFaults::Disarm();
        EventMonitorTest::TearDown();
    }

    // A whole load and reading, as the comparison and the delivery make them.
    Outcome Run(const Scenario& scenario) {
        Outcome outcome;
        CSnapDiffEventMonitor monitor(results, 1, 2);
        CRwError result = monitor.Create();
        if (!result.IsError()) result = Load(monitor, scenario.entries);
        for (const Entry& rename : scenario.renames)
            if (!result.IsError()) result = monitor.UpdateRenameEvent(RowOf(rename));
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

    // Fails each call of `kind` at its site in turn; false when the test failed.
    bool FailEachCall(const Scenario& scenario, const Model& model, const KindCase& kind, int site,
                      uint64_t calls) {
        for (const uint64_t nth : Points(calls, scenario.pointsPerSite)) {
            SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls) +
                         " at line " + std::to_string(site) + " of the store");
            const int logged = log->CountAt(-1, Code(kind.code));
            SqliteFaults::Arm(kind.kind, nth, kind.code, site);
            const Outcome outcome = Run(scenario);
            const bool fired = SqliteFaults::Fired();
            const bool optional = SqliteFaults::FiredOptional();
            SqliteFaults::Disarm();
            EXPECT_TRUE(fired) << "the call was not made again";
            if (optional) {
                // The database does without it: every row, as loaded.
                EXPECT_FALSE(outcome.failed) << outcome.where;
                if (!outcome.failed) ExpectSameRows(model.rows, outcome.rows);
            } else {
                EXPECT_TRUE(outcome.failed) << "a failed call the caller was not told of";
                // The failure told is the one that happened, not a later one
                // it led to (a statement never prepared, a closed file).
                EXPECT_TRUE(outcome.where.find(Code(kind.code)) != std::string::npos ||
                            log->CountAt(-1, Code(kind.code)) > logged)
                    << outcome.where;
            }
            if (HasFailure()) return false;
        }
        return true;
    }
};

TEST_F(EventMonitorFaultTest, EveryFailedSqliteCallReachesTheCaller) {
    const std::vector<Entry> small = ArrayOrder(60, 1);
    const Scenario scenarios[] = {
        {"in order, one thread a side", small, LateRenames(small), 12, kEveryKind},
        // Enough rows for the writer's thread and for two readers on
        // connections of their own.
        {"in order, the writer's thread and two readers", ArrayOrder(12000, 2), {}, 3, kEveryKind},
        {"out of order: rows looked up in the database", OutOfOrder(60, 3), {}, 12, kEveryKind},
        // More writes than one transaction takes: a commit and a begin on the way.
        {"a load of two transactions", ArrayOrder(110000, 4), {}, 2, {SqliteCall::kExec}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const Model model = ExpectWithRenames(scenario);
        for (const KindCase& kind : kKinds) {
            if (std::find(scenario.kinds.begin(), scenario.kinds.end(), kind.kind) ==
                scenario.kinds.end())
                continue;
            SCOPED_TRACE(kind.name);
            SqliteFaults::Arm(kind.kind, 0, 0);
            const Outcome clean = Run(scenario);
            const std::vector<int> sites = SqliteFaults::Sites(kind.kind);
            std::vector<uint64_t> calls;
            for (const int site : sites) calls.push_back(SqliteFaults::Calls(kind.kind, site));
            SqliteFaults::Disarm();
            ASSERT_FALSE(clean.failed) << clean.where;
            ExpectSameRows(model.rows, clean.rows);
            ASSERT_FALSE(sites.empty());
            for (size_t i = 0; i < sites.size(); ++i)
                if (!FailEachCall(scenario, model, kind, sites[i], calls[i])) return;
        }
    }
}

}  // namespace
}  // namespace event_monitor_test
