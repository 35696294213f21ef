/*
 * Keeps each content's job ids and last-run details as one small JSON file per client and
 * subclient in a state directory. Load opens the file without following links and checks that both
 * the file and its directory are trusted. It then reads at most kMaxStateBytes and parses the
 * record, treating a missing file as a content with no jobs and anything unreadable or malformed
 * as an error. Save makes sure the directory exists and is trusted, then writes a fresh temporary
 * file beside the state file, syncs it, renames it over the old one and syncs the directory, so
 * readers see either the old or the new file whole. The free functions choose the default
 * directory and judge ownership and modes.
 */
#include "tools/snapscan/job_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/PrivateFiles.h"
#include "tools/snapscan/operator_errors.h"

namespace snapscan {

namespace {

// A state file is a few hundred bytes; anything much larger is not one.
constexpr size_t kMaxStateBytes = 64 * 1024;

// Unset and set-but-empty both come back as "", and every caller treats "" as unset.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string HomeDirectory() {
    std::string home = Environment("HOME");
    if (!home.empty()) return home;
    // HOME wins; otherwise the home comes from the password entry of the effective user, and if
    // the entry is missing or larger than this fixed buffer, getpwuid_r fails and home stays "".
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        home = found->pw_dir;
    return home;
}

// Creates the directory when needed and checks that it can be trusted.
bool EnsureDirectory(const std::string& directory, const char* what, std::string& error) {
    // An empty directory reaches here when UserStateDirectory found no absolute home and
    // SNAPSCAN_STATE_DIR was not set.
    if (directory.empty()) {
        error = std::string("no ") + what +
                " directory: no home directory is known; set SNAPSCAN_STATE_DIR";
        return false;
    }
    std::string problem;
    if (!privatefiles::MakeDirectories(directory, problem)) {
        error =
            std::string("cannot create the ") + what + " directory " + directory + ": " + problem;
        return false;
    }
    // Trust is checked after creation as well, so a directory that already existed but belongs to
    // someone else, or is group-writable, is refused too.
    problem = DistrustDirectory(directory);
    if (!problem.empty()) {
        error =
            std::string("the ") + what + " directory " + directory + " " + problem + "; refused";
        return false;
    }
    return true;
}

bool SyncDirectory(const std::string& directory, std::string& error) {
    // Syncing the directory makes the preceding rename itself durable, not only the file's bytes.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        error = "cannot sync the state directory " + directory + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// Reads the open state file whole into `text`; "" when it could, else why not.
std::string ReadStateFile(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        // Reads to end of file; a file of exactly kMaxStateBytes passes, and one byte more is
        // refused once the chunk holding it is appended.
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) return std::string();
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::string("cannot be read: ") + strerror(errno);
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > kMaxStateBytes) return "is too large to be a job state";
    }
}

// The state's record; false when it is damaged (`state` is then partly filled).
bool ParseState(const std::string& text, ContentState& state) {
    // Parsed without exceptions: text that is not JSON yields a discarded value, which is not an
    // object, so extrasOk is false from the start.
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    const auto readId = [&](const char* key, int64_t& id) {
        auto it = record.find(key);
        // A missing key, a non-integer or a negative id all count as damage; the id is written
        // only when it passes.
        if (it == record.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return false;
        id = it->get<int64_t>();
        return true;
    };
    // The times and the outcome came later: a state without them is still whole.
    const auto readText = [&](const char* key, std::string& text) {
        auto it = record.find(key);
        // An absent key leaves the field at its default "", but a present non-string value is
        // damage.
        if (it == record.end()) return true;
        if (!it->is_string()) return false;
        text = it->get<std::string>();
        return true;
    };
    bool extrasOk = record.is_object() && readText("lastStartedAt", state.lastStartedAt) &&
                    readText("lastFinishedAt", state.lastFinishedAt) &&
                    readText("baseDeliveredAt", state.baseDeliveredAt);
    if (extrasOk && record.contains("lastStatus")) {
        const auto& status = record["lastStatus"];
        // The accepted range is -1 (running or killed) through 255 (an exit status); 256 or -2
        // marks the state damaged.
        extrasOk = status.is_number_integer() && status.get<int64_t>() >= -1 &&
                   status.get<int64_t>() <= 255;
        if (extrasOk) state.lastStatus = status.get<int>();
    }
    if (extrasOk && record.contains("largestChangelist")) {
        const auto& largest = record["largestChangelist"];
        // Non-negative integers parse as unsigned, so 0 passes while any negative value or float
        // is damage.
        extrasOk = largest.is_number_unsigned();
        if (extrasOk) state.largestChangelist = largest.get<uint64_t>();
    }
    // The compared snapshots came later still; a state without them is whole.
    if (extrasOk && record.contains("compared")) {
        const auto& compared = record["compared"];
        // The jobId must be a non-negative integer and shares an array; the first malformed entry
        // stops the loop and marks damage, with earlier entries already pushed.
        extrasOk = compared.is_object() && compared.contains("jobId") &&
                   compared["jobId"].is_number_integer() && compared["jobId"].get<int64_t>() >= 0 &&
                   compared.contains("shares") && compared["shares"].is_array();
        if (extrasOk) state.comparedJobId = compared["jobId"].get<int64_t>();
        for (size_t i = 0; extrasOk && i < compared["shares"].size(); ++i) {
            const auto& entry = compared["shares"][i];
            const auto text = [&](const char* key, std::string& value) {
                if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string())
                    return false;
                value = entry[key].get<std::string>();
                return true;
            };
            ComparedShare share;
            extrasOk = text("share", share.share) && text("base", share.baseSnapshot) &&
                       text("current", share.currentSnapshot);
            if (extrasOk) state.compared.push_back(std::move(share));
        }
    }
    // The ids are checked last and must satisfy baseJobId <= lastIssuedJobId; for example base 7
    // with last issued 5 is damaged.
    return extrasOk && readId("lastIssuedJobId", state.lastIssuedJobId) &&
           readId("baseJobId", state.baseJobId) && state.baseJobId <= state.lastIssuedJobId;
}

}  // namespace

