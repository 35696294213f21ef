// The chained job's id: never one whose snapshots are on the array, rising
// above the plug-in's own snapshots, and never blocked by a snapshot somebody
// else named like ours.
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tools/snapscan/job_ids.h"

namespace {

// The largest id; the cases near it check that stepping past a taken id never goes beyond this.
constexpr int64_t kMax = INT64_MAX;

TEST(JobIdsTest, TheNextIdIsFreeAndForeignNamesNeverBlock) {
    struct Case {
        const char* name;
        int64_t lastIssued;
        std::map<int64_t, snapscan::ArrayJob> onArray;
        bool chosen;
        int64_t next;
        const char* blocking;
    };
    // The flag is true for a snapshot the plug-in made and false for one only named like it. A
    // foreign one is stepped over, while a plug-in one raises the next id above it.
    const snapscan::ArrayJob ours{"TZOP_1_1_n_0123456789abcdef0123456789abcdef", true};
    const snapscan::ArrayJob foreign{"TZOP_1_1_9223372036854775807_x", false};
    // Trace: with lastIssued 4 and the plug-in's snapshot at kMax, nothing fits above kMax, so the
    // choice is the lowest free id above 4. Id 5 is taken by a foreign name, so the result is 6.
    const Case cases[] = {
        {"a new content", 0, {}, true, 1, ""},
        {"after the state's last", 7, {{7, ours}}, true, 8, ""},
        {"above the plug-in's snapshots of a lost state", 0, {{3, ours}, {9, ours}}, true, 10, ""},
        {"a foreign name at the top is stepped over, not jumped to",
         4,
         {{kMax, foreign}},
         true,
         5,
         ""},
        {"a foreign name on the next id is stepped over",
         4,
         {{5, foreign}, {6, foreign}},
         true,
         7,
         ""},
        {"a plug-in name at the top: the lowest free id above the state",
         4,
         {{5, foreign}, {kMax, ours}},
         true,
         6,
         ""},
        {"one below the top is still free", kMax - 2, {{kMax - 1, foreign}}, true, kMax, ""},
        {"every id above the state is taken",
         kMax - 1,
         {{kMax, foreign}},
         false,
         0,
         "TZOP_1_1_9223372036854775807_x"},
        {"the state's own id is the last", kMax, {{3, ours}}, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t next = 0;
        // Preset to "stale", so each case proves the function writes blocking. It is empty on
        // success and when lastIssued is already kMax; otherwise it is the name of the foreign
        // snapshot in the way.
        std::string blocking = "stale";
        ASSERT_EQ(snapscan::ChooseNextJobId(c.lastIssued, c.onArray, next, blocking), c.chosen);
        EXPECT_EQ(blocking, c.blocking);
        if (!c.chosen) continue;
        EXPECT_EQ(next, c.next);
        // Whatever id is chosen, no snapshot with it is on the array.
        EXPECT_EQ(c.onArray.count(next), 0u);
    }
}

}  // namespace
