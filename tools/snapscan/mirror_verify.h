#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/snapscan/audit.h"

namespace snapscan {

struct MirrorVerifyRequest {
    std::string share;  // the snapshot is <share>/.snapshot/<snapshotName>
    std::string snapshotName;
    std::string mirror;
    double samplePercent = 100;  // of the regular files whose content is compared
    uint64_t seed = 0;
    unsigned threads = 4;
    size_t maxFindings = 1000;
};

struct MirrorVerifyResult {
    uint64_t differences = 0;      // entries that differ (tree, type, mode, owner, size, times,
                                   // link count, link target, content)
    uint64_t problems = 0;         // places that could not be compared
    uint64_t entries = 0;          // names walked on both sides
    uint64_t contentCompared = 0;  // regular files whose content was compared
    uint64_t bytesCompared = 0;
    std::vector<AuditFinding> findings;  // kind "differs" or "problem"; the first maxFindings
};

// Compares the mirror with the snapshot: the same names, each of the same
// type, permissions, owner, size, modification time and link count (inode
// numbers and change times belong to each side and are not compared), the
// same link targets, and, for the sampled regular files, the same content by
// checksum (XXH3-64 of both, read through the snapshot's and the mirror's
// directory handles). The mirror's record directory at its top is not part of
// it. False with a reason when either side cannot be opened.
bool VerifyMirror(const MirrorVerifyRequest& request, MirrorVerifyResult& result,
                  std::string& error);

}  // namespace snapscan
