/*
 * Checks and merges one file's changed ranges page by page, and tells from the array's release
 * text whether changelists keep ranges. Append must get the pages in the array's order, because
 * each range is checked only against the last range kept.
 */
#include "platform/manage_isilon_regions.h"

#include <charconv>

namespace arrayregions {

// Ranges {0,10,type 1} then {10,5,type 1} are kept as one range at 0 of length 15; a later range
// starting at 12 then fails as overlapping.
bool RegionList::Append(const std::vector<arrayjson::DiffRegion>& page, std::string& problem) {
    for (const arrayjson::DiffRegion& region : page) {
        const std::string where = "the range at offset " + std::to_string(region.start);
        if (region.count == 0) {
            problem = where + " holds no bytes";
            return false;
        }
        if (region.count > UINT64_MAX - region.start) {
            problem = where + " of " + std::to_string(region.count) + " bytes ends past 2^64";
            return false;
        }
        if (!m_regions.empty()) {
            ChangedRegion& last = m_regions.back();
            // This cannot overflow, because every end was checked against 2^64 before its range
            // was kept or merged.
            const uint64_t lastEnd = last.offset + last.length;
            if (region.start < lastEnd) {
                problem = where + " begins before the end of the range before it (" +
                          std::to_string(lastEnd) + "): the ranges overlap or are out of order";
                return false;
            }
            if (region.start == lastEnd && region.type == last.type) {
                last.length += region.count;
                continue;
            }
        }
        if (m_regions.size() >= m_max) {
            problem = "the file has more than " + std::to_string(m_max) + " changed ranges";
            return false;
        }
        m_regions.push_back(ChangedRegion{region.start, region.count, region.type});
    }
    return true;
}

bool ReleaseKeepsRegions(const std::string& release) {
    const char* at = release.data();
    const char* end = at + release.size();
    if (at != end && (*at == 'v' || *at == 'V')) ++at;
    // major.minor[.patch...]: a missing patch reads as 0.
    unsigned parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end && i == 2) break;
            if (at == end || *at != '.') return false;
            ++at;
        }
        auto parsed = std::from_chars(at, end, parts[i]);
        if (parsed.ec != std::errc()) return false;
        at = parsed.ptr;
    }
    if (at != end && *at != '.') return false;
    const unsigned major = parts[0], minor = parts[1], patch = parts[2];
    if (major != 8) return major > 8;
    if (minor != 2) return minor > 2;
    return patch >= 2;
}

}  // namespace arrayregions
