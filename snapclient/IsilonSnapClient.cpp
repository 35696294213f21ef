/*
 * The array's snapshot client for the agent. At job start it takes one snapshot per scanned share
 * and records each share in m_shares. ManageSnapshots then pairs each share with the previous
 * job's snapshot and deletes the client's other snapshots. For a compare, it waits for the array's
 * changelist between that pair and loads it into an event database and two spill lists, then hands
 * the rows back one at a time through a callback. Calls go Initialize, ConfigureSnapshot, then
 * CompareSnapshots and the callback; m_array is reopened by InitArray and closed again after
 * several phases.
 */
#include "snapclient/IsilonSnapClient.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/FXPath.h"
#include "common/FXString.h"
#include "common/PrivateFiles.h"
#include "common/auto_fileptr.h"
#include "common/rules/paths.h"
#include "common/rules/snapshot_deletion.h"
#include "common/rules/snapshot_naming.h"
#include "host/FXErrorUtil.h"
#include "host/FileShareAutoMount.h"
#include "host/HostClock.h"
#include "host/HostSleep.h"
#include "host/ISendEventInterface.h"
#include "host/LogWriter.h"
#include "host/NASSnapUtil.h"
#include "host/TzMntTab.h"
#include "snapclient/ChangeListEntry.h"
#include "snapclient/ExportPath.h"

namespace {

// Setting names read through ReadSetting; only whether the read succeeds is used for the two
// flags, and the number only for the wait time.
const char kBackupFromSnapshotOnly[] = "bBackupFromSnapshotOnly";
const char* const kDisableSnapdiff = rules::kDisableSnapdiffSetting;
const char kChangeListWaitTime[] = "IsilonChangeListGenerationWaitTime";

// Lowest release accepted by VerifySnapScanSupport, compared component by component through
// CompareReleases.
const char kMinimumRelease[] = "8.1.0.2";
// Compared with every row's type, loaded and delivered: as views, the
// comparison looks at the lengths first.
constexpr std::string_view kRemovedChangeType = "(REMOVED)";
constexpr std::string_view kDirectoryChangeType = "directory";
const char kNotInitialized[] = "ManageIsilon not initialized";
const char kConnectFailed[] =
    "Unable to connect to array:[%s]. Please check connectivity to the array and check the array "
    "management settings.";
const char kListFailed[] = "Couldn't get snapshot list from file server. Error message[%s]";
const char kChangeListFailed[] =
    "Unable to get the snapshot changelist between snapshots [BASE][%llu] and [INCR][%llu]";

// Event message ids for PostEvent and SendEvent; each carries the arguments streamed into it where
// it is built.
const int32_t kEventSnapshotCreateFailed = 0x11000093;
const int32_t kEventSnapshotAccessFailed = 0x110000A5;
const int32_t kEventSharesFailed = 0x11000086;
const int32_t kEventChangeListFailed = 0x11000094;

// Codes handed to FXErrorUtil::ErrorWin32; kFunctionFailed is also what ListFailureCode falls back
// to.
const uint32_t kOutOfMemory = 14;
const uint32_t kBadArguments = 160;
const uint32_t kInternalError = 1359;
const uint32_t kFunctionFailed = 1627;

// Bit 61 of an entry's inode value marks a removed entry. LoadChangeListPage clears it from the
// stored inode and sets the row's type to "(REMOVED)".
const uint64_t kRemovedInodeBit = 0x2000000000000000ULL;
// With the default wait, the changelist is polled every 5 seconds for a little over three minutes,
// about 37 requests.
const unsigned int kChangeListPollMilliseconds = 5000;
const int kDefaultChangeListWaitSeconds = 180;
const time_t kProgressIntervalSeconds = 60;

// The CLI's dry runs read the settings the same way (common/rules).
bool ReadSetting(const char* key, int& value) { return rules::ReadAgentSetting(key, value); }

// The failure code of a listing the array refused: its last-error code read as
// a signed decimal number. Zero, and anything that is not such a number or does
// not fit 32 bits, becomes the general failure, so a symbolic code never ends
// the job abnormally or turns the failure into a success.
uint32_t ListFailureCode(const std::string& codeText) {
    // strtoll sets errno only on overflow and never clears it, so a stale ERANGE left by an
    // earlier call would reject a good code.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(codeText.c_str(), &end, 10);
    // "-5" gives 0xFFFFFFFB, and "12abc" gives 12 because trailing text is not checked.
    // "AEC_NOT_FOUND", "" and "0" all give kFunctionFailed.
    if (end == codeText.c_str() || errno == ERANGE || value == 0 || value < INT_MIN ||
        value > INT_MAX)
        return kFunctionFailed;
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

bool HasLineFeed(const std::string& text) { return text.find('\n') != std::string::npos; }

// Only ASCII digits count; an empty component is not a number, so it compares as text.
bool IsDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Orders two releases by their dot-separated components, so that 8.1.0.10 and
// 10.0.0.0 come after 8.1.0.2. Two numbers compare by value (of any length);
// a component that is not a number compares by characters, letters without
// regard to case. A release that is a leading part of the other orders first.
int CompareReleases(const std::string& left, const std::string& right) {
    std::string::size_type leftAt = 0;
    std::string::size_type rightAt = 0;
    for (;;) {
        // find returns npos for the last component, and min turns that into the string's size, so
        // the component runs to the end.
        const std::string::size_type leftEnd = std::min(left.find('.', leftAt), left.size());
        const std::string::size_type rightEnd = std::min(right.find('.', rightAt), right.size());
        std::string a = left.substr(leftAt, leftEnd - leftAt);
        std::string b = right.substr(rightAt, rightEnd - rightAt);
        int order = 0;
        if (IsDecimal(a) && IsDecimal(b)) {
            // Leading zeros go but one character always stays: "007" becomes "7" and "000" becomes
            // "0". IsDecimal has already ruled out the empty text for which size()-1 would wrap.
            a.erase(0, std::min(a.find_first_not_of('0'), a.size() - 1));
            b.erase(0, std::min(b.find_first_not_of('0'), b.size() - 1));
            // Without leading zeros the longer number is larger ("10" after "9"), and equal
            // lengths compare as text, which for digits is numeric order.
            order = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
        } else {
            order = FXString::CompareNoCase(a, b);
        }
        if (order != 0) return order < 0 ? -1 : 1;
        const bool leftDone = leftEnd == left.size();
        const bool rightDone = rightEnd == right.size();
        // "8.1" against "8.1.0" ends here on the left only and gives -1; when both end on equal
        // components the result is 0.
        if (leftDone || rightDone) return leftDone == rightDone ? 0 : (leftDone ? -1 : 1);
        leftAt = leftEnd + 1;
        rightAt = rightEnd + 1;
    }
}

}  // namespace

// The exported entry point that creates the client. It returns null instead of throwing when
// allocation fails, and the caller owns the object.
extern "C" CFileServerSnapClientBase* GetSnapClient() {
    return new (std::nothrow) CIsilonSnapClient();
}

CIsilonSnapClient::CIsilonSnapClient()
    : m_clientId(0),
      m_appType(0),
      m_subclientId(0),
      m_jobId(0),
      m_extraValue1(0),
      m_extraValue2(0),
      m_extraValue3(0),
      m_prevJobId(0),
      m_hasContentMapper(false) {}

CIsilonSnapClient::~CIsilonSnapClient() {
    // The change-event database goes first: its file lives under the job's
    // results directory and must be closed before anything else is torn down.
    m_eventMonitor.reset();
}

// Stores the job's parameters, derives the snapshot name prefix, opens the array connection and
// copies a given content mapper's path map. The prefix must be set before any snapshot name is
// built, since every name and every deletion rule starts from it.
CRwError CIsilonSnapClient::Initialize(LONGLONG jobId, ULONG clientId, ULONG appType,
                                       ULONG subclientId, const std::string& jobResultsDir,
                                       const std::string& extraText,
                                       const std::string& snapMapInfoFile, LONGLONG prevJobId,
                                       LONGLONG extraValue1, LONGLONG extraValue2,
                                       LONGLONG extraValue3,
                                       const ContentMapperAPIPtr& contentMapper) {
    m_jobId = jobId;
    m_clientId = clientId;
    m_appType = appType;
    m_subclientId = subclientId;
    m_jobResultsDir = jobResultsDir;
    m_extraText = extraText;
    m_snapMapInfoFile = snapMapInfoFile;
    m_extraValue1 = extraValue1;
    m_extraValue2 = extraValue2;
    m_extraValue3 = extraValue3;
    m_prevJobId = prevJobId;

    m_snapNamePrefix = rules::SnapshotNamePrefix(m_clientId, m_subclientId);

    CRwError error = InitArray(clientId);
    if (error.IsError()) return error.Push(FX_HERE);

    // ApplicationId is built from the app type and subclient id stored just above.
    m_appId.reset(new (std::nothrow) ApplicationId(m_appType, m_subclientId));
    if (!m_appId) return FXErrorUtil::ErrorWin32(FX_HERE, kOutOfMemory);

    // With a mapper, CreateSnapshot reads no mount table, ResolveExportPath asks
    // FileShareAutoMount instead, and the mapper's read paths seed m_contentMapperPaths.
    if (contentMapper) {
        m_hasContentMapper = true;
        boost::shared_ptr<CContentMapper> mapper =
            boost::dynamic_pointer_cast<CContentMapper>(contentMapper);
        if (!mapper)
            return FXErrorUtil::ErrorWin32(FX_HERE, kBadArguments,
                                           "Dynamic cast failed for ContentMapper");
        m_contentMapperPaths = mapper->GetPathMap();
        return CRwError::Success();
    }

    m_hasContentMapper = false;
    return CRwError::Success();
}

// Looks up the array's name and credentials for the client id, then opens a connection, reusing an
// existing ManageIsilon if there is one. NASSnapUtil lives only for the lookup. If the connection
// fails, m_array is reset, so later calls report kNotInitialized instead of using a dead
// connection.
CRwError CIsilonSnapClient::InitArray(ULONG clientId) {
    {
        NASSnapUtil nasSnapUtil;
        nasSnapUtil.Initialize();
        int lookupClientId = static_cast<int>(clientId);
        if (!nasSnapUtil.GetArrayNameAndCredentialsByClientId(lookupClientId, m_arrayInfo))
            return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed,
                                           "Unable to get array credentials.");
    }

