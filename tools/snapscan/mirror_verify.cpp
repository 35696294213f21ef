/*
 * Compares a mirror directory with a job's snapshot of a share. VerifyMirror opens both trees and
 * compares the stat fields of their tops itself. It then hands a MirrorVisitor to
 * WalkSnapshotPair, which reports entries that differ, entries it could not compare, and, with
 * reportSame, entries whose metadata matched. For matched links the visitor compares link targets,
 * and for matched regular files in sampled directories it compares XXH3-64 hashes read through
 * each tree's directory handles. Findings are counted and stored under one mutex, and the content
 * counters are atomics, since the walk may use several threads.
 */
#include "tools/snapscan/mirror_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tools/snapscan/mirror_apply.h"
#include "tools/snapscan/output.h"
#include "tools/snapscan/tree_walk.h"

namespace snapscan {

namespace {

// "/a/b" gives "/a" and "/a" gives "", which OpenDirectory takes as the tree's top, as
// VerifyMirror's own OpenDirectory("") does.
std::string ParentOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the leaf.
std::string LeafOf(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// Hash of a regular file of `tree` at `path`, read without following a link.
bool HashFile(const SnapshotTree& tree, std::string_view path, uint64_t& hash, uint64_t& bytes,
              std::string& error) {
    const int parent = tree.OpenDirectory(ParentOf(path));
    // O_NOFOLLOW makes the open fail when the leaf is a link, so a link planted where a file
    // should be is reported, not read through.
    const int fd = parent >= 0 ? ::openat(parent, LeafOf(path).c_str(),
                                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                               : -1;
    // errno is saved before close(parent), which could overwrite the openat failure being
    // reported.
    const int saved = errno;
    if (parent >= 0) ::close(parent);
    if (fd < 0) return (error = std::string("cannot open: ") + std::strerror(saved), false);
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot read: ") + std::strerror(errno);
            ok = false;
            break;
        }
        XXH3_64bits_update(state, buffer.data(), static_cast<size_t>(n));
        // `bytes` is added to and never reset, so OnSame's two calls sum the bytes read on both
        // sides.
        bytes += static_cast<uint64_t>(n);
    }
    hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    ::close(fd);
    return ok;
}

bool LinkTarget(const SnapshotTree& tree, std::string_view path, std::string& target) {
    const int parent = tree.OpenDirectory(ParentOf(path));
    if (parent < 0) return false;
    std::vector<char> buffer(1 << 16);
    const ssize_t n = ::readlinkat(parent, LeafOf(path).c_str(), buffer.data(), buffer.size());
    ::close(parent);
    if (n < 0) return false;
    target.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

class MirrorVisitor : public PairVisitor {
public:
    MirrorVisitor(const MirrorVerifyRequest& request, const SnapshotTree& snapshot,
                  const SnapshotTree& mirror, MirrorVerifyResult& result)
        : m_request(request), m_snapshot(snapshot), m_mirror(mirror), m_result(result) {}

    void OnDifference(std::string_view, std::string_view path, const EntryState&,
                      const EntryState& current, unsigned bits, std::string&) override {
        // When the presence bit is set, the text notes that the difference is in the mirror.
        Finding("differs", path,
                DifferenceText(bits, current) + (bits & kDiffPresence ? " in the mirror" : ""));
    }
    void OnProblem(std::string_view path, const std::string& problem) override {
        Finding("problem", path, problem);
    }
    void OnSame(std::string_view, std::string_view path, const EntryState& base,
                const EntryState&) override {
        if (base.type == S_IFLNK) {
            std::string wanted;
            std::string got;
            // If either side's target cannot be read, the entry counts as a problem rather than a
            // difference.
            if (!LinkTarget(m_snapshot, path, wanted) || !LinkTarget(m_mirror, path, got))
                Finding("problem", path, "cannot read the link");
            else if (wanted != got)
                Finding("differs", path, "link target");
            return;
        }
        if (base.type != S_IFREG) return;
        // Files outside the sample get no content check and are not counted in contentCompared.
        if (!SampledDirectory(path, m_request.samplePercent, m_request.seed)) return;
        uint64_t wanted = 0;
        uint64_t got = 0;
        uint64_t bytes = 0;
        std::string error;
        // `error` holds the reason from whichever side failed. A failure on the snapshot side
        // stops the mirror side from being read at all.
        if (!HashFile(m_snapshot, path, wanted, bytes, error) ||
            !HashFile(m_mirror, path, got, bytes, error)) {
            Finding("problem", path, error);
            return;
        }
        ++m_contentCompared;
        m_bytes += bytes;
        if (wanted != got) Finding("differs", path, "content");
    }

    uint64_t ContentCompared() const { return m_contentCompared; }
    uint64_t Bytes() const { return m_bytes; }

private:
    // The totals count every finding, but only the first maxFindings are kept. A "problem" kind
    // raises problems and any other kind raises differences.
    void Finding(const char* kind, std::string_view path, const std::string& detail) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::strcmp(kind, "problem") == 0)
            ++m_result.problems;
        else
            ++m_result.differences;
        if (m_result.findings.size() < m_request.maxFindings)
            m_result.findings.push_back({kind, std::string(path), detail});
    }

