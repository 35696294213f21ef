/*
 * Reads the changes an audit checks against, from either of two sources, as ListedChange records
 * whose paths are relative to the share. FetchChangelist asks the array to build the changelist
 * between two snapshots. It polls for the first page until the list exists or the wait runs out,
 * then follows resume tokens and retries each later page a few times. ReadDeliveredChanges reads a
 * job's JSON lines, keeps only the "item" events of the given share, and turns each rename into a
 * removal at the old path plus a change at the new one. Both fill `changes` only on success.
 */
#include "tools/snapscan/audit_changes.h"

#include <ctime>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/rules/paths.h"
#include "host/HostClock.h"
#include "host/HostSleep.h"
#include "host/ManageIsilon.h"
#include "tools/snapscan/snapshot_listing.h"

namespace snapscan {

namespace {

// The array marks a removed entry with this bit of its LIN.
constexpr uint64_t kRemovedLinBit = 0x2000000000000000ULL;
// Each later page is asked for this many times, counting the first request, before the fetch
// fails; the first page is governed by the wait instead.
constexpr int kPageAttempts = 3;
// How often the first page is asked for while the array builds the changelist.
constexpr unsigned int kPollMilliseconds = 500;

// Accepts plain decimal digits only, with no sign or spaces; 20 characters is the most UINT64_MAX
// needs. The check before each step refuses overflow: with value 1844674407370955161 and digit 6,
// (UINT64_MAX - 6) / 10 is 1844674407370955160, so it fails, while digit 5 passes and gives
// UINT64_MAX.
bool ParseLin(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

std::string ArrayError(const ManageIsilon& array) {
    std::string code;
    std::string message;
    array.GetLastError(code, message);
    return code + ": " + message;
}

// The removed bit is cleared from the inode, so a removal and a present change of one inode share
// a number. An id that is not a LIN fails the whole fetch.
bool AppendPage(const _IsilonChangeListInfo& page, std::vector<ListedChange>& changes,
                std::string& error) {
    for (const _IsilonChangeListItem& item : page.items) {
        ListedChange change;
        uint64_t lin = 0;
        if (!ParseLin(item.inode, lin)) {
            error = "the changelist has an entry whose id is not a LIN";
            return false;
        }
        change.removed = (lin & kRemovedLinBit) != 0;
        change.inode = lin & ~kRemovedLinBit;
        change.path = item.path;
        changes.push_back(std::move(change));
    }
    return true;
}

}  // namespace

static int FromHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A `<key>Hex` string holds the path's raw bytes as digit pairs of either case, so "2f61" gives
// "/a". When it is there, an odd length or a non-hex digit refuses the record rather than falling
// back to the text field.
bool RecordPath(const nlohmann::json& record, const std::string& key, std::string& path) {
    const auto hex = record.find(key + "Hex");
    if (hex != record.end() && hex->is_string()) {
        const std::string& digits = hex->get_ref<const std::string&>();
        if (digits.size() % 2 != 0) return false;
        path.clear();
        for (size_t i = 0; i < digits.size(); i += 2) {
            const int high = FromHexDigit(digits[i]);
            const int low = FromHexDigit(digits[i + 1]);
            if (high < 0 || low < 0) return false;
            path += static_cast<char>(high * 16 + low);
        }
        return true;
    }
    const auto text = record.find(key);
    if (text == record.end() || !text->is_string()) return false;
    path = text->get<std::string>();
    return true;
}

// The first root equal to the path gives "/". The first root that prefixes it at a slash is cut
// off: root "/ifs/data" turns "/ifs/data/x" into "/x" but leaves "/ifs/database" as it is. Empty
// and "/" roots are skipped.
std::string RelativeToRoots(std::string path, const std::vector<std::string>& roots) {
    path = rules::TrimTrailingSlashes(std::move(path));
    for (const std::string& given : roots) {
        const std::string root = rules::TrimTrailingSlashes(given);
        if (root.empty() || root == "/") continue;
        if (path == root) return "/";
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
            path[root.size()] == '/')
            return path.substr(root.size());
    }
    if (!path.empty() && path[0] != '/') return "/" + path;
    return path;
}

bool FetchChangelist(uint32_t clientId, int64_t baseSnapshotId, int64_t currentSnapshotId,
                     double waitSeconds, std::vector<ListedChange>& changes, std::string& error) {
    changes.clear();
    ManageIsilon array;
    if (!ConnectClientArray(clientId, array, error)) return false;
    uint64_t baseId = static_cast<uint64_t>(baseSnapshotId);
    uint64_t currentId = static_cast<uint64_t>(currentSnapshotId);
    const std::string pair = std::to_string(baseId) + "_" + std::to_string(currentId);
    if (array.CreateSnapshotChangeList(baseId, currentId, true).IsError()) {
        error = "asking for changelist " + pair + ": " + ArrayError(array);
        return false;
    }
    // The array builds it in a job of its own; until then the first page is "not found".
    // The wait is the framework's clock and sleep, as the plug-in's is: a test's
    // clock runs it at once.
    _IsilonChangeListInfo page;
    // The wait is counted in whole seconds of TZTime. With waitSeconds 0, the first "not found"
    // fails at once; any other error code fails at once whatever the wait.
    const time_t start = TZTime();
    for (;;) {
        if (!array.GetSnapshotChangeList(baseId, currentId, page).IsError()) break;
        std::string code;
        std::string message;
        array.GetLastError(code, message);
        if (code != "AEC_NOT_FOUND" || static_cast<double>(TZTime() - start) >= waitSeconds) {
            error = "reading changelist " + pair + ": " + code + ": " + message;
            return false;
        }
        TZSleep(kPollMilliseconds, __FILE__, __LINE__);
    }
    // Pages are gathered here so that `changes` stays empty when any page fails.
    std::vector<ListedChange> read;
    for (;;) {
        if (!AppendPage(page, read, error)) return false;
        if (page.resumeToken.empty()) break;
        int attempt = 0;
        // Failed requests are repeated at once, with no pause; `attempt` starts again for each
        // page.
        while (array.GetSnapshotChangeList(baseId, currentId, page).IsError()) {
            if (++attempt == kPageAttempts) {
                error = "reading changelist " + pair + " (" + std::to_string(read.size()) +
                        " entries read): " + ArrayError(array);
                return false;
            }
        }
    }
    changes = std::move(read);
    return true;
}

bool ReadDeliveredChanges(const std::string& file, const std::string& share,
                          const std::vector<std::string>& roots, std::vector<ListedChange>& changes,
                          std::string& error) {
    changes.clear();
    // Each line is its own record, and the line number goes into every error. A line that is not a
    // JSON object stops the whole read, while blank lines and non-item events are skipped.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot read " + file;
        return false;
    }
    std::string line;
    uint64_t number = 0;
    std::vector<ListedChange> read;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = file + " line " + std::to_string(number);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Paths that are not UTF-8 come with their bytes in "pathHex"; the text
        // form may carry replacement characters, which the parser accepts.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) {
            error = where + ": not a JSON object";
            return false;
        }
        const auto event = record.find("event");
        if (event == record.end() || *event != "item") continue;
        const auto itemShare = record.find("share");
        // An item is dropped only when both shares are known and differ; comparing through
        // RelativeToRoots with no roots ignores trailing slashes and a missing leading slash.
        if (!share.empty() && itemShare != record.end() && itemShare->is_string() &&
            RelativeToRoots(itemShare->get<std::string>(), {}) != RelativeToRoots(share, {}))
            continue;
        const auto kind = record.find("kindName");
        std::string path;
        if (kind == record.end() || !kind->is_string() || !RecordPath(record, "path", path)) {
            error = where + ": an item without its kind or path";
            return false;
        }
        ListedChange change;
        change.path = RelativeToRoots(path, roots);
        const auto inode = record.find("inode");
        // Without an unsigned inode, the change keeps inode 0, which ChangeIndex leaves out of its
        // inode lookups.
        if (inode != record.end() && inode->is_number_unsigned())
            change.inode = inode->get<uint64_t>();
        if (*kind == "removed") {
            change.removed = true;
        } else if (*kind == "renamed") {
            std::string oldPath;
            if (!RecordPath(record, "oldPath", oldPath)) {
                error = where + ": a renamed item without its old path";
                return false;
            }
            change.oldPath = RelativeToRoots(oldPath, roots);
            // The removal at the old path carries the same inode and goes in first, so
            // RenameSource can find where a renamed directory came from.
            ListedChange gone;
            gone.path = change.oldPath;
            gone.inode = change.inode;
            gone.removed = true;
            read.push_back(std::move(gone));
        } else if (*kind != "changed") {
            error = where + ": an item of kind " + kind->dump();
            return false;
        }
        read.push_back(std::move(change));
    }
    // bad() means a read error, not the end of the file, which ends the loop normally.
    if (in.bad()) {
        error = "cannot read " + file;
        return false;
    }
    changes = std::move(read);
    return true;
}

}  // namespace snapscan