std::string ContentName(uint32_t clientId, uint32_t subclientId) {
    // For example, client 3 and subclient 12 give "client-3-subclient-12".
    return "client-" + std::to_string(clientId) + "-subclient-" + std::to_string(subclientId);
}

std::string UserStateDirectory() {
    // Root always gets the fixed path, whatever the environment. A relative XDG_STATE_HOME is
    // ignored, and a relative home yields "" rather than a path relative to the working directory.
    if (geteuid() == 0) return "/var/lib/snapscan";
    const std::string xdg = Environment("XDG_STATE_HOME");
    if (!xdg.empty() && xdg[0] == '/') return xdg + "/snapscan";
    const std::string home = HomeDirectory();
    if (home.empty() || home[0] != '/') return std::string();
    return home + "/.local/state/snapscan";
}

std::string DistrustFile(int fd) {
    struct stat info;
    // fstat judges the very file that was opened, so the path cannot be swapped between the check
    // and the read.
    if (fstat(fd, &info) != 0) return std::string("cannot be examined: ") + strerror(errno);
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    if (info.st_uid != geteuid()) return "belongs to user " + std::to_string(info.st_uid);
    // 022 is the group and other write bits; for example mode 0664 carries 020 and is refused,
    // while 0644 passes.
    if ((info.st_mode & 022) != 0) return "can be written by group or others";
    return std::string();
}

std::string DistrustDirectory(const std::string& directory) {
    struct stat info;
    // lstat first, so a link is seen as a link; its target is then judged by the owner and mode
    // checks below.
    if (lstat(directory.c_str(), &info) != 0)
        return std::string("cannot be examined: ") + strerror(errno);
    if (S_ISLNK(info.st_mode)) {
        // A link the user made to a directory of their own is fine; judge its target.
        if (stat(directory.c_str(), &info) != 0)
            return std::string("cannot be examined: ") + strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    // Root-owned directories are accepted alongside the running user's, which covers
    // /var/lib/snapscan for root.
    if (info.st_uid != geteuid() && info.st_uid != 0)
        return "belongs to user " + std::to_string(info.st_uid);
    if ((info.st_mode & 022) != 0) return "can be written by group or others";
    return std::string();
}

std::string JobStateStore::DefaultDirectory() {
    // The override is returned unchecked here; Load and Save judge its trust when they use it.
    const std::string directory = Environment("SNAPSCAN_STATE_DIR");
    if (!directory.empty()) return directory;
    return UserStateDirectory();
}

std::string JobStateStore::StatePath(uint32_t clientId, uint32_t subclientId) const {
    // For example, directory "/s" with client 1 and subclient 2 gives
    // "/s/client-1-subclient-2.json".
    return m_directory + "/" + ContentName(clientId, subclientId) + ".json";
}

bool JobStateStore::Load(uint32_t clientId, uint32_t subclientId, ContentState& state,
                         std::string& error) const {
    // Starting from defaults means a missing file leaves every id at 0.
    state = ContentState();
    const std::string path = StatePath(clientId, subclientId);
    // With O_NOFOLLOW a link at the path fails to open and lands in the error branch below.
    // O_NONBLOCK keeps open from hanging on a planted FIFO, which DistrustFile then rejects as not
    // a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            // No job yet, provided the directory is one that nobody else could
            // have emptied.
            struct stat info;
            // When the directory itself does not exist, nothing can have been saved, so the
            // content has no jobs.
            if (stat(m_directory.c_str(), &info) != 0) return true;
            const std::string distrust = DistrustDirectory(m_directory);
            if (distrust.empty()) return true;
            error = "the state directory " + m_directory + " " + distrust + "; refused";
            return false;
        }
        error = "cannot read the job state " + path + ": " + strerror(errno);
        return false;
    }
    // The checks run in order and the first problem wins; the file is read only when both the file
    // and its directory are trusted.
    std::string problem = DistrustFile(fd);
    if (problem.empty()) problem = DistrustDirectory(m_directory);
    std::string text;
    if (problem.empty()) problem = ReadStateFile(fd, text);
    close(fd);
    if (!problem.empty()) {
        error = "the job state " + path + " " + problem + "; refused";
        return false;
    }
    if (!ParseState(text, state)) {
        // ParseState may have filled part of the state, so it is reset to keep callers from using
        // half a record.
        state = ContentState();
        error = "the job state " + path +
                " is damaged; repair it or remove it (the next job is then a full job)";
        return false;
    }
    return true;
}