    if (!m_array) {
        m_array.reset(new (std::nothrow) ManageIsilon());
        if (!m_array) return FXErrorUtil::ErrorWin32(FX_HERE, kOutOfMemory);
    }

    m_array->SetFileServer(m_arrayInfo.fileServer);
    m_array->SetUser(m_arrayInfo.userName);
    m_array->SetPasswd(m_arrayInfo.password);
    m_array->SetCredentialsEntry(m_arrayInfo.text0);

    if (!m_array->OpenConnection()) {
        m_array.reset();
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed, kConnectFailed,
                                       m_arrayInfo.fileServer.c_str());
    }
    return CRwError::Success();
}

// The text shared by all of one job's snapshots, which the deletion rules use to tell one job's
// snapshots from another's in the array's list.
void CIsilonSnapClient::GetPartialSnapshotName(LONGLONG jobId, std::string& name) {
    name = rules::JobSnapshotPrefix(m_snapNamePrefix, jobId);
}

// The name depends only on the prefix, the job id and the share path, so ManageSnapshots can
// rebuild the current and previous names instead of storing them.
void CIsilonSnapClient::GetSnapshotName(LONGLONG jobId, const std::string& sharePath,
                                        std::string& name) {
    name = rules::ShareSnapshotName(m_snapNamePrefix, jobId, sharePath);
}

// Requires the array's release to reach kMinimumRelease and makes sure the changelist job type is
// enabled. Every return after the first check closes the connection, success included, so later
// work needs InitArray again.
CRwError CIsilonSnapClient::VerifySnapScanSupport() {
    if (!m_array) return FXErrorUtil::ErrorWin32(FX_HERE, kInternalError, kNotInitialized);

    std::vector<_IsilonVersionInfo> versions;
    CRwError error = m_array->GetVersionInfo(versions);
    if (error.IsError()) {
        m_array.reset();
        return error;
    }

    if (versions.empty()) {
        const std::string fileServer = m_array->GetFileServer();
        m_array.reset();
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed,
                                       "Could not get array[%s] version info", fileServer.c_str());
    }

    // Releases are compared from their first digit on ("v8.1.2.0" -> "8.1.2.0").
    std::string release = versions.front().release;
    const std::string::size_type firstDigit = release.find_first_of("0123456789");
    if (firstDigit != std::string::npos) release.erase(0, firstDigit);

    if (CompareReleases(release, kMinimumRelease) < 0) {
        m_array.reset();
        return FXErrorUtil::ErrorWin32(
            FX_HERE, kFunctionFailed,
            "Release[%s] is less than [%s], NAS snap scan is not supported", release.c_str(),
            kMinimumRelease);
    }

    _ChangeListCreateJobInfo jobInfo;
    error = m_array->GetChangeListJobInfo(jobInfo);
    if (error.IsError()) {
        m_array.reset();
        return error;
    }

    if (!jobInfo.enabled) {
        // The info just read is written back with only enabled changed, so its other fields keep
        // the array's values.
        jobInfo.enabled = true;
        error = m_array->SetChangeListJobInfo(jobInfo);
        if (error.IsError()) {
            m_array.reset();
            return error;
        }
        SNAP_LOG(0, "ChangelistCreate job type enabled for NAS snap scan on file server[%s]",
                 m_array->GetFileServer().c_str());
    }

    m_array.reset();
    return CRwError::Success();
}

// The order matters, because ManageSnapshots matches the array's list against the shares that
// CreateSnapshot recorded. The connection is closed only on success; on an error, m_array stays
// open.
CRwError CIsilonSnapClient::ConfigureSnapshot(std::list<std::string>& scanPaths,
                                              const std::list<std::string>& extraList1,
                                              const std::list<std::string>& extraList2) {
    CRwError error = CreateSnapshot(scanPaths, extraList1, extraList2);
    if (error.IsError()) return error.Push(FX_HERE);

    error = ManageSnapshots();
    if (error.IsError()) return error.Push(FX_HERE);

    m_array.reset();
    return CRwError::Success();
}

