#pragma once

// What becomes of each changelist entry once the change-event database, which
// keeps one row per inode, has said whether its inode is stored already. The
// array lists every path of a hard-linked file, the present ones with the
// changed entries in inode order, the removed ones later with the removed
// entries, the entries of one inode one after the other. So the entries of
// one inode in a row (a run) are all this needs to remember: their paths, and
// whether the stored row of the inode is a present or a removed entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace snapclient {

enum class EntryFate {
    kStored,            // the database's row: an item of its own
    kStoredRemoval,     // the database's row, a removal: delivered with the removals
    kRename,            // the old path of the stored row (UpdateRenameEvent)
    kFurtherPath,       // another present path of a stored file: an item of its own
    kFurtherRemoval,    // another removed path: a removal of its own
    kRenameAndRemoval,  // the old path of a stored row of unknown kind: both
    kDuplicate,         // the same inode at the same path again, or nothing to add
};

class LinkedEntries {
public:
    // Forgets everything: a new changelist begins.
    void Reset();

    // The fate of the next entry. `duplicate`: the database holds its inode already.
    EntryFate Decide(int64_t inode, bool removed, const std::string& path, bool duplicate);

    // Takes the path Decide was given into its run when it is new there,
    // swapping it with a string of this object's (the caller makes its path
    // anew for the next entry, so no copy is needed); else leaves it alone.
    void Remember(std::string& path);

private:
    enum class Stored { kUnknown, kPresent, kRemoved };

    bool Seen(const std::string& path) const;

    // Paths of a run remembered for telling repeats: enough for any file's
    // links; a run beyond it (a hostile answer) repeats what it likes, at no
    // more memory.
    static constexpr size_t kMaxRemembered = 1 << 16;
    // Up to this many, a run's paths are searched one by one.
    static constexpr size_t kLinearPaths = 16;

    bool m_remember = false;  // the last entry's path is new to its run
    bool m_haveRun = false;
    int64_t m_inode = 0;
    Stored m_stored = Stored::kUnknown;
    bool m_oldPathTaken = false;
    std::vector<std::string> m_paths;  // the run's first paths; strings kept for their capacity
    size_t m_pathCount = 0;
    std::unordered_set<std::string> m_morePaths;  // beyond kLinearPaths
    // The largest inode of a removed entry so far: a larger one has never been
    // seen removed, so its stored row is a present entry.
    bool m_haveRemoved = false;
    int64_t m_maxRemoved = 0;
};

}  // namespace snapclient
