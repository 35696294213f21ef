/*
 * Brings a mirror directory in line with one snapshot of a share, either by applying a job's
 * changelist or by copying the snapshot whole. Applier::Run drives the order. Decide reads the
 * mirror's record and picks an incremental, resumed, whole or already-done apply. OpenMirror takes
 * the mirror's lock and clears the scratch space. Place records the apply as begun and then clears
 * the mirror or makes the removals and renames. ListSources stats every entry in the snapshot, and
 * CopyEntries makes directories, then other entries on worker threads, then sets directory
 * metadata. Each new entry is built in the scratch directory and renamed into place, and the
 * record ends as "applied". ReadMirrorChanges turns a JSON-lines changelist into the MirrorChange
 * list the request carries.
 */
#include "tools/snapscan/mirror_apply.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/snapscan/audit_changes.h"
#include "tools/snapscan/output.h"
#include "tools/snapscan/tree_walk.h"

namespace snapscan {

RangeSource::~RangeSource() = default;

namespace {

// Names inside the mirror's meta directory: the record file, the stage directory that rename
// sources wait in, and the scratch directory where new entries are built before being renamed into
// place.
constexpr const char* kRecordName = "record";
constexpr const char* kStageName = "stage";
constexpr const char* kScratchName = "tmp";

// `error` defaults to errno as read at the call, so it must be called before anything else can
// change errno. The path goes through EscapeControl before it is joined with the strerror text.
std::string Errno(const std::string& what, const std::string& path, int error = errno) {
    return what + " " + EscapeControl(path) + ": " + std::strerror(error);
}

// "/a/b" into its components; false for an empty, "." or ".." one, or for the
// mirror's own directory at the top.
bool Components(const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    // The root has no components; OpenParent then refuses it because it has no parent to open.
    if (path == "/") return true;
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    // Worked example: for "/a/b", start 1 gives part "a" and start 3, then find fails, so end is
    // 4, giving part "b" and start 5, which ends the loop. For "/a/" the last pass takes the empty
    // part after the slash and fails.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        // An empty part refuses doubled or trailing slashes such as "/a//b". ".snapshot" is
        // refused at any depth, so no path can lead into a snapshot directory.
        if (part.empty() || part == "." || part == ".." || part == ".snapshot") return false;
        parts.push_back(std::move(part));
        start = end + 1;
    }
    // Only the first component is checked, so the meta name deeper down, as in "/x/<meta name>",
    // is an ordinary name.
    return !(parts.size() >= 1 && parts[0] == kMirrorMetaName);
}

// "/a/b" gives "/a". Both "/a" (slash at 0) and a string with no slash give "/".
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Everything after the last slash; "/" gives "". With no slash, npos + 1 wraps to 0 and the whole
// string is returned.
std::string LeafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Counts slashes, so "/a" is 1 and "/a/b" is 2. "/" is special-cased to 0 because it holds one
// slash but no component.
size_t Depth(const std::string& path) {
    return path == "/" ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Move-only owner of one descriptor, closed on destruction or Reset. Release hands the descriptor
// back without closing it, which is how OpenParent returns a raw descriptor to a caller who then
// owns it.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// With O_NOFOLLOW and O_DIRECTORY, a link at `name` fails with ELOOP and a non-directory fails
// with ENOTDIR instead of being opened. Callers branch on those errno values.
int OpenDir(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes `name` of `parent`, a directory with all it holds. Nothing is
// followed: a directory is opened from its parent with O_NOFOLLOW.
bool RemoveEntry(int parent, const std::string& name, const std::string& shown,
                 std::string& error) {
    // Without AT_REMOVEDIR, unlinkat removes any non-directory, a link included. A directory is
    // refused with EISDIR or EPERM, which leads to the recursive path below. ENOENT counts as
    // removed, so removing an absent entry succeeds.
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return (error = Errno("cannot remove", shown), false);
    Fd dir(OpenDir(parent, name.c_str()));
    if (!dir.Valid()) {
        if (errno == ENOENT) return true;
        return (error = Errno("cannot open", shown), false);
    }
    // A read-only directory of the snapshot, mirrored as it is, must take the removal.
    ::fchmod(dir.Get(), 0700);
    // The listing gets its own duplicate because closedir closes the descriptor that fdopendir
    // took over, while `dir` must stay open for the removals below.
    const int listed = ::dup(dir.Get());
    DIR* stream = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!stream) {
        if (listed >= 0) ::close(listed);
        return (error = Errno("cannot read", shown), false);
    }
    // All names are collected and the stream closed before recursing, so no directory stream stays
    // open while entries are being removed.
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(stream)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    ::closedir(stream);
    // Recursion goes as deep as the tree does. The first failing child stops the removal, and
    // `error` names that child by its shown path.
    for (const std::string& child : names)
        if (!RemoveEntry(dir.Get(), child, shown + "/" + child, error)) return false;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    return (error = Errno("cannot remove", shown), false);
}

// Copies [offset, offset + length) of `from` to the same place of `to`; the
// holes of `from` stay holes (punched in `to` when `punch`, which an existing
// file needs). The bytes moved are added to `moved`.
bool CopyRange(int from, int to, uint64_t offset, uint64_t length, bool punch,
               std::atomic<uint64_t>& moved, std::string& error) {
    const uint64_t end = offset + length;
    uint64_t at = offset;
    // Each pass handles one hole followed by one data run. Example: copying [0, 10 MiB) of a file
    // with data only at [4 MiB, 6 MiB) treats [0, 4) as a hole and copies [4, 6). The next pass
    // sees no data before the end, treats [6, 10) as a hole and breaks.
    while (at < end) {
        off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
        // ENXIO from SEEK_DATA means no data lies at or after `at`, so everything up to `end` is a
        // hole.
        if (data < 0 && errno != ENXIO) return (error = std::strerror(errno), false);
        const uint64_t dataAt = data < 0 ? end : std::min<uint64_t>(end, data);
        // In a new file (punch false) an unwritten stretch already reads as zeros and is left
        // alone. In an existing file the old bytes must go, so the stretch is punched, or
        // overwritten with zeros when fallocate fails.
        if (dataAt > at && punch &&
            ::fallocate(to, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                        static_cast<off_t>(dataAt - at)) != 0) {
            // No hole punching here: zeros read the same.
            static const std::vector<char> zeros(1 << 16, 0);
            for (uint64_t z = at; z < dataAt;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), dataAt - z));
                const ssize_t w = ::pwrite(to, zeros.data(), n, static_cast<off_t>(z));
                if (w <= 0) return (error = std::strerror(w < 0 ? errno : EIO), false);
                z += static_cast<uint64_t>(w);
            }
        }
        // No data before `end`: the hole handled above was the last stretch of the range.
        if (dataAt >= end) break;
        // SEEK_HOLE finds where this data run stops. A file always has an implicit hole at its
        // size, so the run ends there at the latest.
        off_t hole = ::lseek(from, static_cast<off_t>(dataAt), SEEK_HOLE);
        const uint64_t dataEnd = hole < 0 ? end : std::min<uint64_t>(end, hole);
        // copy_file_range advances `in` and `out` itself, and the fallback advances them by hand,
        // so on both paths they stay equal to the next offset to copy.
        loff_t in = static_cast<loff_t>(dataAt);
        loff_t out = static_cast<loff_t>(dataAt);
        while (static_cast<uint64_t>(in) < dataEnd) {
            // At most 1 GiB per call, so one call never covers a huge run.
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(dataEnd - static_cast<uint64_t>(in), 1ULL << 30));
            ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
            // These errors mean the kernel will not copy between these two files. The same chunk
            // is then read and written through a 1 MiB buffer.
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                std::vector<char> buffer(1 << 20);
                n = ::pread(from, buffer.data(), std::min(buffer.size(), want), in);
                if (n > 0 && ::pwrite(to, buffer.data(), static_cast<size_t>(n), out) != n)
                    return (error = std::strerror(errno), false);
                if (n > 0) {
                    in += n;
                    out += n;
                }
            }
            if (n < 0) return (error = std::strerror(errno), false);
            // The snapshot's file is shorter than it said: it is not the file to copy.
            if (n == 0) return (error = "the snapshot's file ended early", false);
            // `moved` is shared by all worker threads, hence atomic; it ends up in
            // ApplyResult::bytesCopied.
            moved += static_cast<uint64_t>(n);
        }
        at = dataEnd;
    }
    return true;
}

