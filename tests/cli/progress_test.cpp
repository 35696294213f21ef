// The progress display's counters across a share's phases.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/snapscan/output.h"
#include "tools/snapscan/progress.h"

namespace {

using snapscan::Output;
using snapscan::ProgressReporter;

// A changelist log line that ends in the count 1000; once OnLogLine has read it, Entries() reports
// 1000.
constexpr const char* kTotal =
    "Total number of items received by ChangeList for snapshots [BASE][1] and [INCR][2]: 1000 ";

struct Case {
    const char* name;
    const char* nextPhase;
    const char* nextShare;
    uint64_t entries;  // what the next phase counts down from
};

constexpr Case kCases[] = {
    {"the share's delivery counts down its loaded entries", "delivering", "/s1", 1000},
    {"another share starts from nothing", "changelist", "/s2", 0},
    {"a phase of the whole job starts from nothing", "post-backup cleanup", "", 0},
};

TEST(ProgressTest, LoadedEntriesStayForTheDeliveryOfTheSameShareOnly) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out, err;
        Output output(out, err, true);
        ProgressReporter progress(output, ProgressReporter::Mode::kNever, false);
        progress.Phase("changelist", "/s1");
        progress.OnLogLine(kTotal);
        ASSERT_EQ(progress.Entries(), 1000u);
        // The count has been loaded for /s1 at this point. The cases expect it to be kept only for
        // delivering the same share, and to go back to 0 for another share or for a phase with an
        // empty share name.
        progress.Phase(c.nextPhase, c.nextShare);
        EXPECT_EQ(progress.Entries(), c.entries);
    }
}

}  // namespace