// For each scan path it refuses unsafe paths, resolves the export path, takes the snapshot and
// switches the read path to the snapshot when it can be read. Shares that survive are appended to
// m_shares, and scanPaths is replaced by them.
CRwError CIsilonSnapClient::CreateSnapshot(std::list<std::string>& scanPaths,
                                           const std::list<std::string>& /*extraList1*/,
                                           const std::list<std::string>& /*extraList2*/) {
    if (!m_array) return FXErrorUtil::ErrorWin32(FX_HERE, kInternalError, kNotInitialized);

    SnapshotRun run;
    int settingValue = 0;
    // The value read is not used; the only-from-snapshot rule holds whenever ReadSetting finds the
    // setting.
    run.backupFromSnapshotOnly = ReadSetting(kBackupFromSnapshotOnly, settingValue);

    std::list<TzMntTab::Entry> mountTable;
    // The mount table is needed only when ResolveExportPath has no mapper to ask.
    if (!m_hasContentMapper) {
        CRwError error = TzMntTab::getAll(mountTable);
        if (error.IsError()) return error.Push(FX_HERE);
    }

    for (const std::string& sharePath : scanPaths) {
        FileServerExportInfo share;
        share.scanPath = sharePath;
        // scanPath loses its trailing delimiter so it matches the volume FindComparableShare is
        // given, while mapKey gains one as the content-mapper key.
        FXPath::RemoveTrailingDelimiter(share.scanPath);

        std::string mapKey = sharePath;
        FXPath::AppendTrailingDelimiter(mapKey);
        if (IsRefusedScanPath(sharePath, mapKey)) continue;

        std::string exportPath;
        if (!ResolveExportPath(sharePath, mountTable, exportPath)) continue;

        std::string snapshotName;
        GetSnapshotName(m_jobId, exportPath, snapshotName);
        share.exportPath = exportPath;
        share.sourcePath = exportPath;

        // The events and reasons built on the way name this operation, the one
        // the agent called.
        int snapshotId = 0;
        const SnapshotOutcome outcome =
            TakeShareSnapshot(sharePath, exportPath, snapshotName, snapshotId, run, FX_HERE);
        if (outcome == SnapshotOutcome::kDropped) continue;

        // operator[] creates the map entry when it is missing; an empty read path defaults to the
        // share itself, so the map file gets a line for the share.
        std::string& readPath = m_contentMapperPaths[mapKey];
        if (readPath.empty()) readPath = mapKey;

        if (outcome == SnapshotOutcome::kCreated) {
            share.snapshotName = snapshotName;
            // The int id is sign-extended, so -1 would become 0xFFFFFFFFFFFFFFFF. ManageSnapshots
            // later replaces the id with the one in the array's list when it finds the current
            // name.
            share.snapshotId = static_cast<uint64_t>(static_cast<int64_t>(snapshotId));
            if (!UseSnapshotIfReadable(sharePath, readPath, share, run, FX_HERE)) continue;
        } else {
            share.snapshotName.clear();
            share.snapshotId = 0;
            share.hasSnapshotPair = false;
        }

        run.processedPaths.push_back(sharePath);
        m_shares.push_back(share);
    }

    // Snapshots that were made but could not be read are deleted in one pass after the loop.
    if (!run.unusableSnapshots.empty()) CleanupSnapshot(run.unusableSnapshots);

    if (run.processedPaths.empty()) return NoShareProcessed(run, FX_HERE);

    SNAP_LOG(0, "[%zu] out of [%zu] shares are processed in snap client.",
             run.processedPaths.size(), scanPaths.size());
    // The caller's list now holds only the processed shares, in their original order.
    scanPaths = run.processedPaths;
    return CRwError::Success();
}

bool CIsilonSnapClient::IsRefusedScanPath(const std::string& sharePath,
                                          const std::string& mapKey) const {
    // The map file holds one line per share; a line feed in a share path or
    // in its read path would let it forge lines of its own.
    std::map<std::string, std::string>::const_iterator mapped = m_contentMapperPaths.find(mapKey);
    // The mapped read path is checked only when the mapper already had an entry for this share.
    if (HasLineFeed(sharePath) ||
        (mapped != m_contentMapperPaths.end() && HasLineFeed(mapped->second))) {
        SNAP_LOG(-1,
                 "Scan Content [%s] contains a line feed in its path or its mapped path, "
                 "skipping from snapshot creation.",
                 sharePath.c_str());
        return true;
    }

    // "/mnt/share1/../share2" lies below /mnt/share1 by its text but is
    // another share's directory: the snapshot would be taken of the wrong path.
    if (snapclient::HasDotComponent(sharePath)) {
        SNAP_LOG(-1,
                 "Scan Content [%s] has a \".\" or \"..\" component in its path, skipping "
                 "from snapshot creation.",
                 sharePath.c_str());
        return true;
    }
    return false;
}

// Creates the share's snapshot and sorts the result into created, live (no snapshot, read the live
// file system) or dropped, posting an event and recording the failure reason when creation fails.
CIsilonSnapClient::SnapshotOutcome CIsilonSnapClient::TakeShareSnapshot(
    const std::string& sharePath, const std::string& exportPath, const std::string& snapshotName,
    int& snapshotId, SnapshotRun& run, const FXCodeLocation& here) {
    if (m_array->CreateSnapshot(exportPath, snapshotName, snapshotId))
        return SnapshotOutcome::kCreated;

    std::string code;
    std::string message;
    m_array->GetLastError(code, message);
    // A conflict is taken as a snapshot of that name already existing. snapshotId keeps whatever
    // CreateSnapshot left in it, 0 unless it wrote one.
    if (code == "AEC_CONFLICT") {
        SNAP_LOG(-1,
                 "Could not create snapshot:[%s] on path:[%s]. Error code:[%s] Error "
                 "Message:[%s], assume snapshot is already created",
                 snapshotName.c_str(), exportPath.c_str(), code.c_str(), message.c_str());
        return SnapshotOutcome::kCreated;
    }

    SNAP_LOG(-1,
             "Could not create snapshot:[%s] on path:[%s] Backup path:[%s]. Error "
             "code:[%s] Error Message:[%s].",
             snapshotName.c_str(), exportPath.c_str(), sharePath.c_str(), code.c_str(),
             message.c_str());
    CRwError event = FXErrorUtil::ErrorEventMessage(here, kEventSnapshotCreateFailed);
    event << snapshotName.c_str() << exportPath.c_str() << message.c_str();
    ISendEventInterface::GetInstance()->PostEvent(event, 6, 0);
    // Only the first reason given for an export path is kept for the summary.
    if (run.failedShares.find(exportPath) == run.failedShares.end())
        run.failedShares[exportPath] = "Snapshot creation failed: [" + message + "]";

    if (run.backupFromSnapshotOnly) {
        SNAP_LOG(0,
                 "Snapshot creation failed on path [%s], additional setting to backup "
                 "data only from snapshot is set, fail the path.",
                 sharePath.c_str());
        return SnapshotOutcome::kDropped;
    }
    SNAP_LOG(0,
             "Snapshot creation failed on path [%s], backing up data from live file "
             "system.",
             sharePath.c_str());
    return SnapshotOutcome::kLive;
}

