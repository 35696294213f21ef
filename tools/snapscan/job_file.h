#pragma once

// Job files: one file per scheduled job, read by `snapscan job --job-file NAME`
// (and so by the systemd unit's wrapper and by cron). A job file holds the
// options of one `snapscan job`, one key per option, read by the same strict
// INI reader as settings.ini (platform/ini_file.h): comments after a blank,
// values in double quotes taken literally, CRLF and a byte order mark
// accepted, and every line read exactly or refused with its number. A job
// file has no [section]; `share` is the one key that may be given more than
// once. An unknown key is an error, with the key it looks like a misspelling
// of: a key silently ignored would be an option silently off.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace snapscan {

struct JobRequest;

// What a job file gives, as the command line would give it.
struct JobFile {
    std::string clientId;  // decimal text, read as --client-id is
    std::string subclientId;
    std::vector<std::string> shares;
    std::string resultsDir;
    std::string mapFile;  // default: <results_dir>/snapmap
    bool autoMount = false;
    bool skipCleanup = false;
    bool listChanges = false;
    bool progressEveryGiven = false;
    uint64_t progressEvery = 0;
    std::string changesOut;
    std::string changesFormat;  // "" when not given
    std::string metricsFile;
};

// One key of a job file and the `snapscan job` option it stands for.
struct JobFileKey {
    const char* key;
    const char* option;
};

// Every key, in the order the manual lists them.
const std::vector<JobFileKey>& JobFileKeys();

// Reads the text of a job file. False with a reason ("line N: ...", or the
// key missing) when a line cannot be read exactly, a key is unknown, given
// twice (but share), has no value or a value of the wrong kind, or a required
// key (client_id, subclient_id, share, results_dir) is missing.
bool ParseJobFile(const std::string& content, JobFile& file, std::string& problem);

// The file `name` stands for: a name with a "/" is a path; a bare name (letters,
// digits, "_", "." and "-", not beginning with "." or "-") is
// <configDir>/jobs/<name>.conf, as systemd's instance name of the job. False
// with a reason for any other name.
bool JobFilePath(const std::string& name, const std::string& configDir, std::string& path,
                 std::string& problem);

// Opens and reads the job file at `path`: a regular file, no symbolic link,
// owned by the user running the job and writable by nobody else (it decides
// what root reads and where it writes), at most 1 MiB. False with a reason
// that begins with the path.
bool ReadJobFile(const std::string& path, JobFile& file, std::string& problem);

// Adds --job-file to the `job` command and makes the options a job file gives
// optional on the command line.
void AddJobFileOption(CLI::App& job, std::string& jobFileName);

// After the command line is parsed: with --job-file, the job file's values go
// into the request (and the id texts and changes format the command line would
// have set); an option that the file has a key for, given beside it, is
// refused: the file is the one description of the job, and a job run by hand
// with an option the file does not say would not be the job the timer runs.
// The options of one run (--job-id, --prev-job-id, --restart) and the global
// ones (--json, -q, -v, ...) stay allowed. Without --job-file, the options the
// job needs must be given. kExitOk, or kExitUsage after printing why on `err`.
int ApplyJobFile(const CLI::App& job, const std::string& jobFileName, std::string& clientText,
                 std::string& subclientText, JobRequest& request, std::string& changesFormat,
                 std::ostream& err);

}  // namespace snapscan
