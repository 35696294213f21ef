#include "snapclient/LinkedEntries.h"

namespace snapclient {

void LinkedEntries::Reset() {
    m_remember = false;
    m_haveRun = false;
    m_inode = 0;
    m_stored = Stored::kUnknown;
    m_oldPathTaken = false;
    m_pathCount = 0;
    m_morePaths.clear();
    m_haveRemoved = false;
    m_maxRemoved = 0;
}

bool LinkedEntries::Seen(const std::string& path) const {
    for (size_t i = 0; i < m_pathCount; ++i)
        if (m_paths[i] == path) return true;
    return !m_morePaths.empty() && m_morePaths.count(path) != 0;
}

EntryFate LinkedEntries::Decide(int64_t inode, bool removed, const std::string& path,
                                bool duplicate) {
    // A stored inode begins a run whatever came before: its row is this entry.
    const bool newRun = !m_haveRun || inode != m_inode || !duplicate;
    if (newRun) {
        m_haveRun = true;
        m_inode = inode;
        m_oldPathTaken = false;
        m_pathCount = 0;
        if (!m_morePaths.empty()) m_morePaths.clear();
        if (!duplicate)
            m_stored = removed ? Stored::kRemoved : Stored::kPresent;
        else
            // Stored earlier, out of this run: by a present entry unless a
            // removed entry of the inode may have come before.
            m_stored = !m_haveRemoved || inode > m_maxRemoved ? Stored::kPresent : Stored::kUnknown;
    }
    if (removed && (!m_haveRemoved || inode > m_maxRemoved)) {
        m_haveRemoved = true;
        m_maxRemoved = inode;
    }

    const bool repeat = !newRun && Seen(path);
    m_remember = !repeat;
    if (!duplicate) return removed ? EntryFate::kStoredRemoval : EntryFate::kStored;
    if (repeat) return EntryFate::kDuplicate;
    if (removed) {
        // The first removed path of a file that still has one is where it
        // came from; every other removed path is a removal. When the stored
        // row's kind is not known (an order the array does not use), both: a
        // move recorded as a rename keeps a moved directory's content in the
        // stream, and the removal delivered first never keeps a removed path
        // (a stored removal's rows are delivered from the removals alone).
        if (!m_oldPathTaken && m_stored != Stored::kRemoved) {
            m_oldPathTaken = true;
            return m_stored == Stored::kPresent ? EntryFate::kRename : EntryFate::kRenameAndRemoval;
        }
        return EntryFate::kFurtherRemoval;
    }
    // A present path beside the stored present row of its run is another link
    // of the file; out of a run the path may well have been delivered.
    return !newRun && m_stored == Stored::kPresent ? EntryFate::kFurtherPath
                                                   : EntryFate::kDuplicate;
}

void LinkedEntries::Remember(std::string& path) {
    if (!m_remember) return;
    m_remember = false;
    if (m_pathCount < kLinearPaths) {
        if (m_paths.size() <= m_pathCount) m_paths.emplace_back();
        m_paths[m_pathCount++].swap(path);
    } else if (m_morePaths.size() < kMaxRemembered) {
        m_morePaths.insert(path);
    }
}

}  // namespace snapclient