// Builds readPath/.snapshot/<name> and, when it can be reached, makes it the share's read path.
// readPath is a reference into m_contentMapperPaths, so the map file later names the snapshot
// directory. When the path cannot be reached, the share forgets its snapshot, the snapshot is
// queued for deletion, and the result is the same choice between live and dropped as in
// TakeShareSnapshot.
bool CIsilonSnapClient::UseSnapshotIfReadable(const std::string& sharePath, std::string& readPath,
                                              FileServerExportInfo& share, SnapshotRun& run,
                                              const FXCodeLocation& here) {
    const std::string snapshotName = share.snapshotName;
    std::string snapshotPath = readPath;
    FXPath::Append(snapshotPath, ".snapshot", 0);
    FXPath::Append(snapshotPath, snapshotName, 0);

    // The agent's auto-mount component mounts the share later: nothing to look at yet.
    CRwError accessError;
    // With a mapper, accessError stays as default-built and the snapshot path is used unchecked.
    if (!m_hasContentMapper) {
        bool exists = false;
        accessError = FXPath::DoesPathExist(snapshotPath, exists);
    }

    if (!accessError.IsError()) {
        readPath = snapshotPath;
        share.snapshotPath = snapshotPath;
        return true;
    }

    const std::string accessText = accessError.AsString();
    SNAP_LOG(-1,
             ".snapshot path is not accessible, can't use NAS snap scan. Please enable "
             ".snapshot access [%s]",
             accessText.c_str());
    CRwError event = FXErrorUtil::ErrorEventMessage(here, kEventSnapshotAccessFailed);
    event << snapshotName.c_str() << snapshotPath.c_str() << accessText.c_str();
    // The share is now backed up live and has no pair, so no compare will be attempted for it.
    share.snapshotName.clear();
    share.snapshotId = 0;
    share.hasSnapshotPair = false;
    ISendEventInterface::GetInstance()->PostEvent(event, 6, 0);
    if (run.failedShares.find(share.exportPath) == run.failedShares.end())
        run.failedShares[share.exportPath] =
            ".snapshot path access failed: [" + event.AsString() + "]";
    run.unusableSnapshots.insert(snapshotName);

    if (run.backupFromSnapshotOnly) {
        SNAP_LOG(0,
                 ".snapshot access failed on path [%s], additional setting to backup "
                 "data only from snapshot is set, fail the path.",
                 sharePath.c_str());
        return false;
    }
    SNAP_LOG(0,
             ".snapshot folder access failed on path [%s], backing up data from live "
             "filesystem.",
             sharePath.c_str());
    return true;
}

// Builds one "export path: reason" line per failed share and returns it as the job's error event.
CRwError CIsilonSnapClient::NoShareProcessed(const SnapshotRun& run, const FXCodeLocation& here) {
    std::string summary;
    for (const auto& failed : run.failedShares)
        summary += failed.first + ": " + failed.second + "\n";
    SNAP_LOG(-1, "Processing of shares failed:\n[%s]", summary.c_str());
    CRwError error = FXErrorUtil::ErrorEventMessage(here, kEventSharesFailed);
    error << summary.c_str();
    return error;
}

// Finds the array-side export path of a scan path, either from the auto-mount component or from
// the first mount-table entry whose mount point holds the scan path. The part of the scan path
// below the mount point is appended and repeated slashes folded. If the device's export path is
// /ifs/data and it is mounted on /mnt/data, scan path /mnt/data/proj gives /ifs/data/proj.
bool CIsilonSnapClient::ResolveExportPath(const std::string& scanPath,
                                          const std::list<TzMntTab::Entry>& mountTable,
                                          std::string& exportPath) {
    if (m_hasContentMapper) {
        std::string mountSource;
        std::string unused;
        bool noMountForm = false;
        CRwError error = FileShareAutoMount::convertScanToMountFormat(scanPath, mountSource, unused,
                                                                      noMountForm);
        if (error.IsError() || noMountForm) {
            SNAP_LOG(-1, "Couldn't get export path [%s]", scanPath.c_str());
            return false;
        }
        exportPath = rules::ExportPathOfMountSource(mountSource);
        SNAP_LOG(2, "NFS share path [%s]", exportPath.c_str());
        return true;
    }

    SNAP_LOG(2, "Scan Content [%s]", scanPath.c_str());
    for (const TzMntTab::Entry& entry : mountTable) {
        // The root mount covers every path and says nothing about which share
        // a path belongs to.
        if (entry.mountPoint == "/" || !FXPath::IsDescendantOf(scanPath, entry.mountPoint, true))
            continue;

        exportPath = rules::ExportPathOfMountSource(entry.device);
        if (FXPath::IsDescendantOf(scanPath, entry.mountPoint, false)) {
            std::string below = scanPath;
            FXPath::RemovePathFromFileName(below, entry.mountPoint);
            FXPath::Append(exportPath, below, 0);
            exportPath = rules::FoldRepeatedSlashes(exportPath);
        }
        SNAP_LOG(2, "NFS share path [%s]", exportPath.c_str());
        return true;
    }

    SNAP_LOG(-1,
             "Scan Content [%s] is not mounted on this proxy machine, skipping from snapshot "
             "creation.",
             scanPath.c_str());
    return false;
}

// Lists the array's snapshots, rebuilds the current and previous snapshot names of each share, and
// lets the rules choose which of the client's snapshots to delete and which names were found.
// Found ids then update m_shares, and a share gets a pair only when both its snapshots exist.
CRwError CIsilonSnapClient::ManageSnapshots() {
    if (!m_array) return FXErrorUtil::ErrorWin32(FX_HERE, kInternalError, kNotInitialized);

    int settingValue = 0;
    // The flag goes to JobStartDeletions, which decides whether the previous job's snapshots go
    // too.
    const bool deletePrevious = ReadSetting(kDisableSnapdiff, settingValue);
    if (deletePrevious)
        SNAP_LOG(1,
                 "Additional setting[%s] present, deleting previous job [%lld] snapshots if exist.",
                 kDisableSnapdiff, static_cast<long long>(m_prevJobId));

    std::vector<_IsilonSnapInfo> snapshots;
    if (!m_array->GetSnapshotList(snapshots, "", "")) return ListFailure(FX_HERE);

    rules::JobStartNames names;
    names.namePrefix = m_snapNamePrefix;
    GetPartialSnapshotName(m_jobId, names.currentJobPrefix);
    GetPartialSnapshotName(m_prevJobId, names.previousJobPrefix);

    // matched runs parallel to m_shares by position; the second loop depends on the same order and
    // size.
    std::vector<rules::ShareAtJobStart> matched(m_shares.size());
    auto match = matched.begin();
    for (const FileServerExportInfo& share : m_shares) {
        match->sharePath = rules::SharePathOfExport(share.exportPath);
        GetSnapshotName(m_jobId, match->sharePath, match->currentName);
        GetSnapshotName(m_prevJobId, match->sharePath, match->previousName);
        ++match;
    }

    // Of the client's own snapshots, the current and the previous job's stay.
    const std::set<std::string> deleteSet =
        rules::JobStartDeletions(snapshots, names, deletePrevious, matched);

    match = matched.begin();
    for (FileServerExportInfo& share : m_shares) {
        share.prevSnapshotName.clear();
        share.prevSnapshotId = 0;
        share.hasSnapshotPair = false;
        if (match->currentFound)
            share.snapshotId = static_cast<uint64_t>(static_cast<int64_t>(match->currentId));
        if (match->previousFound) {
            share.prevSnapshotName = match->previousName;
            share.prevSnapshotId = static_cast<uint64_t>(static_cast<int64_t>(match->previousId));
            // A pair needs the current snapshot to be in use; a live or unreadable share has an
            // empty snapshotName.
            share.hasSnapshotPair = !share.snapshotName.empty();
        }
        ++match;
    }

    // Deletion comes after the shares are updated, and its result is not checked.
    CleanupSnapshot(deleteSet);
    return CRwError::Success();
}

