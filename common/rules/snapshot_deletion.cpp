/*
 * Implements the deletion rules: each function scans the array's snapshot list, skips every name
 * not under the content's prefix and collects names in a std::set, so a name added twice appears
 * once and the result is sorted. JobStartDeletions also writes back, into the caller's shares,
 * which current and previous snapshots it found and their ids. ReadAgentSetting reads the switch
 * that callers pass as deletePrevious or deleteCurrent.
 */
#include "common/rules/snapshot_deletion.h"

#include "common/rules/paths.h"
#include "common/rules/snapshot_naming.h"
#include "host/TZPlatformInfo.h"

namespace rules {

const char kAgentSettingsSection[] = "~FileSystemAgent";
const char kDisableSnapdiffSetting[] = "nDisableSnapdiffForStreamingBackups";

bool ReadAgentSetting(const char* key, int& value) {
    // Cleared before the read, so an absent key or a failed read leaves 0.
    value = 0;
    TZPlatformInfo platformInfo;
    return platformInfo.getRegInt(kAgentSettingsSection, key, &value) && value != 0;
}

std::string SharePathOfExport(const std::string& exportPath) {
    std::string sharePath = exportPath;
    // Only one slash goes: "/ifs/a//" becomes "/ifs/a/", and an empty path stays empty.
    if (!sharePath.empty() && sharePath.back() == '/') sharePath.pop_back();
    return sharePath;
}

std::set<std::string> JobStartDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                        const JobStartNames& names, bool deletePrevious,
                                        std::vector<ShareAtJobStart>& shares) {
    std::set<std::string> deleteSet;
    // A snapshot outside both job prefixes is inserted while the first share scans the list, so
    // with an empty `shares` nothing is deleted.
    for (ShareAtJobStart& share : shares) {
        // Reset first, so a vector reused from an earlier call keeps no stale results.
        share.currentFound = false;
        share.currentId = 0;
        share.previousFound = false;
        share.previousId = 0;
        for (const _IsilonSnapInfo& snapshot : snapshots) {
            if (!IsOwnSnapshot(snapshot.name, names.namePrefix)) continue;

            // Both name and path must match; a later listed match overwrites the id, so the last
            // one wins.
            if (snapshot.name == share.currentName && snapshot.path == share.sharePath) {
                share.currentFound = true;
                share.currentId = snapshot.id;
            } else if (snapshot.name == share.previousName && snapshot.path == share.sharePath) {
                // Under deletePrevious, previousFound stays false, so this share gets no base.
                if (deletePrevious) {
                    deleteSet.insert(snapshot.name);
                } else {
                    share.previousFound = true;
                    share.previousId = snapshot.id;
                }
            } else if (IsOwnSnapshot(snapshot.name, names.currentJobPrefix) ||
                       IsOwnSnapshot(snapshot.name, names.previousJobPrefix)) {
                // Another share's snapshot of the current or the previous job.
            } else {
                deleteSet.insert(snapshot.name);
            }
        }
    }
    return deleteSet;
}

std::set<std::string> PostBackupDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                          const std::string& namePrefix,
                                          const std::string& currentJobPrefix, bool deleteCurrent) {
    std::set<std::string> deleteSet;
    for (const _IsilonSnapInfo& snapshot : snapshots) {
        if (!IsOwnSnapshot(snapshot.name, namePrefix)) continue;
        // With deleteCurrent false, only names under currentJobPrefix stay; with it true, every
        // own snapshot goes.
        if (deleteCurrent || !IsOwnSnapshot(snapshot.name, currentJobPrefix))
            deleteSet.insert(snapshot.name);
    }
    return deleteSet;
}

std::string ExportPathOfFailedShare(const std::string& failedShare) {
    return ExportPathOfMountSource(failedShare);
}

std::set<std::string> FailedShareDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                           const std::string& namePrefix,
                                           const std::set<std::string>& failedNames) {
    std::set<std::string> deleteSet;
    for (const _IsilonSnapInfo& snapshot : snapshots) {
        // A failed name outside the content's prefix is never added, even when listed.
        if (IsOwnSnapshot(snapshot.name, namePrefix) && failedNames.count(snapshot.name) != 0)
            deleteSet.insert(snapshot.name);
    }
    return deleteSet;
}

std::set<std::string> RetirementDeletions(const std::vector<_IsilonSnapInfo>& snapshots,
                                          const std::string& namePrefix) {
    std::set<std::string> deleteSet;
    for (const _IsilonSnapInfo& snapshot : snapshots) {
        if (IsOwnSnapshot(snapshot.name, namePrefix)) deleteSet.insert(snapshot.name);
    }
    return deleteSet;
}

}  // namespace rules
