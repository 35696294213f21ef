/*
 * Builds snapshot names by joining the content prefix, the job number and a path identifier, and
 * parses them back. ParseSnapshotName checks the client prefix, reads the subclient and job
 * numbers with ReadNumber, then asks IsPathId whether the rest is a plug-in path identifier.
 */
#include "common/rules/snapshot_naming.h"

#include "host/GetObjectGuid.h"

namespace rules {

namespace {

constexpr char kPathDelimiter = '/';
constexpr size_t kPathIdDigits = 32;

// Reads a plain decimal number that ends at a "_" and moves `position` past the
// "_". A leading zero is refused: the plug-in never prints one, so such a name
// is not under any prefix it makes.
bool ReadNumber(const std::string& text, size_t& position, uint64_t limit, uint64_t& value) {
    const size_t end = text.find('_', position);
    // An empty field ("__") is refused, and so is one over 20 digits, the length of UINT64_MAX.
    if (end == std::string::npos || end == position || end - position > 20) return false;
    // "0_" alone is accepted; "05_" is refused.
    if (text[position] == '0' && end - position > 1) return false;
    value = 0;
    for (size_t i = position; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Overflow check without multiplying: with limit 4294967295 and value 429496729, digit 5
        // passes ((4294967295 - 5) / 10 = 429496729), but digit 6 fails (429496728).
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    position = end + 1;
    return true;
}

bool IsPathId(const std::string& text, size_t position) {
    // ReadNumber leaves `position` at most size(), so the subtraction cannot wrap.
    if (text.size() - position != kPathIdDigits) return false;
    for (size_t i = position; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::string SnapshotNamePrefix(uint32_t clientId, uint32_t subclientId) {
    return "TZOP_" + std::to_string(clientId) + "_" + std::to_string(subclientId) + "_";
}

std::string JobSnapshotPrefix(const std::string& namePrefix, int64_t jobId) {
    // Printed unsigned: job -1 gives "18446744073709551615_".
    return namePrefix + std::to_string(static_cast<uint64_t>(jobId)) + "_";
}

std::string ShareSnapshotName(const std::string& namePrefix, int64_t jobId,
                              const std::string& sharePath) {
    std::string pathId;
    GetObjectGuid(sharePath, 0, kPathDelimiter, pathId);
    return JobSnapshotPrefix(namePrefix, jobId) + pathId;
}

bool IsOwnSnapshot(const std::string& name, const std::string& namePrefix) {
    return name.compare(0, namePrefix.size(), namePrefix) == 0;
}

bool ParseSnapshotName(const std::string& name, uint32_t clientId,
                       std::optional<uint32_t> subclientId, SnapshotNameIds& ids) {
    // Only the client is fixed here; the subclient is read from the name.
    const std::string prefix = "TZOP_" + std::to_string(clientId) + "_";
    if (!IsOwnSnapshot(name, prefix)) return false;
    size_t position = prefix.size();
    uint64_t subclient = 0;
    uint64_t job = 0;
    if (!ReadNumber(name, position, UINT32_MAX, subclient)) return false;
    if (subclientId && subclient != *subclientId) return false;
    if (!ReadNumber(name, position, UINT64_MAX, job)) return false;
    ids.subclientId = static_cast<uint32_t>(subclient);
    // Casting back to signed restores a negative job id from its unsigned text.
    ids.jobId = static_cast<int64_t>(job);
    // A name without a path identifier still parses; only madeByUs is false.
    ids.madeByUs = IsPathId(name, position);
    return true;
}

}  // namespace rules