// Builds the error of a refused listing, with the code from ListFailureCode and the array's
// message.
CRwError CIsilonSnapClient::ListFailure(const FXCodeLocation& location) {
    std::string code;
    std::string message;
    m_array->GetLastError(code, message);
    return FXErrorUtil::ErrorWin32(location, ListFailureCode(code), kListFailed, message.c_str());
}

CRwError CIsilonSnapClient::CleanupSnapshot(const std::set<std::string>& snapshotNames) {
    // Reachable by the agent directly; without a connection there is nothing to
    // delete through.
    if (!m_array) return FXErrorUtil::ErrorWin32(FX_HERE, kInternalError, kNotInitialized);

    for (const std::string& name : snapshotNames) {
        SNAP_LOG(3, "Deleting snapshot [%s]", name.c_str());
        // Best effort: a snapshot that stays is selected again by the next cleanup.
        m_array->DeleteSnapshot("Empty", name, 0);
    }
    // Success is returned whatever the individual deletions did.
    return CRwError::Success();
}

// After the backup, keeps only the current job's snapshots of this client, or none of them when
// the setting is present, then closes the connection.
CRwError CIsilonSnapClient::CleanupSnapshotsPostBackup(bool /*unused*/) {
    if (!m_array) return FXErrorUtil::ErrorWin32(FX_HERE, kInternalError, kNotInitialized);

    int settingValue = 0;
    // With the setting present the current snapshot goes too, so the next job finds no previous
    // snapshot to pair with.
    const bool deleteCurrent = ReadSetting(kDisableSnapdiff, settingValue);
    if (deleteCurrent)
        SNAP_LOG(0,
                 "Registry key[%s] set to value[%d], deleting current job's snapshot. Next "
                 "incremental job will not use fast scan",
                 kDisableSnapdiff, settingValue);

    std::vector<_IsilonSnapInfo> snapshots;
    if (!m_array->GetSnapshotList(snapshots, "", "")) return ListFailure(FX_HERE);

    std::string currentJobPrefix;
    GetPartialSnapshotName(m_jobId, currentJobPrefix);

    // Of the client's own snapshots only the current job's stay, unless the
    // setting asks for none.
    const std::set<std::string> deleteSet =
        rules::PostBackupDeletions(snapshots, m_snapNamePrefix, currentJobPrefix, deleteCurrent);

    SNAP_LOG(1, "Deleting [%zu] older snapshots in post op phase.", deleteSet.size());
    CleanupSnapshot(deleteSet);
    m_array.reset();
    return CRwError::Success();
}

CRwError CIsilonSnapClient::DeleteAutoMountFailedSnapshots(
    const std::list<std::string>& failedMounts) {
    // Reconnects first, because ConfigureSnapshot and the post-backup cleanup close m_array.
    CRwError error = InitArray(m_clientId);
    if (error.IsError()) return error.Push(FX_HERE);

    if (!m_array) return FXErrorUtil::ErrorWin32(FX_HERE, kInternalError, kNotInitialized);

    std::vector<_IsilonSnapInfo> snapshots;
    if (!m_array->GetSnapshotList(snapshots, "", "")) return ListFailure(FX_HERE);

    std::set<std::string> failedNames;
    for (const std::string& failedMount : failedMounts) {
        const std::string exportPath = rules::ExportPathOfFailedShare(failedMount);
        std::string name;
        // The names are rebuilt exactly as CreateSnapshot built them from this job's id and the
        // share's export path.
        GetSnapshotName(m_jobId, exportPath, name);
        SNAP_LOG(0, "Auto-mount client: Deleting snapshot [%s] of failed share [%s]", name.c_str(),
                 failedMount.c_str());
        failedNames.insert(name);
    }

    // Only the current job's snapshots of the failed shares go.
    CleanupSnapshot(rules::FailedShareDeletions(snapshots, m_snapNamePrefix, failedNames));
    return CRwError::Success();
}

// Appends one "m:<scan key>:<read path>:" line per content-mapper entry to the snap map file. For
// example, "/mnt/s1/" read from its snapshot gives "m:/mnt/s1/:/mnt/s1/.snapshot/<name>:".
CRwError CIsilonSnapClient::AddSnapDevInfo() {
    if (m_snapMapInfoFile.empty())
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed, "SnapMapInfo file not set");

    // Named by the agent, but possibly in a directory others can write: their
    // link must not make the job append elsewhere, nor a FIFO hang it.
    auto_fileptr file(privatefiles::OpenRegularStream(m_snapMapInfoFile, "a+"));
    if (!file.is_valid())
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed, " Failed to open [%s] file",
                                       m_snapMapInfoFile.c_str());

    // The agent reads the read paths from this file: a short file must not pass
    // for a complete one, so every write and the close are checked.
    for (const auto& entry : m_contentMapperPaths) {
        // One line per entry: a line feed in either path would forge lines of
        // its own, whoever made the entry (this job or the agent's mapper).
        if (HasLineFeed(entry.first) || HasLineFeed(entry.second)) {
            SNAP_LOG(-1,
                     "Content mapper path [%s] contains a line feed in its path or its mapped "
                     "path, skipping from the snapshot map file.",
                     entry.first.c_str());
            continue;
        }
        // fprintf returns a negative count on an output error.
        if (fprintf(file.get(), "m:%s:%s:\n", entry.first.c_str(), entry.second.c_str()) < 0) {
            const int writeErrno = errno;
            return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed,
                                           "Failed to write [%s] file: %s",
                                           m_snapMapInfoFile.c_str(), strerror(writeErrno));
        }
    }
    // release() hands the stream over so auto_fileptr will not close it a second time. fclose
    // flushes buffered lines, so a write failure may only show here.
    if (fclose(file.release()) != 0) {
        const int closeErrno = errno;
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed, "Failed to write [%s] file: %s",
                                       m_snapMapInfoFile.c_str(), strerror(closeErrno));
    }
    return CRwError::Success();
}

// Pushes the path map into the caller's mapper, creating one when the caller passed none, then
// appends the map to the snap map file. With an empty map the mapper is left alone, but the file
// is still opened and closed.
CRwError CIsilonSnapClient::UpdateContentMapperPaths(ContentMapperAPIPtr& contentMapper) {
    if (!m_contentMapperPaths.empty()) {
        if (!contentMapper) {
            contentMapper.reset(new (std::nothrow) CContentMapper());
            if (!contentMapper) return FXErrorUtil::ErrorWin32(FX_HERE, kOutOfMemory);
        }
        contentMapper->SetPathMap(m_contentMapperPaths);
        for (const auto& entry : m_contentMapperPaths)
            SNAP_LOG(0, "Content mapper path: %s : %s", entry.first.c_str(), entry.second.c_str());
    }

    CRwError error = AddSnapDevInfo();
    if (error.IsError()) return error.Push(FX_HERE);
    return CRwError::Success();
}