// Ownership is copied only with effective uid 0; otherwise the mirror's entries keep the applying
// user's ownership.
bool IsRoot() { return ::geteuid() == 0; }

// One apply of one request. Worker threads share m_error, m_touched and the failure count under
// m_mutex, plus the atomic counters that Run copies into m_result at the end.
class Applier {
public:
    Applier(const ApplyRequest& request, ApplyResult& result)
        : m_request(request), m_result(result) {}

    ApplyStatus Run(std::string& error);

private:
    // One entry to bring in line with the snapshot. Its path is in the "/a/b" form, relative to
    // the share. `snap` holds the snapshot's lstat and is filled in by ListSources before any
    // copying.
    struct Item {
        std::string path;
        std::string oldPath;  // a rename's source
        // The inode the changelist gave, used to ask the range source. 0 when it is not known, and
        // then no ranges are asked for.
        uint64_t lin = 0;
        bool renamed = false;
        bool sourceLost = false;  // a rename whose source was not in the mirror: copied whole
        struct stat snap {};
    };

    // Counts every failure but keeps only the first cause, so the error reported is the earliest
    // one. It is locked because workers fail concurrently, and it returns false so callers can
    // write `return Fail(...)`.
    bool Fail(const std::string& cause) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_result.failures;
        if (m_error.empty()) m_error = cause;
        return false;
    }
    ApplyStatus Decide(bool& resume, bool& done, std::string& error);
    bool MirrorEmpty(bool& refused, std::string& error);
    bool Place(bool resume, const std::string& ids, std::string& error);
    bool ListSources(std::string& error);
    void CopyEntries();
    bool OpenMirror(std::string& error);
    bool WriteRecord(const std::string& text, std::string& error);
    // The directory holding `path` in the mirror, opened component by component;
    // missing directories are made (to get the snapshot's metadata at the end).
    // `replace`: a non-directory in the way is removed first.
    int OpenParent(const std::string& path, bool create, bool replace);
    // Descriptor of the snapshot directory that holds `path`, owned by the caller; -1 with errno
    // set on failure.
    int SnapshotParent(const std::string& path);
    bool StatSnapshot(const std::string& path, struct stat& info);
    std::string ScratchName();
    void Touch(const std::string& directory);

    bool Structure();
    bool FullClear();
    bool ListSnapshot(std::vector<Item>& items);
    bool Directory(const Item& item);
    bool NonDirectory(const std::vector<const Item*>& group);
    bool RegularFile(const Item& item, int parent, const std::string& leaf);
    bool CopyWhole(const Item& item, int parent, const std::string& leaf);
    bool Patch(const Item& item, int source, int target, const std::vector<ByteRange>& ranges);
    bool Metadata(int parent, const std::string& leaf, const struct stat& snap, int fd,
                  const std::string& path);
    bool FinishDirectories();

    const ApplyRequest& m_request;
    ApplyResult& m_result;
    SnapshotTree m_snapshot;
    // The mirror's top, opened once; every entry below it is reached through this descriptor.
    Fd m_mirror;
    Fd m_meta;
    Fd m_scratch;
    // Holds the flock taken in OpenMirror for as long as the Applier lives; closing it releases
    // the lock.
    Fd m_lock;
    std::vector<Item> m_items;
    std::set<std::string> m_touched;  // directories whose metadata is set from the snapshot
    // Guards m_error, m_touched and m_result.failures against concurrent workers.
    std::mutex m_mutex;
    // Makes calls to m_request.ranges one at a time across worker threads.
    std::mutex m_rangeMutex;
    std::string m_error;
    std::atomic<uint64_t> m_moved{0};
    std::atomic<uint64_t> m_scratchCounter{0};
    std::atomic<uint64_t> m_copied{0}, m_patched{0}, m_unchanged{0}, m_other{0};
    // Set by Decide: the snapshot is copied whole, and existing files are never patched.
    bool m_full = false;
};

std::string Applier::ScratchName() {
    // Example: "4321.7" is the seventh name made by process 4321. The atomic increment keeps names
    // distinct across worker threads.
    return std::to_string(::getpid()) + "." + std::to_string(++m_scratchCounter);
}

void Applier::Touch(const std::string& directory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_touched.insert(directory);
}

