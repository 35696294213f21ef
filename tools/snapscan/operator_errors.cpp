#include "tools/snapscan/operator_errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <boost/any.hpp>

#include "common/PrivateFiles.h"
#include "host/FXErrorUtil.h"
#include "host/HostConfig.h"
#include "host/LogWriter.h"
#include "host/ManageIsilon.h"

namespace snapscan {

namespace {

// The agent's event message id of "no share could be processed", whose one
// argument lists each failed share's export path and reason, a line each.
constexpr int32_t kSharesFailedEvent = 0x11000086;
// How the plug-in's message begins when it could not open its connection.
constexpr const char* kConnectionRefused = "Unable to connect to array:[";

std::mutex g_identityMutex;
std::optional<uint32_t> g_clientId;

std::string CredentialsEntryOfRun() {
    std::lock_guard<std::mutex> lock(g_identityMutex);
    return g_clientId ? "client " + std::to_string(*g_clientId) : std::string("client ?");
}

// "array.example.com" of "https://array.example.com:8080/": what the operator
// wrote as the file server, without the scheme.
std::string HostOf(std::string server) {
    for (const char* scheme : {"https://", "http://"}) {
        const std::string prefix = scheme;
        if (server.compare(0, prefix.size(), prefix) == 0) server.erase(0, prefix.size());
    }
    const size_t slash = server.find('/');
    if (slash != std::string::npos) server.erase(slash);
    return server;
}

// The host of the URL the array client names in its message ("OpenConnection:
// POST http://h:p/path ..."), "" when it names none.
std::string HostInMessage(const std::string& message) {
    const size_t scheme = message.find("://");
    if (scheme == std::string::npos) return std::string();
    const size_t start = message.rfind(' ', scheme);
    const size_t end = message.find_first_of("/ ", scheme + 3);
    return HostOf(message.substr(start == std::string::npos ? 0 : start + 1,
                                 end == std::string::npos ? std::string::npos : end - (start + 1)));
}

// The plain words the array client puts after what failed and before curl's
// own text: "... could not connect: connection refused (Couldn't ...)".
std::string ReasonAfter(const std::string& message, const std::string& what) {
    const std::string marker = " " + what + ": ";
    const size_t at = message.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t start = at + marker.size();
    const size_t end = message.find(" (", start);
    return message.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Escaped(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

bool Contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

// The path between the first "[" after `marker` and its "]".
std::string BracketedAfter(const std::string& line, const std::string& marker) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t start = at + marker.size();
    const size_t end = line.find("] ", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string MountTable() {
    const char* table = std::getenv("SNAPSCAN_MOUNT_TABLE");
    return table != nullptr && *table != '\0' ? table : "/proc/self/mounts";
}

// The line for a share the plug-in could not resolve, from the line it logged
// (its texts are fixed): "" for any other line.
std::string ShareLine(const std::string& logged) {
    const std::string notMounted = BracketedAfter(logged, "Scan Content [");
    if (!notMounted.empty() && Contains(logged, "] is not mounted on this proxy machine"))
        return "the share is not mounted here (mount it, or fix --share; see " + MountTable() +
               "): " + Escaped(notMounted);
    const std::string noExport = BracketedAfter(logged, "Couldn't get export path [");
    if (!noExport.empty())
        return "the share is not on an NFS mount (mount it over NFS, or fix --share): " +
               Escaped(noExport);
    return std::string();
}

bool IsConnectionCode(const std::string& code) {
    return code == ManageIsilonError::kConnect || code == ManageIsilonError::kTls ||
           code == ManageIsilonError::kTimeout || code == ManageIsilonError::kAuth;
}

// "Array request failed: code [X] <message>", as the array client logs its
// last error: the operator's line for it when the connection failed, "" for
// any other line.
std::string ConnectionLine(const std::string& logged) {
    const std::string marker = "Array request failed: code [";
    const size_t at = logged.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t codeStart = at + marker.size();
    const size_t codeEnd = logged.find("] ", codeStart);
    if (codeEnd == std::string::npos) return std::string();
    const std::string code = logged.substr(codeStart, codeEnd - codeStart);
    if (!IsConnectionCode(code)) return std::string();
    const std::string message = logged.substr(codeEnd + 2);
    return ArrayFailureLine(HostInMessage(message), CredentialsEntryOfRun(), code, message);
}

}  // namespace

std::string WithDetail(const std::string& line, const std::string& detail) {
    return line + '\n' + detail;
}

std::string LineOf(const std::string& failure) { return failure.substr(0, failure.find('\n')); }

std::string DetailOf(const std::string& failure) {
    const size_t newline = failure.find('\n');
    return newline == std::string::npos ? failure : failure.substr(newline + 1);
}

std::string InContext(const std::string& failure, const std::string& context) {
    if (failure.find('\n') == std::string::npos) return context + ": " + failure;
    return WithDetail(LineOf(failure), context + ": " + DetailOf(failure));
}

std::string ArrayFailureLine(const std::string& fileServer, const std::string& entry,
                             const std::string& code, const std::string& message) {
    const std::string host = HostOf(fileServer);
    const std::string where = "credentials.ini [" + entry + "]";
    if (code == ManageIsilonError::kConnect) {
        const std::string reason = ReasonAfter(message, "could not connect");
        return "the array " + host + " cannot be reached" +
               (reason.empty() ? std::string() : ": " + reason) + " (" + where + " fileServer)";
    }
    if (code == ManageIsilonError::kTimeout)
        return "the array " + host + " did not answer in time (" + where +
               " fileServer, connectTimeoutSeconds)";
    if (code == ManageIsilonError::kTls) {
        const std::string reason = ReasonAfter(message, "TLS failed");
        return "the array " + host + " was refused over TLS" +
               (reason.empty() ? std::string() : ": " + reason) + " (" + where +
               " caFile, pinnedPublicKey)";
    }
    if (code == ManageIsilonError::kAuth)
        return "the array " + host + " refused the user name or password (" + where +
               " user, password)";
    return std::string();
}

std::string ConfigurationFailure(const std::string& problem) {
    // The host library names the file by its full path first; the line names
    // it by its name, which is what the manual and the operator call it.
    const std::string directory = HostConfig::ConfigDir() + "/";
    std::string line = problem;
    if (line.compare(0, directory.size(), directory) == 0) line.erase(0, directory.size());
    for (const char* file : {"credentials.ini", "settings.ini"}) {
        const std::string path = directory + file;
        if (problem.compare(0, path.size(), path) != 0) continue;
        // A plain user cannot read root's configuration: say what to do.
        if (geteuid() != 0 && ::access(path.c_str(), R_OK) != 0 && errno == EACCES)
            line = std::string(file) + " cannot be read by this user: run snapscan as root";
    }
    return WithDetail(Escaped(line), problem);
}

std::string ShareRefusal(const std::string& share) {
    if (share.find('\n') != std::string::npos || share.find('\r') != std::string::npos)
        return "a share path holds a line feed";
    size_t start = 0;
    while (start <= share.size()) {
        size_t end = share.find('/', start);
        if (end == std::string::npos) end = share.size();
        const std::string component = share.substr(start, end - start);
        if (component == "." || component == "..")
            return "a share path has a \"" + component + "\" component; give the share's own path";
        start = end + 1;
    }
    return std::string();
}

std::string PluginFailureLine(const CRwError& result, const std::vector<std::string>& logged) {
    // The plug-in could not open its connection, and says so in words fixed
    // for the agent ("check connectivity") whatever refused it: the array
    // client's failure says whether the array was reached at all, and what
    // refused what. A request that failed later is told by its phase.
    if (FXErrorUtil::MessageOf(result).rfind(kConnectionRefused, 0) == 0) {
        for (auto it = logged.rbegin(); it != logged.rend(); ++it) {
            const std::string line = ConnectionLine(*it);
            if (!line.empty()) return line;
        }
    }
    if (FXErrorUtil::EventIdOf(result) != kSharesFailedEvent) return std::string();
    // No share was processed. The failure lists the shares whose snapshot
    // failed with their reasons; shares that could not be resolved are not in
    // it, and only the plug-in's lines about them say why.
    std::string summary;
    const FXErrorPrivate* detail = result.Detail();
    if (detail != nullptr && !detail->arguments.empty()) {
        if (const std::string* text = boost::any_cast<std::string>(&detail->arguments[0]))
            summary = *text;
    }
    const std::string first = summary.substr(0, summary.find('\n'));
    if (!first.empty()) return "no share could be processed: " + Escaped(first);
    for (const std::string& line : logged) {
        const std::string share = ShareLine(line);
        if (!share.empty()) return share;
    }
    return "no share could be processed (the log says why)";
}

void SetRunIdentity(uint32_t clientId, std::optional<uint32_t> subclientId) {
    {
        std::lock_guard<std::mutex> lock(g_identityMutex);
        g_clientId = clientId;
    }
    SetLogContext("client=" + std::to_string(clientId) +
                  (subclientId ? " subclient=" + std::to_string(*subclientId) : std::string()));
}

void SetUpRunLog(const std::string& stateDirectory, bool verbose) {
    bool replace = false;
    std::string notice;  // said once: when the log first goes below the state directory
    // -v raises the log detail of this run only; settings.ini stays as it is.
    if (verbose) {
        ::setenv("SNAPSCAN_LOG_LEVEL", "3", 1);
        replace = true;
    }
    const char* chosen = std::getenv("SNAPSCAN_LOG_DIR");
    if ((chosen == nullptr || *chosen == '\0') && !stateDirectory.empty()) {
        const std::string directory = HostConfig::LogDir();
        std::string ignored;
        privatefiles::MakeDirectories(directory, ignored);
        const std::string file = directory + "/snapscan.log";
        const bool writable =
            ::access(directory.c_str(), W_OK | X_OK) == 0 &&
            (::access(file.c_str(), F_OK) != 0 || ::access(file.c_str(), W_OK) == 0);
        if (!writable) {
            const std::string fallback = stateDirectory + "/log";
            struct stat info;
            if (::stat(fallback.c_str(), &info) != 0)
                notice = "This run logs to " + fallback + "/snapscan.log: " + directory +
                         " is not writable by this user";
            ::setenv("SNAPSCAN_LOG_DIR", fallback.c_str(), 1);
            replace = true;
        }
    }
    // The writer made at load read its directory and level before; a new one reads them now.
    if (replace) g_ptrLogWriter = CreateFileLogWriter();
    if (!notice.empty()) SNAP_LOG(0, "%s", notice.c_str());
}

}  // namespace snapscan
