/*
 * Reaches a client's array with the credentials NASSnapUtil gives for it, and lists its snapshots.
 * ConnectClientArray fills in the array client and opens the connection, and ListArraySnapshots
 * lists everything through it. ListOwnSnapshots keeps only the names that rules::ParseSnapshotName
 * accepts for the client, then sorts them. Each function reports a failure through `error`, in
 * words an operator can read.
 */
#include "tools/snapscan/snapshot_listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "common/rules/snapshot_naming.h"
#include "host/HostConfig.h"
#include "host/ManageIsilon.h"
#include "host/NASSnapUtil.h"
#include "tools/snapscan/operator_errors.h"

namespace snapscan {

bool ParseOwnSnapshotName(const std::string& name, uint32_t clientId,
                          std::optional<uint32_t> subclientId, OwnSnapshot& snapshot) {
    rules::SnapshotNameIds ids;
    if (!rules::ParseSnapshotName(name, clientId, subclientId, ids)) return false;
    snapshot.subclientId = ids.subclientId;
    snapshot.jobId = ids.jobId;
    snapshot.madeByUs = ids.madeByUs;
    snapshot.name = name;
    return true;
}

bool ConnectClientArray(uint32_t clientId, ManageIsilon& array, std::string& error) {
    _NASArrayInfo info;
    {
        NASSnapUtil credentials;
        credentials.Initialize();
        int lookupId = static_cast<int>(clientId);
        // Without a usable entry, the error pairs a short line with the path of credentials.ini
        // under the host's configuration directory.
        if (!credentials.GetArrayNameAndCredentialsByClientId(lookupId, info)) {
            error =
                WithDetail("credentials.ini has no usable entry for client " +
                               std::to_string(clientId) + " (the log says why)",
                           "no usable array credentials for client " + std::to_string(clientId) +
                               " in " + HostConfig::ConfigDir() + "/credentials.ini");
            return false;
        }
    }
    array.SetFileServer(info.fileServer);
    array.SetUser(info.userName);
    array.SetPasswd(info.password);
    array.SetCredentialsEntry(info.text0);
    if (array.OpenConnection()) return true;
    std::string code;
    std::string message;
    array.GetLastError(code, message);
    error = "array " + info.fileServer + ": " + code + ": " + message;
    // When ArrayFailureLine has words for this failure, they lead and the code and message follow
    // as detail. Otherwise the error is the code and message alone.
    const std::string line = ArrayFailureLine(info.fileServer, info.text0, code, message);
    if (!line.empty()) error = WithDetail(line, error);
    return false;
}

bool ListArraySnapshots(uint32_t clientId, std::vector<_IsilonSnapInfo>& snapshots,
                        std::string& error) {
    // Cleared first, so a failed listing leaves the vector empty.
    snapshots.clear();
    ManageIsilon array;
    if (!ConnectClientArray(clientId, array, error)) return false;
    if (array.GetSnapshotList(snapshots, "", "")) return true;
    std::string code;
    std::string message;
    array.GetLastError(code, message);
    error = "array: " + code + ": " + message;
    return false;
}

bool ListOwnSnapshots(uint32_t clientId, std::optional<uint32_t> subclientId,
                      std::vector<OwnSnapshot>& snapshots, std::string& error) {
    snapshots.clear();
    std::vector<_IsilonSnapInfo> all;
    if (!ListArraySnapshots(clientId, all, error)) return false;
    for (const _IsilonSnapInfo& entry : all) {
        OwnSnapshot snapshot;
        // Skips names of other clients, and of other subclients when one is given.
        if (!ParseOwnSnapshotName(entry.name, clientId, subclientId, snapshot)) continue;
        snapshot.id = entry.id;
        snapshot.path = entry.path;
        snapshot.created = static_cast<int64_t>(entry.value3);
        snapshots.push_back(std::move(snapshot));
    }
    // Orders by subclient, then job, then name: subclient 1 comes before subclient 2, and within
    // one subclient job 9 comes before job 12. This lets the listing group them.
    std::sort(snapshots.begin(), snapshots.end(), [](const OwnSnapshot& a, const OwnSnapshot& b) {
        return std::tie(a.subclientId, a.jobId, a.name) < std::tie(b.subclientId, b.jobId, b.name);
    });
    return true;
}

}  // namespace snapscan