// Replaces the path map with the given mapper's map and rewrites the snap map file from it. A null
// mapper is not an error and changes nothing.
CRwError CIsilonSnapClient::RepopulateContentMapperPaths(ContentMapperAPIPtr& contentMapper) {
    if (!contentMapper) {
        SNAP_LOG(0, "Given content mapper is not initialized!");
        return CRwError::Success();
    }

    m_hasContentMapper = true;
    boost::shared_ptr<CContentMapper> mapper =
        boost::dynamic_pointer_cast<CContentMapper>(contentMapper);
    if (!mapper)
        return FXErrorUtil::ErrorWin32(FX_HERE, kBadArguments,
                                       "Dynamic cast failed for ContentMapper");

    // The map is cleared before the file name is checked, so on that failure it stays empty.
    m_contentMapperPaths.clear();
    if (m_snapMapInfoFile.empty())
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed, "SnapMapInfo file not set");

    m_contentMapperPaths = mapper->GetPathMap();

    // The file is emptied first and then written anew: a failure on the way
    // would leave the agent a short or empty map, so it is reported.
    auto_fileptr truncated(privatefiles::OpenRegularStream(m_snapMapInfoFile, "w"));
    if (!truncated.is_valid())
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed, " Failed to open [%s] file",
                                       m_snapMapInfoFile.c_str());

    // The "w" stream is still open while AddSnapDevInfo opens its own append stream; it is closed
    // only afterwards.
    CRwError error = AddSnapDevInfo();
    truncated.reset(nullptr);
    if (error.IsError()) return error.Push(FX_HERE);
    return CRwError::Success();
}

// Runs one compare for a share with a snapshot pair. It asks the array to build the changelist,
// waits for its first page, creates the event database, loads every page into it, and finally
// points next at GetSnapshotCompareItem. The bind keeps this, so the client must outlive every use
// of next.
CRwError CIsilonSnapClient::CompareSnapshots(std::string sourceVolume, std::string localVolume,
                                             std::function<FileServerSnapshotCompareItem()>& next) {
    std::unique_ptr<TZDebugFunction> trace;
    if (g_ptrLogWriter->GetLevel() >= 1)
        trace.reset(new TZDebugFunction(g_ptrLogWriter, 2, __PRETTY_FUNCTION__, __LINE__, 1, 0,
                                        0xFFFFFFFF, nullptr));

    std::string volume = sourceVolume;
    FXPath::RemoveTrailingDelimiter(volume);
    SNAP_LOG(0, "Source volume[%s], Local volume[%s]", volume.c_str(), localVolume.c_str());

    // The first progress line comes no sooner than a minute after the compare starts.
    const time_t nextProgressTime = TZTime() + kProgressIntervalSeconds;

    const FileServerExportInfo* share = FindComparableShare(volume);
    if (share == nullptr)
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed,
                                       "Could not compare snapshots for path [%s]", volume.c_str());
    uint64_t baseId = share->prevSnapshotId;
    uint64_t incrId = share->snapshotId;
    // Copies as unsigned long long match the %llu formats.
    const unsigned long long base = baseId;
    const unsigned long long incr = incrId;

    SNAP_LOG(0, "Compare snapshots Current:[%s] Prev:[%s]", share->snapshotName.c_str(),
             share->prevSnapshotName.c_str());

    // A connection of its own, built from the stored credentials, because m_array is closed once
    // the snapshots are configured.
    ManageIsilon array;
    array.SetFileServer(m_arrayInfo.fileServer);
    array.SetUser(m_arrayInfo.userName);
    array.SetPasswd(m_arrayInfo.password);
    array.SetCredentialsEntry(m_arrayInfo.text0);
    array.SetChangeListRoot(share->exportPath);  // a changelist of another tree is refused
    if (!array.OpenConnection())
        return FXErrorUtil::ErrorWin32(FX_HERE, kFunctionFailed, kConnectFailed,
                                       m_arrayInfo.fileServer.c_str());

    CRwError error = array.CreateSnapshotChangeList(baseId, incrId, true);
    if (error.IsError())
        return error.Push(FX_HERE,
                          "Unable to create snapshot changelist between snapshots [BASE][%llu] and "
                          "[INCR][%llu].",
                          base, incr);

    // The helpers build and push their failures at this operation's location:
    // the agent's trail names the operation it called.
    _IsilonChangeListInfo page;
    // The first page is fetched here and loaded by LoadChangeList, which fetches the rest.
    error = WaitForChangeList(array, baseId, incrId, page, FX_HERE);
    if (error.IsError()) return error;

    error = CreateEventDatabase(baseId, incrId, FX_HERE);
    if (error.IsError()) return error;

    error = LoadChangeList(array, volume, baseId, incrId, page, nextProgressTime, FX_HERE);
    if (error.IsError()) return error;

    error = m_eventMonitor->PrepareSelectQuery();
    if (error.IsError())
        return error.Push(FX_HERE, "Unable to prepare select query for the event database");

    // Zero makes the first GetSnapshotCompareItem call read the log level.
    m_itemsBeforeLevel = 0;  // the first item asks
    next = std::bind(&CIsilonSnapClient::GetSnapshotCompareItem, this);
    return CRwError::Success();
}

// Returns the first share whose scanPath equals the volume exactly, provided both its snapshots
// have names and non-zero ids; otherwise it returns null.
const FileServerExportInfo* CIsilonSnapClient::FindComparableShare(
    const std::string& volume) const {
    const FileServerExportInfo* share = nullptr;
    for (const FileServerExportInfo& candidate : m_shares) {
        if (candidate.scanPath == volume) {
            share = &candidate;
            break;
        }
    }
    if (share == nullptr) return nullptr;

    if (share->prevSnapshotName.empty() || share->prevSnapshotId == 0 ||
        share->snapshotName.empty() || share->snapshotId == 0) {
        SNAP_LOG(-1, "Current snapshot[%s] or prev snapshot[%s] is not valid",
                 share->snapshotName.c_str(), share->prevSnapshotName.c_str());
        return nullptr;
    }
    return share;
}

// Requests the changelist's first page until the array stops answering AEC_NOT_FOUND or the wait
// runs out. Any other error ends the wait at once. On failure an event is sent and an error
// carrying the array's code and message is returned.
CRwError CIsilonSnapClient::WaitForChangeList(ManageIsilon& array, uint64_t& baseId,
                                              uint64_t& incrId, _IsilonChangeListInfo& page,
                                              const FXCodeLocation& here) {
    const unsigned long long base = baseId;
    const unsigned long long incr = incrId;

    int waitSeconds = 0;
    if (ReadSetting(kChangeListWaitTime, waitSeconds))
        SNAP_LOG(0, "Registry key[%s] set to value[%d]", kChangeListWaitTime, waitSeconds);
    else
        waitSeconds = kDefaultChangeListWaitSeconds;

    // The array builds the changelist in a job of its own; until that has
    // finished the first page is "not found".
    std::string code;
    std::string message;
    int attempt = 0;
    const time_t waitStart = TZTime();
    for (;;) {
        CRwError error = array.GetSnapshotChangeList(baseId, incrId, page);
        if (!error.IsError()) return CRwError::Success();
        array.GetLastError(code, message);
        if (code != "AEC_NOT_FOUND") break;

        ++attempt;
        SNAP_LOG(0, "Wait for file server to create the ChangeList and recheck. Attempt[%d]",
                 attempt);
        TZSleep(kChangeListPollMilliseconds, __FILE__, __LINE__);
        // The deadline is checked after each 5-second sleep: a wait of 0 seconds makes one
        // request, sleeps once and gives up, while 180 seconds allows about 37 requests.
        if (TZTime() - waitStart > waitSeconds) break;
    }

    array.GetLastError(code, message);
    SNAP_LOG(0,
             "Unable to get the snapshot changelist between snapshots [BASE][%llu] and "
             "[INCR][%llu], Error:[%s][%s]",
             base, incr, code.c_str(), message.c_str());
    SendChangeListEvent(baseId, incrId, message);
    return FXErrorUtil::ErrorWin32(here, kFunctionFailed,
                                   "Unable to get the snapshot changelist between snapshots "
                                   "[BASE][%llu] and [INCR][%llu], Error:[%s][%s]",
                                   base, incr, code.c_str(), message.c_str());
}