bool JobStateStore::Save(uint32_t clientId, uint32_t subclientId, const ContentState& state,
                         std::string& error) const {
    // The directory is created or refused before anything is written into it.
    if (!EnsureDirectory(m_directory, "state", error)) return false;
    const std::string path = StatePath(clientId, subclientId);
    const std::string temporary = path + ".tmp";
    nlohmann::json record = {{"clientId", clientId},
                             {"subclientId", subclientId},
                             {"lastIssuedJobId", state.lastIssuedJobId},
                             {"baseJobId", state.baseJobId},
                             {"lastStartedAt", state.lastStartedAt},
                             {"lastFinishedAt", state.lastFinishedAt},
                             {"lastStatus", state.lastStatus},
                             {"baseDeliveredAt", state.baseDeliveredAt}};
    // Zero is omitted, and ParseState leaves the field at 0 when the key is absent, so the value
    // round-trips.
    if (state.largestChangelist != 0) record["largestChangelist"] = state.largestChangelist;
    // The compared block is written only for a nonzero job id; on reading, its absence restores a
    // job id of 0 and an empty list.
    if (state.comparedJobId != 0) {
        nlohmann::json shares = nlohmann::json::array();
        for (const ComparedShare& share : state.compared)
            shares.push_back({{"share", share.share},
                              {"base", share.baseSnapshot},
                              {"current", share.currentSnapshot}});
        record["compared"] = {{"jobId", state.comparedJobId}, {"shares", shares}};
    }
    const std::string text = record.dump(2) + "\n";
    // A leftover of a run that died, or anything planted in its place, goes:
    // the new file is created afresh and never through a link.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        error = "cannot replace " + temporary + ": " + strerror(errno);
        return false;
    }
    // Together with the unlink above, O_EXCL makes the open fail if anything reappears at the
    // temporary path rather than writing into it. fchmod then sets exactly 0600, whatever the
    // umask.
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (written && done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write that returns 0 is treated as failure so the loop cannot spin forever.
        if (wrote <= 0)
            written = false;
        else
            done += static_cast<size_t>(wrote);
    }
    // The rename must not publish a file whose content is not on disk yet: a
    // crash would leave an empty state, and the ids would start again.
    if (written && fsync(fd) != 0) written = false;
    // errno is saved before close can overwrite it, so the message names the open, write or fsync
    // failure.
    const int reason = errno;
    if (fd >= 0 && close(fd) != 0) written = false;
    if (!written) {
        error = WithDetail("cannot write the job state: " + std::string(strerror(reason)) +
                               " (free space, or set SNAPSCAN_STATE_DIR): " + m_directory,
                           "cannot write the job state " + temporary + ": " + strerror(reason));
        unlink(temporary.c_str());
        return false;
    }
    // rename replaces the state file atomically; on failure the old file stays as it was and the
    // temporary file is removed.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace the job state " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    // A sync failure is reported even though the new file is already in place.
    return SyncDirectory(m_directory, error);
}

}  // namespace snapscan
