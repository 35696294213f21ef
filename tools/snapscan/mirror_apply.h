#pragma once

// Applies a job's delivered changes to a mirror directory from the job's
// snapshot, moving only what changed. Every change to the mirror goes through
// the mirror's own directory handle: each directory is opened from its parent
// with O_NOFOLLOW | O_DIRECTORY, and entries are made, renamed and removed with
// the *at calls, so that no link in the mirror (planted or copied) ever leads a
// write outside it.

#include <cstdint>
#include <string>
#include <vector>

namespace snapscan {

// The directory at the mirror's top that holds the mirror's record (which job
// it holds), its lock and the apply's scratch space. It is not part of the
// mirror; a share holding this name at its top cannot be mirrored.
constexpr const char* kMirrorMetaName = ".snapscan-mirror";

// One delivered change, paths relative to the share ("/a/b"; "/" the root).
struct MirrorChange {
    std::string path;
    std::string oldPath;  // renamed: where it was; removed: a second name gone with it
    uint64_t lin = 0;     // the array's id of the entry (0: not known)
    bool removed = false;
};

// Reads the "item" records of `share` from a file of JSON lines as
// `snapscan job --changes-out FILE --changes-format jsonl` (or `--json`) writes
// them. Paths are made relative to the first of `roots` they lie below. False
// with the line and why on anything else than such records, or on a path with
// an empty, "." or ".." component.
bool ReadMirrorChanges(const std::string& file, const std::string& share,
                       const std::vector<std::string>& roots, std::vector<MirrorChange>& changes,
                       std::string& error);

struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Where the changed byte ranges of a file come from (the array's changelist).
class RangeSource {
public:
    virtual ~RangeSource();
    enum Answer {
        kRanges,  // `ranges` holds every range that changed (none: the content did not)
        kWhole,   // nothing known: copy the file whole
        kFailed,  // `error` says why
    };
    // Called from one thread at a time.
    virtual Answer Ranges(uint64_t lin, std::vector<ByteRange>& ranges, std::string& error) = 0;
};

// What the mirror's record says (.snapscan-mirror/record).
struct MirrorRecord {
    bool present = false;
    bool applied = false;  // "applied"; else an apply of `job` ran and did not finish
    bool placed = false;   // unfinished: its removals and renames were all done
    int64_t job = 0;
    int64_t baseJob = 0;
    uint32_t clientId = 0;
    uint32_t subclientId = 0;
};

struct ApplyRequest {
    uint32_t clientId = 0;
    uint32_t subclientId = 0;
    std::string share;         // the share's path; the snapshot is <share>/.snapshot/<name>
    std::string snapshotName;  // the job's snapshot of the share
    std::string mirror;        // the mirror directory (the operator's path, followed as given)
    int64_t jobId = 0;
    int64_t baseJobId = 0;  // the job the changes are against; 0: the share was read in full
    std::vector<MirrorChange> changes;
    bool full = false;  // copy the snapshot whole whatever the mirror holds
    unsigned jobs = 1;  // workers for the content copies
    RangeSource* ranges = nullptr;
};

struct ApplyResult {
    bool fullCopy = false;
    std::string whyFull;  // why the snapshot was copied whole
    uint64_t removed = 0;
    uint64_t renamed = 0;
    uint64_t copied = 0;     // regular files copied whole
    uint64_t patched = 0;    // regular files patched in place by their changed ranges
    uint64_t unchanged = 0;  // regular files whose content needed nothing
    uint64_t other = 0;      // directories, links and special files made or set
    uint64_t bytesCopied = 0;
    uint64_t failures = 0;
};

enum class ApplyStatus {
    kApplied,
    kFailed,   // `error` says the first cause; the mirror is incomplete
    kRefused,  // the mirror does not hold the job these changes are against
};

// Reads the record of the mirror at `mirror`; false with a reason when it
// cannot be read or makes no sense (absent is no failure).
bool ReadMirrorRecord(const std::string& mirror, MirrorRecord& record, std::string& error);

// Brings the mirror to the snapshot: the changes when the mirror's record says
// it holds request.baseJobId, else (first apply, --full, an unfinished apply
// of another job, a share read in full) the snapshot whole. Refused when the
// mirror holds another job than the changes are against, or when a mirror
// without a record is not empty (unless `full`): the directory may be anything.
ApplyStatus ApplyToMirror(const ApplyRequest& request, ApplyResult& result, std::string& error);

}  // namespace snapscan
