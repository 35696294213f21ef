/*
 * Keeps the latest entry count for each recent snapshot pair in one process-wide deque guarded by
 * a single mutex: recording overwrites a pair already held or appends it, and lookup scans the
 * same deque under the same lock.
 */
#include "platform/changelist_size.h"

#include <deque>
#include <mutex>

namespace snaphost {

namespace {

// One job compares its shares one after the other; several clients in one
// process are still few.
constexpr size_t kKeptPairs = 64;

struct Recorded {
    uint64_t baseId;
    uint64_t incrId;
    uint64_t entries;
};

std::mutex g_mutex;
std::deque<Recorded>& Pairs() {
    static std::deque<Recorded> pairs;
    return pairs;
}

}  // namespace

void RecordChangeListEntries(uint64_t baseId, uint64_t incrId, uint64_t entries) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::deque<Recorded>& pairs = Pairs();
    // A pair recorded again keeps its place in the deque; only its count changes.
    for (Recorded& pair : pairs) {
        if (pair.baseId == baseId && pair.incrId == incrId) {
            pair.entries = entries;
            return;
        }
    }
    // The 65th distinct pair evicts the oldest, whose lookup then returns false.
    if (pairs.size() == kKeptPairs) pairs.pop_front();
    pairs.push_back({baseId, incrId, entries});
}

bool RecordedChangeListEntries(uint64_t baseId, uint64_t incrId, uint64_t& entries) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Recorded& pair : Pairs()) {
        if (pair.baseId == baseId && pair.incrId == incrId) {
            entries = pair.entries;
            return true;
        }
    }
    return false;
}

}  // namespace snaphost
