/*
 * Reads a job's options from a job file of key = value lines with no sections, as an alternative
 * to giving them on the command line. JobFilePath turns a name or a path into a file path.
 * ReadJobFile checks the opened file's type, owner, mode and size before reading, and ParseJobFile
 * validates each key and value through callbacks handed to ScanIni. AddJobFileOption must run
 * after the job's own options exist, since it looks up the required ones. ApplyJobFile, run after
 * parsing, makes the file and the command-line options exclusive and copies the file's values into
 * the request and the id texts.
 */
#include "tools/snapscan/job_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>

#include <CLI/CLI.hpp>

#include "host/HostConfig.h"
#include "platform/ini_file.h"
#include "tools/snapscan/exit_status.h"
#include "tools/snapscan/job_request.h"

namespace snapscan {

namespace {

// Larger than any job file a person writes; a bound on what a hostile file
// can make the CLI read.
constexpr off_t kMaximumSize = 1 << 20;

// The options a job needs when no job file gives them.
const char* const kRequiredOptions[] = {"--client-id", "--subclient-id", "--share", "--results-dir",
                                        "--map-file"};

// Digits only, no sign, no leading zero, at most `maximum`: as the command
// line reads its numbers, so that a file and a command line never read one
// text as two numbers.
bool PlainDecimal(const std::string& text, uint64_t maximum, uint64_t& value) {
    // The same rules as ParseDecimal, without a minimum.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    value = 0;
    for (const char c : text) {
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The same overflow test as ParseDecimal: value*10+digit must stay at or below `maximum`.
        if (value > (maximum - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

bool YesNo(const std::string& text, bool& value) {
    // Only lowercase "yes" and "no" are accepted; "Yes", "true" and "1" are refused.
    if (text == "yes" || text == "no") {
        value = text == "yes";
        return true;
    }
    return false;
}

std::string Octal(mode_t mode) {
    char text[8];
    // Keeps the permission and special bits as four octal digits, so mode 0100664 prints as
    // "0664".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

// The table is built once. Each entry pairs a file key with the option it replaces: ParseJobFile
// takes the known keys from it and ApplyJobFile the options to refuse.
const std::vector<JobFileKey>& JobFileKeys() {
    static const std::vector<JobFileKey> keys = {
        {"client_id", "--client-id"},
        {"subclient_id", "--subclient-id"},
        {"share", "--share"},
        {"results_dir", "--results-dir"},
        {"map_file", "--map-file"},
        {"auto_mount", "--auto-mount"},
        {"skip_cleanup", "--skip-cleanup"},
        {"list_changes", "--list-changes"},
        {"progress_every", "--progress-every"},
        {"changes_out", "--changes-out"},
        {"changes_format", "--changes-format"},
        {"metrics_file", "--metrics-file"},
    };
    return keys;
}

namespace {

// One known key's value into `file`, checked for its kind.
bool StoreJobFileValue(const std::string& key, const std::string& value, JobFile& file,
                       std::string& reason) {
    // Builds the reason naming the key, the expected kind and the bad value, and returns false so
    // that a branch can return it directly.
    const auto wrong = [&](const std::string& what) {
        reason = "key [" + key + "] must be " + what + ", not [" + value + "]";
        return false;
    };
    uint64_t number = 0;
    if (key == "client_id" || key == "subclient_id") {
        // The ids are checked here but stored as text, like the command line leaves them, for
        // ReadIdentity to parse with the same rules.
        if (!PlainDecimal(value, UINT32_MAX, number))
            return wrong("a plain decimal number up to " + std::to_string(UINT32_MAX));
        (key == "client_id" ? file.clientId : file.subclientId) = value;
    } else if (key == "share") {
        // share may repeat, and its values keep their order in the file.
        file.shares.push_back(value);
    } else if (key == "auto_mount" || key == "skip_cleanup" || key == "list_changes") {
        bool flag = false;
        if (!YesNo(value, flag)) return wrong("yes or no");
        (key == "auto_mount"     ? file.autoMount
         : key == "skip_cleanup" ? file.skipCleanup
                                 : file.listChanges) = flag;
    } else if (key == "progress_every") {
        // progressEveryGiven tells a given 0 from an absent key, so ApplyJobFile overrides the
        // default only when the key was present.
        if (!PlainDecimal(value, UINT64_MAX, number)) return wrong("a plain decimal number");
        file.progressEveryGiven = true;
        file.progressEvery = number;
    } else if (key == "changes_format") {
        if (value != "nul" && value != "jsonl") return wrong("nul or jsonl");
        file.changesFormat = value;
    } else {
        // The paths: the unit runs the job from "/" and cron from a home
        // directory; a relative path would mean a different file for each.
        if (value[0] != '/') return wrong("an absolute path");
        (key == "results_dir"   ? file.resultsDir
         : key == "map_file"    ? file.mapFile
         : key == "changes_out" ? file.changesOut
                                : file.metricsFile) = value;
    }
    return true;
}

}  // namespace

bool ParseJobFile(const std::string& content, JobFile& file, std::string& problem) {
    // Resets the output so that nothing from an earlier call is left in it.
    file = JobFile();
    std::vector<std::string> known;
    for (const JobFileKey& key : JobFileKeys()) known.push_back(key.key);
    std::map<std::string, size_t> firstLine;

    const auto onSection = [](const std::string& name, size_t, std::string& reason) {
        reason = "[" + name + "]: a job file has no sections, only key = value lines";
        return false;
    };
    const auto onKey = [&](const std::string&, const std::string& key, const std::string& value,
                           size_t line, std::string& reason) {
        bool isKnown = false;
        // A linear scan of the short table of known keys.
        for (const std::string& name : known) isKnown = isKnown || name == key;
        if (!isKnown) {
            // When NearMiss finds a close known key, the reason suggests it; otherwise it points
            // to the manual page.
            const std::string meant = snaphost::NearMiss(key, known);
            reason = "key [" + key + "] is not known" +
                     (meant.empty() ? " (see JOB FILES in snapscan(1))"
                                    : "; did you mean [" + meant + "]?");
            return false;
        }
        // share is exempt from the duplicate check. Every other key records the line it was first
        // seen on, to name that line if it appears again.
        if (key != "share") {
            const auto [first, inserted] = firstLine.emplace(key, line);
            if (!inserted) {
                reason = "key [" + key + "] is given twice (first on line " +
                         std::to_string(first->second) + ")";
                return false;
            }
        }
        if (value.empty()) {
            reason = "key [" + key + "] has no value";
            return false;
        }
        return StoreJobFileValue(key, value, file, reason);
    };
    if (!snaphost::ScanIni(content, onSection, onKey, problem)) return false;

    // map_file is not required because it is defaulted below. share never enters firstLine, so it
    // passes only through file.shares.
    for (const char* required : {"client_id", "subclient_id", "share", "results_dir"}) {
        if (firstLine.count(required) == 0 &&
            !(std::string(required) == "share" && !file.shares.empty())) {
            problem = "no [" + std::string(required) + "] key; the job needs it";
            return false;
        }
    }
    // Mirrors the command line, where --changes-format needs --changes-out.
    if (!file.changesFormat.empty() && file.changesOut.empty()) {
        problem = "key [changes_format] is given without [changes_out]";
        return false;
    }
    // With results_dir = /var/backup and no map_file, the map file becomes /var/backup/snapmap.
    if (file.mapFile.empty()) file.mapFile = file.resultsDir + "/snapmap";
    return true;
}

bool JobFilePath(const std::string& name, const std::string& configDir, std::string& path,
                 std::string& problem) {
    // Any name with a '/' is used as a path as it stands, relative paths such as ./x.conf
    // included.
    if (name.find('/') != std::string::npos) {
        path = name;
        return true;
    }
    // A bare name may not start with '.' or '-', which refuses "..", hidden names and names that
    // look like options. For example, "nightly" becomes CONFIG/jobs/nightly.conf.
    const bool plain = !name.empty() && name[0] != '.' && name[0] != '-' &&
                       name.find_first_not_of(
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") ==
                           std::string::npos;
    if (!plain) {
        problem = "bad job name [" + name +
                  "]: a name is letters, digits, '_', '.' and '-' (a path has a '/')";
        return false;
    }
    path = configDir + "/jobs/" + name + ".conf";
    return true;
}

bool ReadJobFile(const std::string& path, JobFile& file, std::string& problem) {
    // O_NONBLOCK: a FIFO planted at the name must not hang the job; it is
    // refused below as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int reason = errno;
        problem = reason == ENOENT  ? "no job file " + path
                  : reason == ELOOP ? path + " is a symbolic link; refused (name the file itself)"
                                    : path + ": " + std::strerror(reason);
        return false;
    }
    struct stat info;
    std::string content;
    // Every check below uses the descriptor already opened, so they all apply to the file that
    // will be read.
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        problem = path + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = path + " is not a regular file; refused";
        ok = false;
    } else if (info.st_uid != ::geteuid()) {
        problem = path + " belongs to uid " + std::to_string(info.st_uid) +
                  ", not to the user running the job (uid " + std::to_string(::geteuid()) +
                  "); refused";
        ok = false;
    } else if ((info.st_mode & 022) != 0) {
        problem = path + " is writable by others (mode " + Octal(info.st_mode) +
                  "); refused: chmod go-w " + path;
        ok = false;
    } else if (info.st_size > kMaximumSize) {
        problem = path + " is larger than " + std::to_string(kMaximumSize) + " bytes; refused";
        ok = false;
    }
    while (ok) {
        char buffer[8192];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem = path + ": " + std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (content.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaximumSize)) {
            problem = path + " is larger than " + std::to_string(kMaximumSize) + " bytes; refused";
            ok = false;
        } else {
            content.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    if (!ok) return false;
    if (!ParseJobFile(content, file, problem)) {
        // The path is prefixed so that a parse problem names the file.
        problem = path + ": " + problem;
        return false;
    }
    return true;
}

void AddJobFileOption(CLI::App& job, std::string& jobFileName) {
    job.add_option("--job-file", jobFileName,
                   "the job's options from a job file: a path, or NAME for "
                   "$SNAPSCAN_CONFIG_DIR/jobs/NAME.conf (see JOB FILES in snapscan(1))");
    // Because a job file can supply these options, the parser stops requiring them; ApplyJobFile
    // checks them instead when no job file is given.
    for (const char* option : kRequiredOptions) job.get_option(option)->required(false);
}

int ApplyJobFile(const CLI::App& job, const std::string& jobFileName, std::string& clientText,
                 std::string& subclientText, JobRequest& request, std::string& changesFormat,
                 std::ostream& err) {
    // Without --job-file, the first required option missing is reported as a usage error.
    if (job.get_option("--job-file")->count() == 0) {
        for (const char* option : kRequiredOptions) {
            if (job.get_option(option)->count() != 0) continue;
            err << "snapscan: job: " << option << " is required (or give --job-file)\n";
            return kExitUsage;
        }
        return kExitOk;
    }
    // With --job-file, every option the file can give is refused on the command line, even when
    // this file lacks that key. For example, --progress-every 10 together with --job-file exits
    // with kExitUsage.
    for (const JobFileKey& key : JobFileKeys()) {
        if (job.get_option(key.option)->count() == 0) continue;
        err << "snapscan: job: " << key.option << " is given by the job file (key " << key.key
            << "): change it there, or run the job without --job-file\n";
        return kExitUsage;
    }
    std::string path;
    std::string problem;
    JobFile file;
    if (!JobFilePath(jobFileName, HostConfig::ConfigDir(), path, problem) ||
        !ReadJobFile(path, file, problem)) {
        err << "snapscan: job: " << problem << "\n";
        return kExitUsage;
    }
    // Values the file lacks overwrite the request with empty or false ones, which is consistent
    // because those options were refused on the command line above.
    clientText = file.clientId;
    subclientText = file.subclientId;
    request.shares = file.shares;
    request.resultsDir = file.resultsDir;
    request.mapFile = file.mapFile;
    request.autoMount = file.autoMount;
    request.skipCleanup = file.skipCleanup;
    request.listChanges = file.listChanges;
    // progress_every and changes_format override the defaults only when the file gave them.
    if (file.progressEveryGiven) request.progressEvery = file.progressEvery;
    request.changesOut = file.changesOut;
    if (!file.changesFormat.empty()) changesFormat = file.changesFormat;
    request.metricsFile = file.metricsFile;
    return kExitOk;
}

}  // namespace snapscan
