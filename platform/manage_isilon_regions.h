#pragma once

// The changed byte ranges of one file, gathered page by page from the array's
// answers. Everything the array sends is checked before a caller sees it: a
// mirror patched from a list that overlaps, runs backwards or past 2^64 would
// be wrong without anyone noticing, so such a list is refused as a whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/ManageIsilon.h"
#include "platform/manage_isilon_json.h"

namespace arrayregions {

// Most ranges kept for one file: with 24 bytes a range, 24 MiB. A file changed
// in more places than this is better copied whole.
constexpr size_t kMaxFileRegions = size_t(1) << 20;

class RegionList {
public:
    explicit RegionList(size_t maxRegions = kMaxFileRegions) : m_max(maxRegions) {}

    // Appends one page's ranges, which must follow the ranges of the earlier
    // pages. Ranges that touch and have the same type become one. False with
    // `problem` set (and the list unusable) for a range of no bytes, one whose
    // end passes 2^64, one that begins before the end of the one before it,
    // or more ranges than the bound.
    bool Append(const std::vector<arrayjson::DiffRegion>& page, std::string& problem);

    const std::vector<ChangedRegion>& Regions() const { return m_regions; }
    std::vector<ChangedRegion>& Regions() { return m_regions; }

private:
    size_t m_max;
    std::vector<ChangedRegion> m_regions;
};

// "8.2.2" and later keep changed ranges with a changelist; the release text as
// the array gives it ("v8.2.2.0", "8.3.0.1"). False also for a text that is no
// release.
bool ReleaseKeepsRegions(const std::string& release);

}  // namespace arrayregions
