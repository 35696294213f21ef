/*
 * Compares a snapshot's copy of a regular file with the older snapshot's copy, block by block, and
 * turns the differing blocks and size change into merged, typed byte ranges. ChangelistRegions
 * finds each side's copy by looking up a LIN in that side's inode-sorted manifest, computes the
 * ranges once per LIN and keeps them in a map, so later lookups return the same vector.
 * ComputeListed fills that map ahead of time from a changelist's entries. AppendRegionsJson writes
 * a slice of the ranges as JSON text, and DropFirstRegions edits an already built answer body.
 */
#include "tools/arraysim/diff_regions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tools/arraysim/json_bytes.h"

namespace arraysim {

namespace {

// Owns one descriptor and closes it only when it is non-negative, so -1 can stand for "no older
// file". Copying is deleted so the descriptor is closed exactly once.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Reads up to `size` bytes at `offset` (fewer only at the end of the file).
bool ReadAt(int fd, char* buffer, size_t size, uint64_t offset, size_t& got, std::string& error,
            const std::string& name) {
    // pread may return fewer bytes than asked, so it is called again from the new position. EINTR
    // is retried. A return of 0 is end of file and leaves `got` below `size` without an error.
    got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Joins a range onto the last one when both have the same type and touch. For example, written
// {0,8192} followed by written {8192,8192} becomes {0,16384}. Zero-length ranges are never stored.
void AddRegion(std::vector<FileRegion>& out, uint64_t offset, uint64_t length, uint32_t type) {
    if (length == 0) return;
    if (!out.empty() && out.back().type == type &&
        out.back().offset + out.back().length == offset) {
        out.back().length += length;
        return;
    }
    out.push_back(FileRegion{offset, length, type});
}

// 24 chars hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room here.
void AppendNumber(std::string& out, uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

bool CompareFiles(const std::string& older, const std::string& newer, uint64_t blockBytes,
                  std::vector<FileRegion>& out, std::string& error) {
    out.clear();
    // A block size of 0 falls back to 8192 bytes.
    if (blockBytes == 0) blockBytes = 8192;
    Fd newFd(open(newer.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (newFd.Get() < 0) {
        error = "cannot open " + newer + ": " + std::strerror(errno);
        return false;
    }
    // With no older path the descriptor is -1 and oldSize is 0. The compare loop then does not
    // run, and the whole newer file becomes one written range.
    Fd oldFd(older.empty() ? -1 : open(older.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!older.empty() && oldFd.Get() < 0) {
        error = "cannot open " + older + ": " + std::strerror(errno);
        return false;
    }
    struct stat newSt {};
    struct stat oldSt {};
    if (fstat(newFd.Get(), &newSt) != 0 || (oldFd.Get() >= 0 && fstat(oldFd.Get(), &oldSt) != 0)) {
        error = std::string("cannot stat a snapshot copy: ") + std::strerror(errno);
        return false;
    }
    const uint64_t newSize = static_cast<uint64_t>(newSt.st_size);
    const uint64_t oldSize = oldFd.Get() >= 0 ? static_cast<uint64_t>(oldSt.st_size) : 0;
    const uint64_t common = std::min(oldSize, newSize);
    // Whole blocks per read, about 1 MiB.
    const uint64_t chunk = std::max<uint64_t>(1, (uint64_t(1) << 20) / blockBytes) * blockBytes;
    std::vector<char> a(chunk), b(chunk);
    for (uint64_t at = 0; at < common; at += chunk) {
        const size_t want = static_cast<size_t>(std::min(chunk, common - at));
        size_t gotA = 0, gotB = 0;
        if (!ReadAt(oldFd.Get(), a.data(), want, at, gotA, error, older) ||
            !ReadAt(newFd.Get(), b.data(), want, at, gotB, error, newer))
            return false;
        // A copy that shrank while read: the rest compares as different.
        if (gotA < want) std::memset(a.data() + gotA, 0, want - gotA);
        // The two tails are filled with different byte values, so bytes missing on either side
        // always compare as changed.
        if (gotB < want) std::memset(b.data() + gotB, 1, want - gotB);
        for (size_t block = 0; block < want; block += blockBytes) {
            // The last block of the last chunk can be shorter than blockBytes when `common` is not
            // a multiple of it.
            const size_t size = static_cast<size_t>(std::min<uint64_t>(blockBytes, want - block));
            if (std::memcmp(a.data() + block, b.data() + block, size) != 0)
                AddRegion(out, at + block, size, kRegionWritten);
        }
    }
    // Growth is reported as one written range from the old end, and shrinkage as one truncated
    // range from the new end. At most one of these two lines applies.
    if (newSize > oldSize) AddRegion(out, oldSize, newSize - oldSize, kRegionWritten);
    if (oldSize > newSize) AddRegion(out, newSize, oldSize - newSize, kRegionTruncated);
    return true;
}

ChangelistRegions::ChangelistRegions(SnapshotSide older, SnapshotSide newer, uint64_t blockBytes)
    : m_older(std::move(older)), m_newer(std::move(newer)), m_blockBytes(blockBytes) {}

// std::lower_bound needs the manifest sorted by inode. The result is "" when the side has no
// manifest or copy directory, or when the inode is absent, not "regular", or outside side.path.
// Example: path "/ifs/data", entry "/ifs/data/x/f1" and copyDir "/c" give "/c/x/f1".
std::string ChangelistRegions::CopyPath(const SnapshotSide& side, uint64_t lin,
                                        bool& regular) const {
    regular = false;
    if (!side.manifest || side.copyDir.empty()) return std::string();
    auto it = std::lower_bound(
        side.manifest->begin(), side.manifest->end(), lin,
        [](const ManifestEntry& entry, uint64_t inode) { return entry.inode < inode; });
    if (it == side.manifest->end() || it->inode != lin) return std::string();
    if (it->type != "regular") return std::string();
    if (it->path.compare(0, side.path.size(), side.path) != 0) return std::string();
    regular = true;
    return side.copyDir + it->path.substr(side.path.size());
}

// std::map nodes do not move, so the returned pointer stays valid while this object lives. A
// failed comparison stores nothing, so a later call tries it again.
const std::vector<FileRegion>* ChangelistRegions::ForLin(uint64_t lin, bool& notFound,
                                                         std::string& error) {
    notFound = false;
    auto cached = m_cache.find(lin);
    if (cached != m_cache.end()) return &cached->second;
    bool newerRegular = false, olderRegular = false;
    const std::string newer = CopyPath(m_newer, lin, newerRegular);
    if (!newerRegular) {
        notFound = true;
        return nullptr;
    }
    // When the older side has no regular file at this LIN, `older` is "", and CompareFiles reports
    // the whole newer file as written.
    const std::string older = CopyPath(m_older, lin, olderRegular);
    std::vector<FileRegion> regions;
    if (!CompareFiles(older, newer, m_blockBytes, regions, error)) return nullptr;
    return &m_cache.emplace(lin, std::move(regions)).first->second;
}

// Steps through the source in offsets of 4096 up to Size(). Removal entries (kRemovedLinBit set)
// and entries that are not regular files are skipped. Errors are dropped here because a failed LIN
// is not cached.
void ChangelistRegions::ComputeListed(const ChangelistSource& source) {
    constexpr uint64_t kChunk = 4096;
    std::vector<ChangeEntry> entries;
    for (uint64_t offset = 0; offset < source.Size(); offset += kChunk) {
        entries.clear();
        source.Read(offset, kChunk, &entries);
        for (const ChangeEntry& entry : entries) {
            if ((entry.id & kRemovedLinBit) != 0 || entry.type != "regular") continue;
            bool notFound = false;
            std::string error;
            ForLin(entry.id, notFound, error);
        }
    }
}

// If `from` is at or past the end, the output is "[]". Numbers are written with AppendNumber
// instead of through nlohmann::json.
void AppendRegionsJson(std::string& out, const std::vector<FileRegion>& regions, uint64_t from,
                       uint64_t count) {
    out.push_back('[');
    const uint64_t end = std::min<uint64_t>(regions.size(), from + count);
    for (uint64_t i = from; i < end; ++i) {
        if (i != from) out.push_back(',');
        out.append("{\"start_offset\":");
        AppendNumber(out, regions[i].offset);
        out.append(",\"byte_count\":");
        AppendNumber(out, regions[i].length);
        out.append(",\"region_type\":");
        AppendNumber(out, regions[i].type);
        out.push_back('}');
    }
    out.push_back(']');
}

// Body text that does not parse as a JSON object returns false and is left unchanged. The
// top-level list and the list inside each object in "entries" each lose their first element. The
// body is rewritten only if at least one list lost something.
bool DropFirstRegions(std::string& body) {
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return false;
    bool dropped = false;
    const auto drop = [&](nlohmann::json& holder) {
        auto list = holder.find("diff_regions");
        if (list == holder.end() || !list->is_array() || list->empty()) return;
        list->erase(list->begin());
        dropped = true;
    };
    drop(answer);
    auto entries = answer.find("entries");
    if (entries != answer.end() && entries->is_array())
        for (nlohmann::json& entry : *entries)
            if (entry.is_object()) drop(entry);
    if (dropped) body = DumpBytes(answer);
    return dropped;
}

}  // namespace arraysim
