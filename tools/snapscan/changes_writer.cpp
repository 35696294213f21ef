#include "tools/snapscan/changes_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "common/rules/paths.h"
#include "tools/snapscan/output.h"
#include "tools/snapscan/page_cache.h"
#include "tools/snapscan/tree_walk.h"

namespace snapscan {

namespace {

constexpr const char* kRemovedSuffix = ".removed";

// A relative path rsync and tar take as it is: no empty, "." or ".."
// component, so that a hostile name can never reach outside the share.
bool PlainRelative(const std::string& relative) {
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool ParseChangesFormat(const std::string& text, ChangesFormat& format) {
    if (text == "nul") {
        format = ChangesFormat::kNul;
        return true;
    }
    if (text == "jsonl") {
        format = ChangesFormat::kJsonl;
        return true;
    }
    return false;
}

struct ChangesWriter::PendingFile {
    std::string destination;    // its name in the directory
    std::string temporaryName;  // in the directory, until it is put in place
    std::string temporary;      // its path, for messages
    FILE* stream = nullptr;
    uint64_t written = 0;  // bytes given to the stream
    uint64_t flushed = 0;  // of them, bytes flushed to the file
    PageCacheRelease pages{-1};
    std::unique_ptr<SyncAhead> ahead;
};

ChangesWriter::ChangesWriter(std::string path, ChangesFormat format, size_t shareCount,
                             size_t shards)
    : m_path(std::move(path)),
      m_format(format),
      m_shareCount(shareCount),
      m_shards(format == ChangesFormat::kNul ? std::max<size_t>(shards, 1) : 1) {}

std::string ChangesWriter::PartPath(const std::string& listPath, size_t part) {
    return listPath + ".part" + std::to_string(part + 1);
}

ChangesWriter::~ChangesWriter() {
    m_lineWriter.reset();  // its thread writes to a file closed below
    for (const auto& file : m_files) {
        if (file->ahead) file->ahead->Finish();  // its thread syncs the file closed next
        if (file->stream) std::fclose(file->stream);
        std::string ignored;
        if (!file->temporaryName.empty()) m_directory.Remove(file->temporaryName, ignored);
    }
}

std::string ChangesWriter::PathFor(const std::string& path, ChangesFormat format, size_t index,
                                   size_t shareCount) {
    if (format == ChangesFormat::kJsonl || shareCount <= 1) return path;
    return path + "." + std::to_string(index + 1);
}

bool ChangesWriter::OpenDirectory(std::string& error) {
    if (m_directory.IsOpen()) return true;
    std::string directory;
    std::string name;
    SplitFilePath(m_path, directory, name);
    if (name.empty() || name == "." || name == "..") {
        error = "the changes file " + m_path + " names no file";
        return false;
    }
    if (!m_directory.Open(directory, error)) {
        error = "changes file: " + error;
        return false;
    }
    return true;
}

std::string ChangesWriter::NameFor(size_t index) const {
    std::string directory;
    std::string name;
    SplitFilePath(PathFor(m_path, m_format, index, m_shareCount), directory, name);
    return name;
}

bool ChangesWriter::RemoveOld(std::string& error) {
    if (!OpenDirectory(error)) return false;
    const size_t count = m_format == ChangesFormat::kJsonl ? 1 : std::max<size_t>(m_shareCount, 1);
    for (size_t i = 0; i < count; ++i) {
        const std::string name = NameFor(i);
        for (const std::string& old : {name, name + kRemovedSuffix}) {
            if (!m_directory.Remove(old, error, "the old changes file")) return false;
        }
        for (size_t part = 0; m_shards > 1 && part < m_shards; ++part) {
            if (!m_directory.Remove(PartPath(name, part), error, "the old changes file"))
                return false;
        }
    }
    return true;
}

bool ChangesWriter::Open(const std::string& destination, PendingFile*& opened, std::string& error) {
    if (!OpenDirectory(error)) return false;
    auto file = std::make_unique<PendingFile>();
    file->destination = destination;
    // The list names files of the share: as readable as the share's names are.
    const int fd =
        m_directory.CreateTemporary(destination + ".tmp.", 0600, file->temporaryName, error);
    if (fd < 0) return false;
    file->temporary = m_directory.PathOf(file->temporaryName);
    file->stream = ::fdopen(fd, "wb");
    if (!file->stream) {
        error = "cannot write " + file->temporary + ": " + std::strerror(errno);
        ::close(fd);
        std::string ignored;
        m_directory.Remove(file->temporaryName, ignored);
        return false;
    }
    // Large writes: lists of millions of entries otherwise cost a system call per 4 KiB.
    std::setvbuf(file->stream, nullptr, _IOFBF, 1 << 20);
    file->pages = PageCacheRelease(fd);
    file->ahead = std::make_unique<SyncAhead>(fd);
    m_files.push_back(std::move(file));
    opened = m_files.back().get();
    return true;
}

bool ChangesWriter::BeginShare(size_t index, const std::string& share, const std::string& readPath,
                               std::string& error) {
    m_shareGiven = share;
    m_share = rules::CleanPath(share);
    m_readPath = rules::CleanPath(readPath);
    m_listedTrees.clear();
    m_snapshot.reset();
    if (m_format == ChangesFormat::kJsonl) {
        if (!m_files.empty()) return true;  // one file for every share
        if (!Open(NameFor(0), m_current, error)) return false;
        m_lineWriter = std::make_unique<BatchWriter>([this](const std::string& batch) {
            std::string failure;
            if (Put(*m_current, batch, failure)) return;
            std::lock_guard<std::mutex> lock(m_lineErrorMutex);
            if (m_lineError.empty()) m_lineError = failure;
        });
        return true;
    }
    // The last share's files are complete: whatever their syncs ahead did not
    // reach waits for Commit, without a thread each until then.
    for (const auto& file : m_files) file->ahead->Finish();
    const std::string name = NameFor(index);
    if (!DistributeUnits(error)) return false;
    if (m_shards > 1) {
        m_parts.assign(m_shards, nullptr);
        for (size_t part = 0; part < m_shards; ++part)
            if (!Open(PartPath(name, part), m_parts[part], error)) return false;
        m_current = m_parts.front();
        return Open(name + kRemovedSuffix, m_removed, error);
    }
    return Open(name, m_current, error) && Open(name + kRemovedSuffix, m_removed, error);
}

bool ChangesWriter::PutCopy(const std::string& relative, uint64_t weight, std::string& error) {
    if (m_parts.empty()) return PutPath(*m_current, relative, error);
    Unit& unit = m_units.back();
    unit.paths += relative == "." ? relative : "./" + relative;
    unit.paths += '\0';
    unit.weight += weight;
    return true;
}

bool ChangesWriter::DistributeUnits(std::string& error) {
    if (m_parts.empty()) return true;
    std::stable_sort(m_units.begin(), m_units.end(),
                     [](const Unit& a, const Unit& b) { return a.weight > b.weight; });
    std::vector<uint64_t> bytes(m_parts.size(), 0);
    for (const Unit& unit : m_units) {
        const size_t part =
            static_cast<size_t>(std::min_element(bytes.begin(), bytes.end()) - bytes.begin());
        bytes[part] += unit.weight;
        if (!Put(*m_parts[part], unit.paths, error)) return false;
    }
    m_units.clear();
    m_parts.clear();
    return true;
}

uint64_t ChangesWriter::EntryWeight(const std::string& relative) {
    // What a mover pays for an entry beyond its bytes: a name looked up, made and set.
    constexpr uint64_t kEntryCost = 4096;
    if (m_parts.empty() || !m_snapshot) return kEntryCost;
    EntryState state;
    std::string ignored;
    if (!m_snapshot->Lookup(relative == "." ? "" : "/" + relative, state, ignored) ||
        !state.present || state.type != S_IFREG)
        return kEntryCost;
    return kEntryCost + state.size;
}

bool ChangesWriter::Put(PendingFile& file, const std::string& bytes, std::string& error) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream) != bytes.size()) {
        error = "cannot write " + file.temporary + ": " + std::strerror(errno);
        return false;
    }
    file.written += bytes.size();
    // The file is synced before it is put in place. Lists of millions of entries would have the
    // job wait for all of them at the end; sent to the disk as the list grows, they are written
    // while the job goes on, and their pages go once they are there. Only hints: the sync at
    // the end is what makes the file durable.
    if (file.written - file.flushed >= PageCacheRelease::kStretch &&
        std::fflush(file.stream) == 0) {
        file.pages.Wrote(file.written - file.flushed);
        file.ahead->Wrote(file.written - file.flushed);
        file.flushed = file.written;
    }
    return true;
}

