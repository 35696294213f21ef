#pragma once

// What an operator reads first when a command fails: one line that says what
// happened and where the fix is, short enough for a terminal and a cron mail;
// the curl text, the codes and the trail of the failure stay in the log and
// follow with --verbose.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/CRwError.h"

namespace snapscan {

// The longest operator's line we aim at; paths go last, where a long one
// does the least harm to the advice before it.
constexpr size_t kFirstLineBytes = 160;

// The code of the CLI's own failures in the "error" and "done" records: the
// general failure with a message, as the plug-in reports its own.
constexpr uint32_t kCliFailureCode = 1627;

// A failure as a reason string: the operator's line, a line feed, then the
// detail. Output::Error shows the line and keeps the detail for --verbose, the
// log and the JSON record; code that passes the string on need not know.
std::string WithDetail(const std::string& line, const std::string& detail);
// The line of such a string (all of it when it has no detail), and its detail
// (all of it when it has none).
std::string LineOf(const std::string& failure);
std::string DetailOf(const std::string& failure);
// The failure with `context` (what the command was doing) put before its
// detail; its line stays what the operator reads first.
std::string InContext(const std::string& failure, const std::string& context);

// The line for an array that could not be used, from the array client's last
// error: `code` one of ManageIsilonError's texts or the array's, `message` its
// message, `fileServer` as the credentials give it, `entry` the credentials
// section ("client 1"). Says whether the array was not reached, refused the
// login or its certificate was refused, and which credentials key to fix; ""
// for any other failure, which the phase that met it tells better.
std::string ArrayFailureLine(const std::string& fileServer, const std::string& entry,
                             const std::string& code, const std::string& message);

// The line for a configuration problem of settings.ini or credentials.ini as
// the host library words it (with the file's full path): the file named by
// its name, the path in the detail.
std::string ConfigurationFailure(const std::string& problem);

// Why a share given on the command line is refused before anything runs, or
// "" for a share that may be used: a line feed would forge lines of the map
// file and the change lists, and a "." or ".." component names another
// directory than the share its text seems to be below.
std::string ShareRefusal(const std::string& share);

// The line for a failed plug-in call, from what it returned and the error
// lines logged meanwhile: for a connection it could not open, what refused it
// (the array client's failure); for no share processed, the first reason it
// returned, else the share it could not find mounted. Empty when nothing
// better than the plug-in's own message is known.
std::string PluginFailureLine(const CRwError& result, const std::vector<std::string>& logged);

// The client and subclient of this run: log lines written before a job has its
// id carry them, and PluginFailureLine names the client's credentials entry.
void SetRunIdentity(uint32_t clientId, std::optional<uint32_t> subclientId);

// Where this run logs. With SNAPSCAN_LOG_DIR unset and the default log
// directory not writable (a run as a plain user), the log goes to "log" below
// `stateDirectory`; the log's first line there says so, and the screen stays
// quiet. `verbose` raises the log detail of this run to 3.
void SetUpRunLog(const std::string& stateDirectory, bool verbose);

}  // namespace snapscan