bool Applier::OpenMirror(std::string& error) {
    // The mirror path itself is followed (no O_NOFOLLOW); everything below it is then reached
    // through this descriptor.
    m_mirror = Fd(::open(m_request.mirror.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_mirror.Valid())
        return (error = Errno("cannot open the mirror", m_request.mirror), false);
    // An existing meta directory is reused; OpenDir below fails if the name is a link or not a
    // directory.
    if (::mkdirat(m_mirror.Get(), kMirrorMetaName, 0700) != 0 && errno != EEXIST)
        return (error = Errno("cannot make", m_request.mirror + "/" + kMirrorMetaName), false);
    m_meta = Fd(OpenDir(m_mirror.Get(), kMirrorMetaName));
    if (!m_meta.Valid())
        return (error = Errno("cannot open", m_request.mirror + "/" + kMirrorMetaName), false);
    // A non-blocking flock on a file in the meta directory, so a second apply on the same mirror
    // fails at once instead of waiting.
    m_lock = Fd(::openat(m_meta.Get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_lock.Valid() || ::flock(m_lock.Get(), LOCK_EX | LOCK_NB) != 0)
        return (error = "another apply works on " + m_request.mirror +
                        " (or its lock cannot be "
                        "taken: " +
                        std::strerror(errno) + ")",
                false);
    // What an interrupted apply left in its scratch space is of no use.
    for (const char* name : {kStageName, kScratchName}) {
        // The stage and scratch directories are removed and made fresh only after the lock is
        // held, so no running apply's entries are removed.
        if (!RemoveEntry(m_meta.Get(), name, std::string(kMirrorMetaName) + "/" + name, error))
            return false;
        if (::mkdirat(m_meta.Get(), name, 0700) != 0)
            return (error = Errno("cannot make", std::string(kMirrorMetaName) + "/" + name), false);
    }
    m_scratch = Fd(OpenDir(m_meta.Get(), kScratchName));
    if (!m_scratch.Valid()) return (error = Errno("cannot open", kScratchName), false);
    return true;
}

bool Applier::WriteRecord(const std::string& text, std::string& error) {
    // The record is one line: "<state> <job> <base job> <client> <subclient>", for example "placed
    // 42 41 7 3". It is written under a temporary name, synced, renamed over "record", and then
    // the directory is synced. A crash therefore leaves the old record or the new one, never a
    // partial line.
    const std::string temporary = "record." + ScratchName();
    Fd fd(::openat(m_meta.Get(), temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string line = text + " " + std::to_string(m_request.clientId) + " " +
                             std::to_string(m_request.subclientId) + "\n";
    // Any failing step reports errno under one message, and the temporary is unlinked (nothing
    // happens if it was never made).
    if (!fd.Valid() || ::write(fd.Get(), line.data(), line.size()) != ssize_t(line.size()) ||
        ::fsync(fd.Get()) != 0 ||
        ::renameat(m_meta.Get(), temporary.c_str(), m_meta.Get(), kRecordName) != 0 ||
        ::fsync(m_meta.Get()) != 0) {
        error = Errno("cannot write the mirror's record in", m_request.mirror);
        ::unlinkat(m_meta.Get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

int Applier::OpenParent(const std::string& path, bool create, bool replace) {
    std::vector<std::string> parts;
    // Fails with EINVAL both for a path Components refuses and for "/", which has no parent to
    // return.
    if (!Components(path, parts) || parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    // The walk starts from a duplicate so m_mirror stays open. Every step goes through OpenDir, so
    // no link along the way is followed.
    Fd at(::dup(m_mirror.Get()));
    std::string walked;
    // Every component but the last is a directory to walk. For "/a/b/c" this opens a and then b,
    // and returns b's descriptor, which the caller owns.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        walked += "/" + parts[i];
        Fd next(OpenDir(at.Get(), parts[i].c_str()));
        // With replace, a file or link standing where a directory belongs (ENOTDIR or ELOOP) is
        // removed. If that removal fails, the make and open below fail too.
        if (!next.Valid() && create && (errno == ENOTDIR || errno == ELOOP) && replace) {
            std::string ignored;
            RemoveEntry(at.Get(), parts[i], walked, ignored);
        }
        // Without replace, only a missing directory is made. A directory made here is touched, so
        // FinishDirectories later gives it the snapshot's metadata in place of the 0700 it is made
        // with.
        if (!next.Valid() && create && (errno == ENOENT || replace)) {
            if (::mkdirat(at.Get(), parts[i].c_str(), 0700) == 0) Touch(walked);
            next = Fd(OpenDir(at.Get(), parts[i].c_str()));
        }
        // errno from the last failed call is left for the caller to report.
        if (!next.Valid()) return -1;
        at = std::move(next);
    }
    return at.Release();
}

int Applier::SnapshotParent(const std::string& path) {
    // The snapshot's top is passed as ""; any other parent is passed as ParentOf gives it, so
    // "/a/b" asks for "/a".
    return m_snapshot.OpenDirectory(ParentOf(path) == "/" ? "" : ParentOf(path));
}

bool Applier::StatSnapshot(const std::string& path, struct stat& info) {
    // The root has no parent to stat from, so it is stat'ed through its own descriptor.
    if (path == "/") {
        Fd root(m_snapshot.OpenDirectory(""));
        return root.Valid() && ::fstat(root.Get(), &info) == 0;
    }
    Fd parent(SnapshotParent(path));
    // A final link is not followed. errno from the failing call lets callers tell ENOENT (not in
    // the snapshot) apart from other errors.
    return parent.Valid() &&
           ::fstatat(parent.Get(), LeafOf(path).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Sets the snapshot's owner, mode and times on the mirror entry. It goes through `fd` when that is
// >= 0, else through `leaf` of `parent` without following a link. Any failure goes through Fail.
bool Applier::Metadata(int parent, const std::string& leaf, const struct stat& snap, int fd,
                       const std::string& path) {
    const bool link = S_ISLNK(snap.st_mode);
    // The owner first: changing it clears the set-id bits the mode then sets.
    if (IsRoot()) {
        const int rc = fd >= 0 ? ::fchown(fd, snap.st_uid, snap.st_gid)
                               : ::fchownat(parent, leaf.c_str(), snap.st_uid, snap.st_gid,
                                            AT_SYMLINK_NOFOLLOW);
        if (rc != 0) return Fail(Errno("cannot set the owner of", path));
    }
    // Links are skipped because their permission bits play no part in access on Linux; they still
    // get owner and times.
    if (!link) {
        // 07777 keeps the permission, set-id and sticky bits and drops the file type bits.
        const mode_t mode = snap.st_mode & 07777;
        const int rc = fd >= 0 ? ::fchmod(fd, mode)
                               : ::fchmodat(parent, leaf.c_str(), mode, AT_SYMLINK_NOFOLLOW);
        if (rc != 0) return Fail(Errno("cannot set the mode of", path));
    }
    // Times are set last, after every write to the entry, since writing would move the
    // modification time again. RegularFile depends on this nanosecond-exact time to spot unchanged
    // renamed files.
    const struct timespec times[2] = {snap.st_atim, snap.st_mtim};
    const int rc = fd >= 0 ? ::futimens(fd, times)
                           : ::utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return Fail(Errno("cannot set the times of", path));
    return true;
}

bool Applier::Structure() {
    std::string error;
    // Removals first, while the mirror still has the base's layout: the
    // changelist names what went by where it was in the base.
    for (const MirrorChange& change : m_request.changes) {
        if (!change.removed) continue;
        // A removal may carry an old path as well as a path; each non-empty one is removed.
        for (const std::string* path : {&change.path, &change.oldPath}) {
            if (path->empty()) continue;
            if (*path == "/") return Fail("the changes remove the share's root");
            Fd parent(OpenParent(*path, false, false));
            if (!parent.Valid()) {
                if (errno == ENOENT || errno == ENOTDIR) continue;  // removed with its directory
                return Fail(Errno("cannot open the directory of", *path));
            }
            if (!RemoveEntry(parent.Get(), LeafOf(*path), *path, error)) return Fail(error);
            // Counted whenever RemoveEntry succeeds, which includes an entry that was already gone
            // (ENOENT).
            ++m_result.removed;
            // The parent's times changed with the removal; touching it makes FinishDirectories
            // restore them from the snapshot.
            Touch(ParentOf(*path));
        }
    }
    // Renames: every source is moved aside, the deepest first (an entry moved
    // out of a renamed directory goes before its directory does), then each is
    // put at its new path, the shallowest first (a directory is in place before
    // what moves into it). Swaps and chains of renames need nothing more.
    std::vector<Item*> renames;
    for (Item& item : m_items)
        if (item.renamed) renames.push_back(&item);
    // Example: with "/d" renamed to "/e" and "/d/f" renamed to "/g", "/d/f" (depth 2) is staged
    // first while it is still reachable at its old path. Staging "/d" first would carry f along
    // with it.
    std::stable_sort(renames.begin(), renames.end(), [](const Item* a, const Item* b) {
        return Depth(a->oldPath) > Depth(b->oldPath);
    });
    Fd stage(OpenDir(m_meta.Get(), kStageName));
    if (!stage.Valid()) return Fail(Errno("cannot open", std::string(kMirrorMetaName) + "/stage"));
    // Maps each staged item to its name in the stage directory. The staged entries sit flat there
    // until they are placed.
    std::map<const Item*, std::string> staged;
    for (Item* item : renames) {
        if (item->oldPath == "/" || item->path == "/") return Fail("the changes rename the root");
        Fd parent(OpenParent(item->oldPath, false, false));
        const std::string name = ScratchName();
        if (!parent.Valid() || ::renameat(parent.Get(), LeafOf(item->oldPath).c_str(), stage.Get(),
                                          name.c_str()) != 0) {
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
                return Fail(Errno("cannot move aside", item->oldPath));
            // Not in the mirror: copied whole from the snapshot instead.
            item->sourceLost = true;
            continue;
        }
        Touch(ParentOf(item->oldPath));
        staged[item] = name;
    }
    // Example: "/e" is placed before "/e/x", whose parent must already exist. OpenParent with
    // create makes any parent that no other rename provides.
    std::stable_sort(renames.begin(), renames.end(),
                     [](const Item* a, const Item* b) { return Depth(a->path) < Depth(b->path); });
    for (const Item* item : renames) {
        const auto found = staged.find(item);
        // Sources that were lost were never staged. ListSources expands them and RegularFile
        // copies them whole.
        if (found == staged.end()) continue;
        Fd parent(OpenParent(item->path, true, true));
        if (!parent.Valid()) return Fail(Errno("cannot open the directory of", item->path));
        // Whatever stands at the new name is not what the snapshot has there.
        const std::string leaf = LeafOf(item->path);
        // RemoveEntry succeeds when nothing is there, so a free name goes straight to the rename.
        if (!RemoveEntry(parent.Get(), leaf, item->path, error)) return Fail(error);
        if (::renameat(stage.Get(), found->second.c_str(), parent.Get(), leaf.c_str()) != 0)
            return Fail(Errno("cannot rename into", item->path));
        ++m_result.renamed;
        Touch(ParentOf(item->path));
    }
    return true;
}

bool Applier::FullClear() {
    // fdopendir takes over the descriptor it is given, so it gets a duplicate. The duplicate
    // shares its offset with m_mirror, hence the rewinddir.
    const int listed = ::dup(m_mirror.Get());
    DIR* stream = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!stream) {
        if (listed >= 0) ::close(listed);
        return Fail(Errno("cannot read", m_request.mirror));
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        // The meta directory survives, since it holds the lock and the record of this apply.
        if (name != "." && name != ".." && name != kMirrorMetaName) names.push_back(name);
    }
    ::closedir(stream);
    std::string error;
    for (const std::string& name : names)
        if (!RemoveEntry(m_mirror.Get(), name, "/" + name, error)) return Fail(error);
    return true;
}

// Every entry below the snapshot's top becomes an Item holding only its path; ListSources fills
// `snap` in later.
bool Applier::ListSnapshot(std::vector<Item>& items) {
    std::string error;
    const bool listed = ListTreeBelow(
        m_snapshot, "",
        [&](std::string_view relative, std::string&) {
            Item item;
            item.path = std::string(relative);
            items.push_back(std::move(item));
            return true;
        },
        error);
    if (!listed) return Fail("cannot list the snapshot: " + EscapeControl(error));
    return true;
}

bool Applier::Directory(const Item& item) {
    // Both the directory and its parent get the snapshot's metadata in FinishDirectories. The root
    // needs only the touch, since it is the mirror itself.
    Touch(item.path);
    if (item.path == "/") return true;
    Touch(ParentOf(item.path));
    Fd parent(OpenParent(item.path, true, true));
    if (!parent.Valid()) return Fail(Errno("cannot open the directory of", item.path));
    const std::string leaf = LeafOf(item.path);
    struct stat there;
    // A directory already there is kept with its contents; anything else at the name is removed
    // first.
    if (::fstatat(parent.Get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(there.st_mode)) return true;
        std::string error;
        if (!RemoveEntry(parent.Get(), leaf, item.path, error)) return Fail(error);
    }
    // Made 0700 so this process can fill it. The snapshot's mode is set only in FinishDirectories,
    // after the entries below are written.
    if (::mkdirat(parent.Get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(Errno("cannot make the directory", item.path));
    // Counts only directories made here, not kept ones.
    ++m_other;
    return true;
}

// Copies the snapshot's file into a new scratch file, sets its metadata, and renames it over
// `leaf` of `parent`. The mirror's name therefore never shows a half-written file.
bool Applier::CopyWhole(const Item& item, int parent, const std::string& leaf) {
    Fd from(SnapshotParent(item.path));
    // O_NONBLOCK keeps a FIFO that was swapped in at this name from blocking the open; the type
    // check below then refuses it.
    Fd source(from.Valid() ? ::openat(from.Get(), leaf.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                           : -1);
    struct stat opened;
    if (!source.Valid() || ::fstat(source.Get(), &opened) != 0)
        return Fail(Errno("cannot read the snapshot's", item.path));
    // The inode must be the one ListSources stat'ed, so a file replaced in between is not copied
    // under the old file's metadata.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != item.snap.st_ino)
        return Fail("the snapshot's " + EscapeControl(item.path) + " changed while it was read");
    const std::string name = ScratchName();
    Fd target(::openat(m_scratch.Get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.Valid()) return Fail(Errno("cannot make a file in", m_request.mirror));
    std::string error;
    // punch false because the scratch file is new and its holes are holes already. ftruncate sets
    // the full size, because copying stops at the last data and would drop a trailing hole.
    if (!CopyRange(source.Get(), target.Get(), 0, static_cast<uint64_t>(opened.st_size), false,
                   m_moved, error) ||
        ::ftruncate(target.Get(), opened.st_size) != 0) {
        if (error.empty()) error = std::strerror(errno);
        ::unlinkat(m_scratch.Get(), name.c_str(), 0);
        return Fail("cannot copy " + EscapeControl(item.path) + ": " + error);
    }
    // Metadata goes on the scratch file before the rename, so the entry appears in the mirror
    // already complete.
    if (!Metadata(-1, leaf, item.snap, target.Get(), item.path)) {
        ::unlinkat(m_scratch.Get(), name.c_str(), 0);
        return false;
    }
    if (::renameat(m_scratch.Get(), name.c_str(), parent, leaf.c_str()) != 0) {
        // A directory stands there: the snapshot has a file.
        if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) ||
            !RemoveEntry(parent, leaf, item.path, error) ||
            ::renameat(m_scratch.Get(), name.c_str(), parent, leaf.c_str()) != 0) {
            ::unlinkat(m_scratch.Get(), name.c_str(), 0);
            return Fail(error.empty() ? Errno("cannot put in place", item.path) : error);
        }
    }
    ++m_copied;
    return true;
}

// Brings an existing mirror file to the snapshot's content by copying only the changed ranges plus
// any growth, then truncating to the new size.
bool Applier::Patch(const Item& item, int source, int target,
                    const std::vector<ByteRange>& ranges) {
    struct stat there;
    if (::fstat(target, &there) != 0) return Fail(Errno("cannot stat", item.path));
    const uint64_t newSize = static_cast<uint64_t>(item.snap.st_size);
    const uint64_t oldSize = static_cast<uint64_t>(there.st_size);
    std::vector<ByteRange> merged = ranges;
    // What the file grew by is new whatever the ranges say.
    if (newSize > oldSize) merged.push_back({oldSize, newSize - oldSize});
    std::sort(merged.begin(), merged.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::string error;
    uint64_t done = 0;  // everything below is copied
    for (const ByteRange& range : merged) {
        // Each range is clipped below at what was already copied and above at the new size.
        // Example: old size 100, new size 150, ranges {10,20} and {25,10}, plus the growth
        // {100,50}. This copies [10,30), then [30,35), then [100,150).
        const uint64_t start = std::max(range.offset, done);
        const uint64_t end = std::min(range.offset + range.length, newSize);
        if (end <= start) continue;
        // punch true because the target still holds old bytes where the snapshot may now have
        // holes.
        if (!CopyRange(source, target, start, end - start, true, m_moved, error))
            return Fail("cannot patch " + EscapeControl(item.path) + ": " + error);
        done = end;
    }
    // Shrinking cuts the tail. When the file grew, the copy above ends at its last data, and the
    // truncate sets the size a trailing hole needs.
    if (oldSize != newSize && ::ftruncate(target, static_cast<off_t>(newSize)) != 0)
        return Fail(Errno("cannot truncate", item.path));
    ++m_patched;
    return Metadata(-1, "", item.snap, target, item.path);
}

// Picks how a regular file reaches the mirror: a whole copy, metadata only, or a patch of its
// changed ranges.
bool Applier::RegularFile(const Item& item, int parent, const std::string& leaf) {
    struct stat there;
    const bool regular =
        ::fstatat(parent, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode);
    // A whole copy when nothing regular stands at the name, when the apply is a whole copy, or
    // when a rename's source was lost.
    if (!regular || m_full || item.sourceLost) return CopyWhole(item, parent, leaf);
    std::vector<ByteRange> ranges;
    RangeSource::Answer answer = RangeSource::kWhole;
    // Without a range source or an inode, the answer stays kWhole.
    if (m_request.ranges != nullptr && item.lin != 0) {
        std::string error;
        std::lock_guard<std::mutex> lock(m_rangeMutex);
        answer = m_request.ranges->Ranges(item.lin, ranges, error);
        if (answer == RangeSource::kFailed)
            return Fail("cannot read the changed ranges of " + EscapeControl(item.path) + ": " +
                        error);
    }
    if (answer == RangeSource::kWhole && item.renamed) {
        // A rename the array gave no ranges for: its content changed if its size or
        // modification time did (kept to the nanosecond by the last apply).
        if (there.st_size == item.snap.st_size &&
            there.st_mtim.tv_sec == item.snap.st_mtim.tv_sec &&
            there.st_mtim.tv_nsec == item.snap.st_mtim.tv_nsec) {
            ++m_unchanged;
            return Metadata(parent, leaf, item.snap, -1, item.path);
        }
    }
    // No ranges were given, or the renamed file's size or time differ: the content is copied
    // whole.
    if (answer == RangeSource::kWhole) return CopyWhole(item, parent, leaf);
    // A range past the new end: the file was cut and written again; its ranges
    // describe another file.
    for (const ByteRange& range : ranges)
        if (range.offset + range.length > static_cast<uint64_t>(item.snap.st_size))
            return CopyWhole(item, parent, leaf);
    Fd from(SnapshotParent(item.path));
    Fd source(from.Valid() ? ::openat(from.Get(), leaf.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                           : -1);
    struct stat opened;
    // The same checks as in CopyWhole, so a replaced snapshot file is refused before any byte is
    // patched.
    if (!source.Valid() || ::fstat(source.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_ino != item.snap.st_ino)
        return Fail(Errno("cannot read the snapshot's", item.path));
    // fstatat showed a regular file here; O_NONBLOCK still keeps a FIFO swapped in since then from
    // blocking the open.
    Fd target(::openat(parent, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!target.Valid()) return Fail(Errno("cannot write", item.path));
    // No ranges and the same size: the content is taken as unchanged, and only the metadata is
    // set.
    if (ranges.empty() && there.st_size == item.snap.st_size) {
        ++m_unchanged;
        return Metadata(-1, leaf, item.snap, target.Get(), item.path);
    }
    return Patch(item, source.Get(), target.Get(), ranges);
}

// Handles one group. The first item's entry (a file, link or special file) is made or updated,
// then every other name of the group becomes a hard link to it.
bool Applier::NonDirectory(const std::vector<const Item*>& group) {
    const Item& item = *group.front();
    Touch(ParentOf(item.path));
    // replace is false: only missing parent directories are made, and anything else in the way
    // fails the open.
    Fd parent(OpenParent(item.path, true, false));
    if (!parent.Valid()) return Fail(Errno("cannot open the directory of", item.path));
    const std::string leaf = LeafOf(item.path);
    const mode_t type = item.snap.st_mode & S_IFMT;
    std::string error;
    if (type == S_IFREG) {
        if (!RegularFile(item, parent.Get(), leaf)) return false;
    } else {
        struct stat there;
        const bool present =
            ::fstatat(parent.Get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        const std::string name = ScratchName();
        bool keep = false;
        if (type == S_IFLNK) {
            Fd from(SnapshotParent(item.path));
            // readlinkat truncates without telling. A result filling the whole buffer means the
            // target is longer than st_size said, and it is refused.
            std::vector<char> target(static_cast<size_t>(item.snap.st_size) + 2);
            const ssize_t n =
                from.Valid() ? ::readlinkat(from.Get(), leaf.c_str(), target.data(), target.size())
                             : -1;
            if (n < 0 || static_cast<size_t>(n) >= target.size())
                return Fail(Errno("cannot read the snapshot's link", item.path));
            const std::string wanted(target.data(), static_cast<size_t>(n));
            // An identical link already there is kept, so nothing needs to be made or renamed.
            if (present && S_ISLNK(there.st_mode)) {
                std::vector<char> old(static_cast<size_t>(there.st_size) + 2);
                const ssize_t m = ::readlinkat(parent.Get(), leaf.c_str(), old.data(), old.size());
                keep = m == n && wanted == std::string(old.data(), static_cast<size_t>(m));
            }
            if (!keep && ::symlinkat(wanted.c_str(), m_scratch.Get(), name.c_str()) != 0)
                return Fail(Errno("cannot make the link", item.path));
        } else {
            // Special files are kept when the type and device number both match. A new one is made
            // with 0600, and Metadata sets its real mode.
            keep =
                present && (there.st_mode & S_IFMT) == type && there.st_rdev == item.snap.st_rdev;
            if (!keep &&
                ::mknodat(m_scratch.Get(), name.c_str(), type | 0600, item.snap.st_rdev) != 0)
                return Fail(Errno("cannot make the special file", item.path));
        }
        // As in CopyWhole: when a directory blocks the rename, it is removed with its contents and
        // the rename is tried once more.
        if (!keep && ::renameat(m_scratch.Get(), name.c_str(), parent.Get(), leaf.c_str()) != 0) {
            if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) ||
                !RemoveEntry(parent.Get(), leaf, item.path, error) ||
                ::renameat(m_scratch.Get(), name.c_str(), parent.Get(), leaf.c_str()) != 0) {
                ::unlinkat(m_scratch.Get(), name.c_str(), 0);
                return Fail(error.empty() ? Errno("cannot put in place", item.path) : error);
            }
        }
        // Counts links and special files, including the ones that were kept.
        ++m_other;
        // Set by name without following, so a link gets its own owner and times, not its target's.
        if (!Metadata(parent.Get(), leaf, item.snap, -1, item.path)) return false;
    }
    // The other names of a hard-linked file: links to the first, as in the snapshot.
    struct stat first;
    // The first name is stat'ed so other names already linked to the same inode can be left alone.
    if (group.size() > 1 && ::fstatat(parent.Get(), leaf.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(Errno("cannot stat", item.path));
    for (size_t i = 1; i < group.size(); ++i) {
        const Item& other = *group[i];
        Touch(ParentOf(other.path));
        Fd otherParent(OpenParent(other.path, true, false));
        if (!otherParent.Valid()) return Fail(Errno("cannot open the directory of", other.path));
        const std::string otherLeaf = LeafOf(other.path);
        struct stat there;
        if (::fstatat(otherParent.Get(), otherLeaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == first.st_dev && there.st_ino == first.st_ino)
            continue;
        const std::string name = ScratchName();
        // Only regular files form groups of more than one (see CopyEntries). The link is made in
        // scratch and renamed over the other name, replacing what stands there in one step.
        if (::linkat(parent.Get(), leaf.c_str(), m_scratch.Get(), name.c_str(), 0) != 0)
            return Fail(Errno("cannot link", other.path));
        if (::renameat(m_scratch.Get(), name.c_str(), otherParent.Get(), otherLeaf.c_str()) != 0) {
            if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) ||
                !RemoveEntry(otherParent.Get(), otherLeaf, other.path, error) ||
                ::renameat(m_scratch.Get(), name.c_str(), otherParent.Get(), otherLeaf.c_str()) !=
                    0) {
                ::unlinkat(m_scratch.Get(), name.c_str(), 0);
                return Fail(error.empty() ? Errno("cannot link", other.path) : error);
            }
        }
    }
    return true;
}

// Gives every touched directory the snapshot's owner, mode and times.
bool Applier::FinishDirectories() {
    std::vector<std::string> directories(m_touched.begin(), m_touched.end());
    // Deepest first, so a parent's mode, which may deny traversal, is set only after every
    // directory below it is done.
    std::stable_sort(
        directories.begin(), directories.end(),
        [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
    for (const std::string& path : directories) {
        struct stat snap;
        if (!StatSnapshot(path, snap)) {
            if (errno == ENOENT || errno == ENOTDIR) continue;  // gone with the base
            return Fail(Errno("cannot stat the snapshot's", path));
        }
        // A path that is now a non-directory in the snapshot is left to its own item.
        if (!S_ISDIR(snap.st_mode)) continue;
        Fd dir;
        if (path == "/") {
            // The root is the mirror itself and has no parent to open it from.
            dir = Fd(::dup(m_mirror.Get()));
        } else {
            Fd parent(OpenParent(path, false, false));
            if (parent.Valid()) dir = Fd(OpenDir(parent.Get(), LeafOf(path).c_str()));
        }
        if (!dir.Valid()) return Fail(Errno("cannot open the mirror's", path));
        if (!Metadata(-1, "", snap, dir.Get(), path)) return false;
    }
    return true;
}

// Where the mirror stands against the job: the snapshot is opened, and the
// record says whether the job's changes can be applied (`resume`: its
// removals and renames are done already), whether the copy is whole (m_full),
// or that the job is applied already (`done`). kFailed or kRefused with
// `error`; kApplied otherwise.
ApplyStatus Applier::Decide(bool& resume, bool& done, std::string& error) {
    std::string problem;
    const std::string share = m_request.share;
    // The snapshot is opened as ".snapshot/<name>" below the share.
    if (!m_snapshot.OpenBelow(share, std::string(".snapshot/") + m_request.snapshotName, problem)) {
        error = "cannot open the snapshot " + EscapeControl(m_request.snapshotName) + " of " +
                EscapeControl(share) + ": " + problem;
        return ApplyStatus::kFailed;
    }
    struct stat meta;
    // An entry under the meta name at the share's top would collide with the mirror's own meta
    // directory; Components keeps that name out of every path as well.
    if (StatSnapshot(std::string("/") + kMirrorMetaName, meta)) {
        error = "the share holds " + std::string(kMirrorMetaName) +
                " at its top, the name the mirror keeps its record under";
        return ApplyStatus::kFailed;
    }
    MirrorRecord record;
    if (!ReadMirrorRecord(m_request.mirror, record, error)) return ApplyStatus::kFailed;
    std::string why;
    const std::string mirror = m_request.mirror;
    // The first matching case decides, and any non-empty `why` makes the copy whole. Example: a
    // record "applied 41 40 7 3" and a request for job 42 on base 41 for client 7 subclient 3 pass
    // every case with `why` empty, giving an incremental apply.
    if (m_request.full) {
        why = "--full";
    } else if (m_request.baseJobId == 0) {
        why = "the job read the share in full";
    } else if (!record.present) {
        why = "first apply";
    } else if (record.clientId != m_request.clientId ||
               record.subclientId != m_request.subclientId) {
        error = "refused: " + mirror + " is a mirror of client " + std::to_string(record.clientId) +
                " subclient " + std::to_string(record.subclientId) +
                "; run apply --full to make it one of this content";
        return ApplyStatus::kRefused;
    } else if (record.applied) {
        // An applied record must hold the base job (apply the changes) or this job (already done).
        // Any other job means changes in between are missing.
        if (record.job != m_request.baseJobId && record.job != m_request.jobId) {
            error = "refused: job " + std::to_string(m_request.jobId) +
                    " holds the changes since job " + std::to_string(m_request.baseJobId) +
                    ", but the mirror holds job " + std::to_string(record.job) +
                    " (a job ran that was not applied): run apply --full to copy the snapshot "
                    "whole";
            return ApplyStatus::kRefused;
        }
        if (record.job == m_request.jobId) {
            m_result.whyFull.clear();
            done = true;  // nothing left to do
            return ApplyStatus::kApplied;
        }
    } else if (record.job == m_request.jobId && record.baseJob == m_request.baseJobId) {
        // The same apply again: its removals and renames are done when the
        // record says so; else what they left is not known and the copy is whole.
        if (record.placed)
            resume = true;
        else
            why = "the apply of job " + std::to_string(record.job) +
                  " was interrupted while it moved entries";
    } else {
        why = "the apply of job " + std::to_string(record.job) + " did not finish";
    }
    m_full = !why.empty();
    // A whole copy into a directory that has no record may replace only an empty directory, unless
    // --full was given.
    if (m_full && !record.present && !m_request.full) {
        bool refused = false;
        if (!MirrorEmpty(refused, error))
            return refused ? ApplyStatus::kRefused : ApplyStatus::kFailed;
    }
    m_result.fullCopy = m_full;
    m_result.whyFull = why;
    return ApplyStatus::kApplied;
}

// A directory that is no mirror yet is replaced only when asked to: true when
// it holds nothing but our record; else `error` says why, `refused` set when
// it holds files.
bool Applier::MirrorEmpty(bool& refused, std::string& error) {
    const std::string mirror = m_request.mirror;
    Fd dir(::open(mirror.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // fdopendir takes over the descriptor; Release keeps Fd from closing it a second time.
    DIR* stream = dir.Valid() ? ::fdopendir(dir.Release()) : nullptr;
    if (!stream) {
        error = Errno("cannot read the mirror", mirror);
        return false;
    }
    bool empty = true;
    while (const struct dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        // A meta directory without a record does not count as content.
        if (name != "." && name != ".." && name != kMirrorMetaName) empty = false;
    }
    ::closedir(stream);
    if (!empty) {
        refused = true;
        error = "refused: " + mirror +
                " holds files but no mirror record: give --full to replace what it holds "
                "with the snapshot";
        return false;
    }
    return true;
}

// Writes the record of the apply begun, then clears the mirror for a whole
// copy (m_items: the snapshot's every entry) or makes the removals and
// renames (m_items: the job's entries) and records them done.
bool Applier::Place(bool resume, const std::string& ids, std::string& error) {
    // The record says the apply began before anything is changed ("applying", or "placed" when
    // resuming). An interruption from here on is then seen by the next Decide as unfinished.
    if (!WriteRecord((resume ? "placed " : "applying ") + ids, error)) return false;
    if (m_full) {
        if (!FullClear() || !ListSnapshot(m_items)) {
            error = m_error;
            return false;
        }
        Touch("/");
    } else {
        // Only non-removed changes become items; removals are carried out in Structure alone.
        for (const MirrorChange& change : m_request.changes) {
            if (change.removed) continue;
            Item item;
            item.path = change.path;
            item.oldPath = change.oldPath;
            item.renamed = !change.oldPath.empty();
            item.lin = change.lin;
            m_items.push_back(std::move(item));
        }
        // When resuming, the record already says the removals and renames are done, so Structure
        // is skipped.
        if (!resume) {
            if (!Structure()) {
                error = m_error;
                return false;
            }
            // "placed" is written only after every removal and rename, so a rerun of the same job
            // resumes after them.
            if (!WriteRecord("placed " + ids, error)) return false;
        }
    }
    return true;
}

// A renamed directory that was not in the mirror comes whole from the
// snapshot; then every entry's metadata as the snapshot has it.
bool Applier::ListSources(std::string& error) {
    std::string problem;
    // Only the items present before the loop are scanned. Items appended inside it are marked
    // sourceLost but are not expanded a second time.
    const size_t listed = m_items.size();
    for (size_t i = 0; i < listed; ++i) {
        if (!m_items[i].sourceLost) continue;
        const std::string below = m_items[i].path;
        const bool ok = ListTreeBelow(
            m_snapshot, below,
            [&](std::string_view relative, std::string&) {
                Item item;
                item.path = below + std::string(relative);
                item.sourceLost = true;
                m_items.push_back(std::move(item));
                return true;
            },
            problem);
        if (!ok) {
            error = "cannot list " + EscapeControl(below) + " in the snapshot: " + problem;
            return false;
        }
    }
    // Every item, expanded or not, gets its lstat from the snapshot here. A path missing from the
    // snapshot fails the whole apply.
    for (Item& item : m_items) {
        if (!StatSnapshot(item.path, item.snap)) {
            Fail(errno == ENOENT ? "the changes list " + EscapeControl(item.path) +
                                       ", which is not in the snapshot"
                                 : Errno("cannot stat the snapshot's", item.path));
            error = m_error;
            return false;
        }
    }
    return true;
}

// Directories in order, then everything else by N workers; the names of a
// hard-linked file go to one worker together. Failures land in m_error.
void Applier::CopyEntries() {
    std::vector<const Item*> directories;
    std::vector<std::vector<const Item*>> groups;
    std::map<std::pair<dev_t, ino_t>, size_t> linked;
    std::set<std::string> seen;
    for (const Item& item : m_items) {
        // The first item for a path wins; a path can appear twice, for example when an expanded
        // lost source repeats a listed change.
        if (!seen.insert(item.path).second) continue;
        if (S_ISDIR(item.snap.st_mode)) {
            directories.push_back(&item);
            continue;
        }
        // Regular files with more than one link are grouped by device and inode. Example: "/a" and
        // "/b" sharing inode 9 form one group, so one worker makes "/a" and links "/b" to it.
        if (S_ISREG(item.snap.st_mode) && item.snap.st_nlink > 1) {
            const auto key = std::make_pair(item.snap.st_dev, item.snap.st_ino);
            const auto found = linked.find(key);
            if (found != linked.end()) {
                groups[found->second].push_back(&item);
                continue;
            }
            linked[key] = groups.size();
        }
        groups.push_back({&item});
    }
    // Shallowest first, so a directory's parent already exists when it is made.
    std::stable_sort(directories.begin(), directories.end(),
                     [](const Item* a, const Item* b) { return Depth(a->path) < Depth(b->path); });
    for (const Item* item : directories)
        if (!Directory(*item)) break;
    if (m_error.empty()) {
        std::atomic<size_t> next{0};
        const auto work = [&]() {
            // Each worker takes the next group by atomic index until none is left. NonDirectory's
            // result is ignored here because failures already land in m_error through Fail.
            for (size_t i = next++; i < groups.size(); i = next++) NonDirectory(groups[i]);
        };
        // Example: jobs 4 with 2 groups gives 2 workers, the calling thread and one more. jobs 0
        // still gives 1.
        const unsigned workers =
            std::max(1u, std::min<unsigned>(m_request.jobs, static_cast<unsigned>(groups.size())));
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
        work();
        for (std::thread& thread : threads) thread.join();
    }
    if (m_error.empty()) FinishDirectories();
}

ApplyStatus Applier::Run(std::string& error) {
    bool resume = false;
    bool done = false;
    const ApplyStatus decided = Decide(resume, done, error);
    // A refusal, a failure, or an apply already done returns before the mirror is locked or
    // changed.
    if (decided != ApplyStatus::kApplied || done) return decided;
    if (!OpenMirror(error)) return ApplyStatus::kFailed;
    // A whole copy records base 0, for example "42 0", as the ids passed to WriteRecord.
    const std::string ids =
        std::to_string(m_request.jobId) + " " + std::to_string(m_full ? 0 : m_request.baseJobId);
    if (!Place(resume, ids, error) || !ListSources(error)) return ApplyStatus::kFailed;
    CopyEntries();
    // The counts are copied even when the apply failed, so partial work is still reported.
    m_result.copied = m_copied;
    m_result.patched = m_patched;
    m_result.unchanged = m_unchanged;
    m_result.other = m_other;
    m_result.bytesCopied = m_moved;
    if (!m_error.empty()) {
        error = m_error;
        return ApplyStatus::kFailed;
    }
    if (!WriteRecord("applied " + ids, error)) return ApplyStatus::kFailed;
    return ApplyStatus::kApplied;
}

}  // namespace

// Parses the line WriteRecord writes. A missing meta directory or record is no error and leaves
// record.present false.
bool ReadMirrorRecord(const std::string& mirror, MirrorRecord& record, std::string& error) {
    record = MirrorRecord();
    Fd top(::open(mirror.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.Valid()) return (error = Errno("cannot open the mirror", mirror), false);
    Fd meta(OpenDir(top.Get(), kMirrorMetaName));
    if (!meta.Valid()) {
        if (errno == ENOENT) return true;
        return (error = Errno("cannot open", mirror + "/" + kMirrorMetaName), false);
    }
    // With O_NOFOLLOW and O_NONBLOCK, a link at the name fails the open and a FIFO does not block
    // the read.
    Fd fd(::openat(meta.Get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        if (errno == ENOENT) return true;
        return (error = Errno("cannot read the record of", mirror), false);
    }
    char buffer[256];
    // One read of at most 255 bytes; a record is one short line.
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer - 1);
    if (n < 0) return (error = Errno("cannot read the record of", mirror), false);
    std::istringstream line(std::string(buffer, static_cast<size_t>(n)));
    std::string state;
    if (!(line >> state >> record.job >> record.baseJob >> record.clientId >> record.subclientId) ||
        (state != "applied" && state != "applying" && state != "placed")) {
        error = "the record of " + mirror + " (" + kMirrorMetaName + "/" + kRecordName +
                ") is not one this program wrote";
        return false;
    }
    record.present = true;
    record.applied = state == "applied";
    record.placed = state == "placed";
    return true;
}

ApplyStatus ApplyToMirror(const ApplyRequest& request, ApplyResult& result, std::string& error) {
    // The result starts from defaults, so counts from an earlier call do not carry over.
    result = ApplyResult();
    Applier applier(request, result);
    return applier.Run(error);
}

// Reads a JSON-lines file with one object per line. Only "item" events whose share matches `share`
// become changes. The first bad line ends the read, with its line number in `error`.
bool ReadMirrorChanges(const std::string& file, const std::string& share,
                       const std::vector<std::string>& roots, std::vector<MirrorChange>& changes,
                       std::string& error) {
    changes.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) return (error = "cannot read " + file, false);
    std::string line;
    uint64_t number = 0;
    std::vector<std::string> parts;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = file + " line " + std::to_string(number);
        // Lines holding only blanks, tabs or carriage returns are skipped.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Parsing with exceptions off turns invalid JSON into a discarded value, which fails the
        // object check below.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) return (error = where + ": not a JSON object", false);
        const auto event = record.find("event");
        if (event == record.end() || *event != "item") continue;
        const auto itemShare = record.find("share");
        // Both shares go through RelativeToRoots with no roots before comparing, so they are
        // compared in the same form.
        if (itemShare == record.end() || !itemShare->is_string() ||
            RelativeToRoots(itemShare->get<std::string>(), {}) != RelativeToRoots(share, {}))
            continue;
        const auto kind = record.find("kindName");
        std::string path;
        if (kind == record.end() || !kind->is_string() || !RecordPath(record, "path", path))
            return (error = where + ": an item without its kind or path", false);
        MirrorChange change;
        change.path = RelativeToRoots(path, roots);
        const auto inode = record.find("inode");
        // The inode is taken only when it is an unsigned number; otherwise lin stays 0 and no
        // ranges are asked for.
        if (inode != record.end() && inode->is_number_unsigned())
            change.lin = inode->get<uint64_t>();
        std::string oldPath;
        if (RecordPath(record, "oldPath", oldPath))
            change.oldPath = RelativeToRoots(oldPath, roots);
        if (*kind == "removed") {
            change.removed = true;
        } else if (*kind == "renamed") {
            if (change.oldPath.empty())
                return (error = where + ": a renamed item without its old path", false);
        } else if (*kind == "changed") {
            // A "changed" item drops any old path, so it is not treated as a rename.
            change.oldPath.clear();
        } else {
            return (error = where + ": an item of kind " + kind->dump(), false);
        }
        // Every path must pass Components, so each path that reaches the Applier is a plain path
        // below the share; `parts` is only scratch here.
        for (const std::string* each : {&change.path, &change.oldPath}) {
            if (!each->empty() && !Components(*each, parts))
                return (error = where + ": the path " + EscapeControl(*each) +
                                " is not a plain path below the share",
                        false);
        }
        changes.push_back(std::move(change));
    }
    // bad() tells a read error apart from the normal end of the file.
    if (in.bad()) return (error = "cannot read " + file, false);
    return true;
}

}  // namespace snapscan