bool ChangesWriter::PutPath(PendingFile& file, const std::string& relative, std::string& error) {
    // rsync's --files-from skips a line that begins with "#" or ";" as a comment, NUL-separated
    // or not, and tar reads one that begins with "-" as an option unless told otherwise: with
    // "./" ahead of it, every name is a path whatever its first byte.
    std::string line = relative == "." ? relative : "./" + relative;
    line += '\0';
    return Put(file, line, error);
}

bool ChangesWriter::Relative(const std::string& itemPath, std::string& relative) const {
    const std::string path = rules::TrimTrailingSlashes(itemPath);
    if (path == m_share) {
        relative = ".";
        return true;
    }
    const std::string prefix = m_share == "/" ? "/" : m_share + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    relative = path.substr(prefix.size());
    return PlainRelative(relative);
}

bool ChangesWriter::UnderListedTree(const std::string& relative) const {
    if (m_listedTrees.empty()) return false;
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        if (m_listedTrees.count(relative.substr(0, slash)) != 0) return true;
    }
    return m_listedTrees.count(relative) != 0;
}

bool ChangesWriter::ListTree(const std::string& relative, std::string& error) {
    if (UnderListedTree(relative)) return true;
    if (!m_parts.empty()) m_units.emplace_back();
    if (!PutCopy(relative, 4096, error)) return false;
    // The walk starts from the snapshot's own directory handle and follows no
    // link: a link the changelist calls a directory is listed as the link.
    if (!m_snapshot) {
        auto snapshot = std::make_unique<SnapshotTree>();
        const std::string prefix = m_share == "/" ? "/" : m_share + "/";
        std::string problem;
        const bool opened =
            m_readPath.compare(0, prefix.size(), prefix) == 0
                ? snapshot->OpenBelow(m_share, m_readPath.substr(prefix.size()), problem)
                : snapshot->Open(m_readPath, problem);
        if (!opened) {
            error =
                "cannot open the snapshot to list a renamed directory: " + EscapeControl(problem);
            return false;
        }
        m_snapshot = std::move(snapshot);
    }
    bool written = true;
    std::string problem;
    const bool listed = ListTreeBelow(
        *m_snapshot, "/" + relative,
        [&](std::string_view below, std::string& failure) {
            const std::string entry = relative + std::string(below);
            written = PutCopy(entry, EntryWeight(entry), failure);
            return written;
        },
        problem);
    if (!listed) {
        error = written ? "cannot list the renamed directory " +
                              EscapeControl(m_readPath + "/" + relative) +
                              " in the snapshot: " + EscapeControl(problem)
                        : problem;
        return false;
    }
    m_listedTrees.insert(relative);
    return true;
}