    const MirrorVerifyRequest& m_request;
    const SnapshotTree& m_snapshot;
    const SnapshotTree& m_mirror;
    MirrorVerifyResult& m_result;
    std::mutex m_mutex;
    std::atomic<uint64_t> m_contentCompared{0};
    std::atomic<uint64_t> m_bytes{0};
};

}  // namespace

bool VerifyMirror(const MirrorVerifyRequest& request, MirrorVerifyResult& result,
                  std::string& error) {
    // The result is reset first, so counts from an earlier call never carry over.
    result = MirrorVerifyResult();
    SnapshotTree snapshot;
    SnapshotTree mirror;
    if (!snapshot.OpenBelow(request.share, ".snapshot/" + request.snapshotName, error)) {
        error = "cannot open the snapshot " + EscapeControl(request.snapshotName) + ": " + error;
        return false;
    }
    if (!mirror.Open(request.mirror, error)) {
        error = "cannot open the mirror: " + error;
        return false;
    }
    MirrorVisitor visitor(request, snapshot, mirror, result);
    // The tops themselves: what the walk compares is below them.
    EntryState top[2];
    // The walk only compares what lies below the two tops, so the tops are compared here from
    // fstat. A failed open or fstat on either side ends the verify.
    for (int side = 0; side < 2; ++side) {
        const SnapshotTree& tree = side == 0 ? snapshot : mirror;
        const int fd = tree.OpenDirectory("");
        struct stat info;
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            if (fd >= 0) ::close(fd);
            error = "cannot stat the top of " + tree.Root();
            return false;
        }
        ::close(fd);
        top[side].present = true;
        top[side].type = info.st_mode & S_IFMT;
        top[side].permissions = info.st_mode & 07777;
        top[side].uid = info.st_uid;
        top[side].gid = info.st_gid;
        // The time is kept in nanoseconds: 2 s and 5 ns become 2000000005.
        top[side].mtime = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    }
    std::string unused;
    const unsigned topBits = Differences(top[0], top[1], false);
    // A difference at the top is reported as "/" through the same visitor, so it is counted like
    // any other entry.
    if (topBits != 0) visitor.OnDifference("", "/", top[0], top[1], topBits, unused);

    WalkOptions options;
    options.threads = request.threads;
    options.identity = false;
    // reportSame is needed so that OnSame sees matched entries and can check link targets and
    // content.
    options.reportSame = true;
    // The mirror's record directory at its top is skipped on the mirror side, so it is never
    // reported as an extra entry.
    options.currentTopSkipped = kMirrorMetaName;
    const WalkStats stats = WalkSnapshotPair(snapshot, mirror, options, visitor);
    result.entries = stats.entries;
    result.contentCompared = visitor.ContentCompared();
    result.bytesCompared = visitor.Bytes();
    return true;
}

}  // namespace snapscan
