#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snapscan {

// The job ids of one content (a client and subclient), kept between runs so that
// successive jobs chain: the first job is a full job, each later one compares
// against the last job whose changes were all delivered.
//
// Why the base moves only when a job's changes were delivered: a job that fails
// after its snapshots were taken has not handed its changes on. Were it the next
// job's base, the changes between the old base and the failed job would never be
// backed up. Its snapshots are neither kept nor needed: the next job's start-time
// retention keeps only that job's own and its previous job's snapshots, and a
// failed job runs no post-backup cleanup, so the old base's snapshots survive.
// The snapshots one share of a job was compared between, as the job read them:
// what `snapscan audit` proves by default.
struct ComparedShare {
    std::string share;            // as the job listed it
    std::string baseSnapshot;     // the name of the base snapshot (below <share>/.snapshot)
    std::string currentSnapshot;  // the name of the job's own snapshot
};

struct ContentState {
    int64_t lastIssuedJobId = 0;  // the latest job started, whatever became of it
    int64_t baseJobId = 0;        // the latest job whose changes were all delivered; 0: none
    // For `snapscan status` (UTC, RFC 3339; "" when not known):
    std::string lastStartedAt;    // when the latest job started
    std::string lastFinishedAt;   // when it ended ("" while it runs, or when it was killed)
    int lastStatus = -1;          // its exit status; -1 while it runs or when it was killed
    std::string baseDeliveredAt;  // when the base job's changes were all handed on
    // The shares job `comparedJobId` compared and the snapshots of each, kept
    // when that job ends (whatever its outcome); none in a state written
    // before they were kept, or while a later job runs.
    int64_t comparedJobId = 0;
    std::vector<ComparedShare> compared;
};

// Checks that a directory the CLI keeps its own files in can be trusted: owned
// by the user running (or root) and not writable by group or others. "" when
// it can, else why not.
std::string DistrustDirectory(const std::string& directory);

// The same for a file of ours, open as `fd`: a regular file of the user running,
// not writable by group or others.
std::string DistrustFile(int fd);

// The user's own state directory, whatever SNAPSCAN_STATE_DIR says: /var/lib/snapscan
// for root, else $XDG_STATE_HOME/snapscan, else <home>/.local/state/snapscan; "" when
// no home directory is known.
std::string UserStateDirectory();

// "client-<id>-subclient-<id>": the name of a content's files (state, lock).
std::string ContentName(uint32_t clientId, uint32_t subclientId);

class JobStateStore {
public:
    explicit JobStateStore(std::string directory) : m_directory(std::move(directory)) {}

    // $SNAPSCAN_STATE_DIR; else /var/lib/snapscan for root; else
    // $XDG_STATE_HOME/snapscan, else <home>/.local/state/snapscan with the home
    // directory from $HOME or the password database. Never a shared temporary
    // directory: state there is wiped at boot and others could plant files in
    // it. "" when no home directory is known.
    static std::string DefaultDirectory();

    const std::string& Directory() const { return m_directory; }
    std::string StatePath(uint32_t clientId, uint32_t subclientId) const;

    // A missing file is a content without jobs (all ids 0). A file that cannot be
    // read or parsed is an error: guessing would silently turn the next job into
    // a full job or, worse, compare against the wrong base. So is a state file
    // that is a link, is not the running user's, or lies in a directory others
    // can write: whoever could plant it could choose the next job's base.
    bool Load(uint32_t clientId, uint32_t subclientId, ContentState& state,
              std::string& error) const;

    // Replaces the file atomically and durably (a temporary file beside it,
    // opened without following links, written and synced, renamed over it, and
    // the directory synced), creating the directory (0700) when needed.
    bool Save(uint32_t clientId, uint32_t subclientId, const ContentState& state,
              std::string& error) const;

private:
    std::string m_directory;
};

}  // namespace snapscan