bool ChangesWriter::Add(const FileServerSnapshotCompareItem& item, std::string& error) {
    if (!m_current) {
        error = "no share begun";
        return false;
    }
    if (m_format == ChangesFormat::kJsonl) {
        m_time.clear();
        m_stamps.Append(m_time);
        AppendItemJsonLine(m_lines, m_shareGiven, item, m_time);
        // A failed write shows at the next hand-off or in Commit: not per line, which would
        // take a lock per item.
        constexpr size_t kBatchBytes = 256 * 1024;
        if (m_lines.size() < kBatchBytes) return true;
        m_lineWriter->HandOff(m_lines);
        return !LineWriteFailed(error);
    }
    std::string relative;
    if (!Relative(item.path, relative)) {
        error = "the item path " + EscapeControl(item.path) + " is not below the share " +
                EscapeControl(m_share);
        return false;
    }
    std::string oldRelative;
    if (!item.oldPath.empty() && !Relative(item.oldPath, oldRelative)) {
        error = "the old path " + EscapeControl(item.oldPath) + " is not below the share " +
                EscapeControl(m_share);
        return false;
    }
    // Gone from where the base had it: removed on a mirror before the copies,
    // whatever now has that path (a new entry there is listed to be copied).
    // A removed item names every path it removes: a hard-linked inode that lost
    // two of its names comes as one item with the second in its old path.
    for (const std::string* gone : {item.type == 4 ? &relative : nullptr, &oldRelative}) {
        if (!gone || gone->empty()) continue;
        if (*gone == ".") {
            error = "the changelist removes the share's root " + EscapeControl(m_share);
            return false;
        }
        if (!PutPath(*m_removed, *gone, error)) return false;
    }
    if (item.type == 4) return true;
    const bool directory = !item.path.empty() && item.path.back() == '/';
    if (item.type == 3 && directory && relative != ".") return ListTree(relative, error);
    if (UnderListedTree(relative)) return true;
    if (!m_parts.empty()) m_units.emplace_back();
    return PutCopy(relative, 4096 + (directory ? 0 : item.info.size), error);
}

bool ChangesWriter::LineWriteFailed(std::string& error) {
    std::lock_guard<std::mutex> lock(m_lineErrorMutex);
    if (m_lineError.empty()) return false;
    error = m_lineError;
    return true;
}

bool ChangesWriter::Commit(std::string& error) {
    if (!DistributeUnits(error)) return false;
    if (m_lineWriter) {
        m_lineWriter->HandOff(m_lines);
        m_lineWriter->Drain();
        if (LineWriteFailed(error)) return false;
    }
    for (const auto& file : m_files) {
        FILE* stream = file->stream;
        file->stream = nullptr;
        const int aheadError = file->ahead->Finish();
        bool flushed = std::fflush(stream) == 0 && ::fsync(::fileno(stream)) == 0;
        int saved = errno;
        // A failed write-back that the page cache's release or a sync ahead
        // waited for is not reported by fsync again.
        for (const int earlier : {file->pages.Error(), aheadError}) {
            if (flushed && earlier != 0) {
                flushed = false;
                saved = earlier;
            }
        }
        const bool closed = std::fclose(stream) == 0;
        if (!flushed || !closed) {
            error =
                "cannot write " + file->temporary + ": " + std::strerror(flushed ? errno : saved);
            return false;
        }
        // Renamed through the directory's handle: the name was created there
        // afresh, so what goes in place is the file just written.
        if (!m_directory.Rename(file->temporaryName, file->destination, error)) return false;
        file->temporaryName.clear();
    }
    return true;
}

}  // namespace snapscan
