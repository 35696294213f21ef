// Changed byte ranges of regular files between two snapshots, as a changelist built with
// create_diffs keeps them: computed from the snapshots' copies, block by block.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/arraysim/changelist.h"
#include "tools/arraysim/manifest.h"

namespace arraysim {

// What the emulator writes as region_type. The array's values are not documented; these are ours.
constexpr uint32_t kRegionWritten = 0;    // bytes of the newer file that may differ (or were added)
constexpr uint32_t kRegionTruncated = 1;  // bytes the older file had past the newer one's end

// The num_diff_regions of an entry whose diff_regions list was cut short.
constexpr uint64_t kRegionsTruncated = 4294967295ULL;

struct FileRegion {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t type = kRegionWritten;
};

// Compares `older` ("" when the file is new) with `newer` in blocks of blockBytes: each block
// whose bytes differ is a written range (neighbours merged), bytes past the older end a written
// range, bytes past the newer end a truncated range. False with `error` when a file cannot be read.
bool CompareFiles(const std::string& older, const std::string& newer, uint64_t blockBytes,
                  std::vector<FileRegion>& out, std::string& error);

// One side of a changelist: a snapshot's manifest, the array path it was taken of and the local
// directory of its copy.
struct SnapshotSide {
    std::shared_ptr<const Manifest> manifest;
    std::string path;
    std::string copyDir;
};

// The ranges kept with one changelist. Each file's are computed when first asked for and kept.
// Not thread-safe; the server serializes access.
class ChangelistRegions {
public:
    ChangelistRegions(SnapshotSide older, SnapshotSide newer, uint64_t blockBytes);

    // The ranges of `lin`: nullptr with `notFound` set when the newer snapshot has no regular file
    // of that inode, nullptr with `error` when its copy cannot be read.
    const std::vector<FileRegion>* ForLin(uint64_t lin, bool& notFound, std::string& error);

    // Computes the ranges of every regular file `source` lists as present, as the array's job
    // does while it builds the changelist: they are then kept whatever becomes of the
    // snapshots' copies (a post-backup cleanup deletes the base). A file that cannot be read
    // is left to ForLin, which reports it when asked.
    void ComputeListed(const ChangelistSource& source);

private:
    std::string CopyPath(const SnapshotSide& side, uint64_t lin, bool& regular) const;

    SnapshotSide m_older, m_newer;
    uint64_t m_blockBytes;
    std::map<uint64_t, std::vector<FileRegion>> m_cache;
};

// Appends [{"start_offset":N,"byte_count":N,"region_type":N},...] of regions [from, from+count).
void AppendRegionsJson(std::string& out, const std::vector<FileRegion>& regions, uint64_t from,
                       uint64_t count);

// The lying_regions fault: every diff_regions list of a diff-regions or entries answer loses its
// first range (an array that forgets a changed range). False when the body holds no such list.
bool DropFirstRegions(std::string& body);

}  // namespace arraysim
