#include "tools/snapscan/job_ids.h"

#include <limits>

namespace snapscan {

namespace {

// The lowest id above `floor` that no snapshot carries. Every id it steps over
// is in `onArray`, so it looks at most onArray.size() + 1 ids.
bool LowestFreeAbove(int64_t floor, const std::map<int64_t, ArrayJob>& onArray, int64_t& id) {
    for (int64_t candidate = floor; candidate < std::numeric_limits<int64_t>::max();) {
        ++candidate;
        if (onArray.count(candidate) == 0) {
            id = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ChooseNextJobId(int64_t lastIssued, const std::map<int64_t, ArrayJob>& onArray, int64_t& next,
                     std::string& blocking) {
    blocking.clear();
    int64_t floor = lastIssued;
    for (const auto& [id, job] : onArray) {
        if (job.madeByUs && id > floor) floor = id;
    }
    if (LowestFreeAbove(floor, onArray, next)) return true;
    if (floor != lastIssued && LowestFreeAbove(lastIssued, onArray, next)) return true;
    if (!onArray.empty() && onArray.rbegin()->first > lastIssued)
        blocking = onArray.rbegin()->second.name;
    return false;
}

}  // namespace snapscan