// Builds a fresh event database for the pair in the job's results directory and creates it. A
// bad_alloc from make_shared becomes an error instead of an exception.
CRwError CIsilonSnapClient::CreateEventDatabase(uint64_t baseId, uint64_t incrId,
                                                const FXCodeLocation& here) {
    // The earlier database goes first: a comparison of the same pair reuses its file name.
    m_eventMonitor.reset();
    try {
        m_eventMonitor = boost::make_shared<CSnapDiffEventMonitor>(m_jobResultsDir, baseId, incrId);
    } catch (const std::bad_alloc&) {
        return FXErrorUtil::ErrorWin32(here, kOutOfMemory);
    }
    CRwError error = m_eventMonitor->Create();
    if (error.IsError()) return error.Push(here);
    return CRwError::Success();
}

// Loads the page already in hand, then fetches and loads pages until one comes without a resume
// token, logging the count as it goes. The spill lists, the rename tracker and the delivery phase
// are set before the first page, since loading adds to them and NextDeliveredRow reads them back
// starting with the removals.
CRwError CIsilonSnapClient::LoadChangeList(ManageIsilon& array, const std::string& volume,
                                           uint64_t& baseId, uint64_t& incrId,
                                           _IsilonChangeListInfo& page, time_t nextProgressTime,
                                           const FXCodeLocation& here) {
    const unsigned long long base = baseId;
    const unsigned long long incr = incrId;
    uint64_t itemCount = 0;
    _ChangeEventItem row;
    m_linkRows.Reset(m_jobResultsDir);
    m_removedRows.Reset(m_jobResultsDir);
    m_delivering = Delivering::kRemovals;
    m_linkedEntries.Reset();
    for (;;) {
        CRwError error = LoadChangeListPage(page, volume, baseId, incrId, row, itemCount, here);
        if (error.IsError()) return error;

        if (page.resumeToken.empty()) break;

        error = array.GetSnapshotChangeList(baseId, incrId, page);
        if (error.IsError()) {
            std::string code;
            std::string message;
            array.GetLastError(code, message);
            CRwError event = SendChangeListEvent(baseId, incrId, message);
            return event.Push(here, kChangeListFailed, base, incr);
        }

        const time_t now = TZTime();
        // The count is sampled only between pages, so a progress line needs both a count that is a
        // multiple of 100 (6500 yes, 6543 no) and a passed deadline.
        if (itemCount % 100 == 0 && now >= nextProgressTime) {
            SNAP_LOG(0,
                     "Number of items received by ChangeList for snapshots [BASE][%llu] and "
                     "[INCR][%llu]: %llu ",
                     base, incr, static_cast<unsigned long long>(itemCount));
            nextProgressTime = now + kProgressIntervalSeconds;
        }
    }

    SNAP_LOG(0,
             "Total number of items received by ChangeList for snapshots [BASE][%llu] and "
             "[INCR][%llu]: %llu ",
             base, incr, static_cast<unsigned long long>(itemCount));
    return CRwError::Success();
}

// Checks each entry, turns it into a database row, inserts it, and lets m_linkedEntries sort it as
// first sighting, rename half, further hard-link path, removal or duplicate. Rows that
// NextDeliveredRow must hand out apart from the database go to m_removedRows or m_linkRows. row is
// reused across entries so its strings keep their capacity.
CRwError CIsilonSnapClient::LoadChangeListPage(const _IsilonChangeListInfo& page,
                                               const std::string& volume, uint64_t baseId,
                                               uint64_t incrId, _ChangeEventItem& row,
                                               uint64_t& itemCount, const FXCodeLocation& here) {
    const unsigned long long base = baseId;
    const unsigned long long incr = incrId;
    // The log level is asked for once a page rather than once an entry: asking
    // is a call into the log writer, which cost about a fortieth of the load.
    const bool traceEntries = g_ptrLogWriter->GetLevel() >= 3;
    for (const _IsilonChangeListItem& entry : page.items) {
        row.clear();
        // An entry that names nothing below the share, or no inode number,
        // is a bad answer: delivered, it would name a file outside the share
        // or merge unrelated entries under one inode.
        uint64_t inode = 0;
        std::string problem;
        if (!snapclient::CheckChangeListEntry(entry.path, entry.inode, inode, problem)) {
            SNAP_LOG(-1,
                     "Refused changelist entry between snapshots [BASE][%llu] and "
                     "[INCR][%llu]: %s",
                     base, incr, problem.c_str());
            CRwError event = SendChangeListEvent(baseId, incrId, problem);
            return event.Push(here, kChangeListFailed, base, incr);
        }
        // Inode value 0x2000000000000005 gives row inode 5 and type "(REMOVED)".
        row.inode = static_cast<int64_t>(inode & ~kRemovedInodeBit);
        // Entry paths are relative to the share's root and begin with "/", so volume "/mnt/s1" and
        // "/a/b" give "/mnt/s1/a/b".
        row.path.assign(volume).append(entry.path);
        row.accessTime = entry.accessTime;
        row.modifiedTime = entry.modifiedTime;
        row.changeTime = entry.changeTime;
        row.size = entry.size;
        if ((inode & kRemovedInodeBit) != 0)
            row.changeType = kRemovedChangeType;
        else
            row.changeType = entry.changeType;

        if (traceEntries)
            SNAP_LOG(3,
                     "Path[%s], ChangeType[%s], AccessTime[%llu], ChangeTime[%llu], "
                     "ModifiedTime[%llu], Size[%lld], inode[%s]",
                     row.path.c_str(), entry.changeType.c_str(),
                     static_cast<unsigned long long>(entry.accessTime),
                     static_cast<unsigned long long>(entry.changeTime),
                     static_cast<unsigned long long>(entry.modifiedTime),
                     static_cast<long long>(entry.size), entry.inode.c_str());

        bool duplicate = false;
        // duplicate reports whether the database already held a row for this entry, and Decide
        // uses it to tell renames and duplicates apart.
        CRwError error = m_eventMonitor->InsertEvent(row, duplicate);
        if (error.IsError()) return error.Push(here);

        const bool removed = row.changeType == kRemovedChangeType;
        switch (m_linkedEntries.Decide(row.inode, removed, row.path, duplicate)) {
            case snapclient::EntryFate::kStored:
                break;
            case snapclient::EntryFate::kStoredRemoval:
                error = KeepRow(m_removedRows, row, here);
                break;
            case snapclient::EntryFate::kRename:
                // The removed half of a rename: the stored row is the entry at
                // its new path.
                SNAP_LOG(3, "Found rename event for Path[%s], Inode[%lld]", row.path.c_str(),
                         static_cast<long long>(row.inode));
                error = m_eventMonitor->UpdateRenameEvent(row);
                if (error.IsError()) error.Push(here);
                break;
            case snapclient::EntryFate::kRenameAndRemoval:
                SNAP_LOG(3, "Found rename event for Path[%s], Inode[%lld]", row.path.c_str(),
                         static_cast<long long>(row.inode));
                error = m_eventMonitor->UpdateRenameEvent(row);
                if (error.IsError())
                    error.Push(here);
                else
                    error = KeepRow(m_removedRows, row, here);
                break;
            case snapclient::EntryFate::kFurtherPath:
                SNAP_LOG(3, "Found another path of Inode[%lld]: Path[%s]",
                         static_cast<long long>(row.inode), row.path.c_str());
                error = KeepRow(m_linkRows, row, here);
                break;
            case snapclient::EntryFate::kFurtherRemoval:
                SNAP_LOG(3, "Found another removed path of Inode[%lld]: Path[%s]",
                         static_cast<long long>(row.inode), row.path.c_str());
                error = KeepRow(m_removedRows, row, here);
                break;
            case snapclient::EntryFate::kDuplicate:
                SNAP_LOG(-1, "Found duplicate event for Path[%s], ChangeType[%s], Inode[%lld]",
                         row.path.c_str(), row.changeType.c_str(),
                         static_cast<long long>(row.inode));
                break;
        }
        // An error from any branch ends the load, so the database is never handed on half-loaded
        // without a reported error.
        if (error.IsError()) return error;
        // Swapped, not copied: the row's path is made anew for the next entry.
        m_linkedEntries.Remember(row.path);
        // Every entry that got this far is counted, duplicates included.
        ++itemCount;
    }
    return CRwError::Success();
}

// Adds a row to a spill list and turns a failure into an error logged and pushed at the compare's
// location.
CRwError CIsilonSnapClient::KeepRow(snapclient::LinkRowSpill& rows, const _ChangeEventItem& row,
                                    const FXCodeLocation& here) {
    std::string problem;
    if (rows.Add(row, problem)) return CRwError::Success();
    SNAP_LOG(-1, "Could not keep the changes delivered apart from the event database: %s",
             problem.c_str());
    return FXErrorUtil::ErrorWin32(
        here, kFunctionFailed,
        "Could not keep the changes delivered apart from the event database: %s", problem.c_str());
}

// Sends the changelist failure event with both snapshot ids and returns it, so callers can push
// their own location and text onto it.
CRwError CIsilonSnapClient::SendChangeListEvent(uint64_t baseId, uint64_t incrId,
                                                const std::string& message) {
    CRwError event = FXErrorUtil::ErrorEventMessage(FX_HERE, kEventChangeListFailed);
    event << boost::any(baseId) << boost::any(incrId) << message.c_str();
    ISendEventInterface::GetInstance()->SendEvent(event, 0, 0);
    return event;
}

// Turns the next delivered row into a compare item. The type is 5 once every row has been handed
// out, 6 when the database is missing or a read fails, and otherwise 2, 3 for a rename or 4 for a
// removal.
FileServerSnapshotCompareItem CIsilonSnapClient::GetSnapshotCompareItem() {
    FileServerSnapshotCompareItem item;
    if (!m_eventMonitor) {
        SNAP_LOG(0, "The event database is not initialized.");
        item.type = 6;
        return item;
    }

    _ChangeEventItem row;
    const int result = NextDeliveredRow(row);
    if (result == 1) {
        item.type = 5;
        return item;
    }
    if (result == -1) {
        SNAP_LOG(0, "Could not get all the records from ChangeList event cache.");
        item.type = 6;
        return item;
    }

    // The log level is asked for once every kItemsPerLevel items: asking is a call into the
    // agent's log writer, which may be costly, and items come by the millions a second.
    if (m_itemsBeforeLevel == 0) {
        m_traceItems = g_ptrLogWriter->GetLevel() >= 3;
        m_itemsBeforeLevel = kItemsPerLevel;
    }
    --m_itemsBeforeLevel;
    if (m_traceItems)
        SNAP_LOG(3, "Path [%s], ChangeType [%s], Inode [%llu], OldPath [%s]", row.path.c_str(),
                 row.changeType.c_str(), static_cast<unsigned long long>(row.inode),
                 row.oldPath.c_str());

    // A removed row is treated like a directory, so it gets the trailing delimiter and the
    // directory mode.
    bool directoryLike = row.changeType == kDirectoryChangeType;
    item.type = 2;
    if (row.changeType == kRemovedChangeType) {
        item.type = 4;
        directoryLike = true;
    } else if (row.isRename == 1) {
        item.type = 3;
    }

    item.info.inode = static_cast<uint64_t>(row.inode);
    item.info.accessTime = row.accessTime;
    item.info.modifiedTime = row.modifiedTime;
    item.info.changeTime = row.changeTime;
    item.info.size = static_cast<uint64_t>(row.size);
    // These are the POSIX file-type bits for a directory and a regular file.
    item.info.mode = directoryLike ? 0x4000 : 0x8000;

    if (directoryLike) {
        // Empty paths are left empty and get no delimiter.
        if (!row.path.empty()) FXPath::AppendTrailingDelimiter(row.path);
        if (!row.oldPath.empty()) FXPath::AppendTrailingDelimiter(row.oldPath);
        item.extraFlag = false;
    }
    // row is local, so its strings can be moved out instead of copied.
    item.path = std::move(row.path);
    item.oldPath = std::move(row.oldPath);
    return item;
}

// Removals first, then the database's other rows, then the further paths of
// hard links: every removal comes before any item that may be at its path.
int CIsilonSnapClient::NextDeliveredRow(_ChangeEventItem& row) {
    // Returns 0 with a row, 1 when all three phases are spent, and -1 on a read failure. Phases
    // only move forward, so once the link rows are reached each call goes straight to them.
    std::string problem;
    if (m_delivering == Delivering::kRemovals) {
        // The spill lists answer 1 for a row, which is the reverse of this function's own return
        // values.
        const int got = m_removedRows.Next(row, problem);
        if (got == 1) return 0;
        if (got < 0) {
            SNAP_LOG(-1, "Could not read the removed paths: %s", problem.c_str());
            return -1;
        }
        m_delivering = Delivering::kDatabase;
    }
    if (m_delivering == Delivering::kDatabase) {
        int got = 0;
        // The database's removed rows were delivered with the removals.
        do got = m_eventMonitor->GetNextEvent(row);
        while (got != 1 && got != -1 && row.changeType == kRemovedChangeType);
        // For GetNextEvent, 1 means no more rows, which moves delivery on to the further paths.
        if (got == -1) return -1;
        if (got != 1) return 0;
        m_delivering = Delivering::kFurtherPaths;
    }
    const int got = m_linkRows.Next(row, problem);
    if (got < 0) {
        SNAP_LOG(-1, "Could not read the further paths of hard links: %s", problem.c_str());
        return -1;
    }
    // After the last further path, every later call returns 1.
    return got == 1 ? 0 : 1;
}
