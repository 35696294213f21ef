// What an operator sees: the JSON stream's shape (every line a record with its
// time, the summary, the closing record), the first line of a failure for the
// usual mistakes, quiet output for cron, progress while the array is slow, dry
// runs that change nothing, and the status of a content.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/arraysim_process.h"
#include "tests/support/test_certificates.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using namespace snapscan_e2e;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Helpers for the operator tests: requests to the array simulator's control endpoints, splitting a
// run's standard output into JSON records, and taking the first line of a stream.
class OperatorTest : public E2eTest {
protected:
    // Builds the URL from the loopback address and the fixture's port and always sends the user
    // "backup" with "pw". The tests compare its result with HTTP status codes, and the response
    // body goes to answer only when a pointer is given.
    long Http(const char* method, const std::string& path, const std::string& body = "",
              std::string* answer = nullptr) {
        return ArraySimRequest(method, "http://127.0.0.1:" + port + path, body, "backup", "pw",
                               answer);
    }
    // Reads the simulator's request log and flattens each entry to "METHOD path". For example,
    // {"requests":[{"method":"GET","path":"/x"}]} gives "GET /x". A body that is not a JSON object
    // gives an empty list, after the EXPECT has already recorded any status other than 200.
    std::vector<std::string> Requests() {
        std::string answer;
        EXPECT_EQ(Http("GET", "/arraysim/requests", "", &answer), 200);
        std::vector<std::string> requests;
        // With exceptions turned off, a body that does not parse becomes a discarded value instead
        // of throwing, so the is_object check below also catches bad input.
        const json log = json::parse(answer, nullptr, false);
        if (!log.is_object()) return requests;
        // A missing "requests" key yields no entries. An entry without method or path still
        // counts, with empty text in that place.
        for (const auto& r : log.value("requests", json::array()))
            requests.push_back(r.value("method", "") + " " + r.value("path", ""));
        return requests;
    }
    // Expects exactly one JSON object per standard-output line. A line that fails to parse is
    // still pushed, as a discarded value, so the indexes and counts stay aligned with the output.
    // The failure it records is non-fatal.
    static std::vector<json> Lines(const Result& result) {
        std::vector<json> records;
        std::istringstream in(result.out);
        std::string line;
        while (std::getline(in, line)) {
            records.push_back(json::parse(line, nullptr, false));
            EXPECT_TRUE(records.back().is_object()) << "not a JSON record: " << line;
        }
        return records;
    }
    // When there is no newline, find returns npos and substr keeps the whole text. Empty text
    // gives an empty string.
    static std::string FirstLine(const std::string& text) {
        return text.substr(0, text.find('\n'));
    }
};

// "2026-12-10T14:30:00.123Z"
bool IsUtcTime(const std::string& text) {
    // Checks only the shape: each '9' in the pattern accepts any digit and every other character
    // must match exactly. So a month "99" passes, and any length other than 24 fails.
    const std::string shape = "9999-99-99T99:99:99.999Z";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // isdigit is given an unsigned char because passing it a negative char value is undefined.
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    }
    return true;
}

TEST_F(OperatorTest, EveryJsonLineIsARecordWithItsTimeAndTheSummaryComesLast) {
    // The third share, "nowhere", is not part of the base job and is later reported as not
    // processed because it is not mounted.
    const std::vector<std::string> shares = {Share("s1"), Share("s2"), Share("nowhere")};
    // The full base job covers s1 and s2 only. The edits below then give s1 a new file and a
    // rename, and give s2 a removal.
    ASSERT_EQ(Job(1, 1, {Share("s1"), Share("s2")}, "full").status, 0);
    WriteFile(fs::path(Share("s1")) / "d1" / "new", "new\n");
    fs::rename(fs::path(Share("s1")) / "top", fs::path(Share("s1")) / "top2");
    fs::remove(fs::path(Share("s2")) / "top");
    const Result job = Job(1, 1, shares, "incremental");
    EXPECT_EQ(job.status, 3) << job.err;
    const std::vector<json> records = Lines(job);
    // At least four records are needed so that the done and summary records checked below can be
    // told apart from the rest.
    ASSERT_GE(records.size(), 4u);
    for (const json& record : records) {
        ASSERT_TRUE(record.contains("event")) << record;
        EXPECT_TRUE(IsUtcTime(record.value("time", ""))) << record;
    }
    // The stream must end with the closing record, with the summary just before it. Both carry
    // exit 3, the status this run gives when one share is not processed.
    EXPECT_EQ(records.back()["event"], "done");
    EXPECT_EQ(records.back()["status"], 3);
    const json& summary = records[records.size() - 2];
    ASSERT_EQ(summary["event"], "summary") << summary;
    EXPECT_EQ(summary["status"], 3);
    // Only the presence of each phase key is checked, not its value.
    for (const char* phase : {"snapshot", "wait", "load", "delivery", "cleanup", "total"})
        EXPECT_TRUE(summary["seconds"].contains(phase)) << phase;
    // Records are keyed by share path, so a share reported twice would shrink the map and fail the
    // size check.
    std::map<std::string, json> byShare;
    for (const json& share : summary["shares"]) byShare[share["share"]] = share;
    ASSERT_EQ(byShare.size(), 3u) << summary;
    EXPECT_EQ(byShare[Share("nowhere")]["mode"], "notProcessed");
    EXPECT_THAT(byShare[Share("nowhere")]["reason"].get<std::string>(),
                HasSubstr("is not mounted"));
    const json& s1 = byShare[Share("s1")];
    EXPECT_EQ(s1["mode"], "incremental");
    EXPECT_EQ(s1["changed"], 3);  // the new file, d1 and the share's root, whose entries changed
    EXPECT_EQ(s1["renamed"], 1);  // top, paired with its old name
    EXPECT_EQ(s1["removed"], 0);
    // The array's entries: each change, and the old name of the rename.
    EXPECT_EQ(s1["entries"], 5);
    // s1 must have been read from a path under the share's .snapshot directory. Only the fixed
    // prefix of the snapshot name is compared.
    EXPECT_THAT(s1["readPath"].get<std::string>(), HasSubstr("/.snapshot/TZOP_1_1_2_"));
    EXPECT_EQ(byShare[Share("s2")]["removed"], 1);

    // The snapshots listing carries the creation time.
    const Result listed =
        Snapscan({"snapshots", "--json", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_FALSE(listed.Records("snapshot").empty());
    // Only the length of "created" is compared: 20 characters, the length of a whole-second UTC
    // time ending in Z. Its digits are not checked.
    for (const json& snapshot : listed.Records("snapshot"))
        EXPECT_EQ(snapshot["created"].get<std::string>().size(),
                  std::string("2026-12-10T14:30:00Z").size())
            << snapshot;
}

// The ten mistakes an operator makes in the first hour. For each, the first
// line on the screen says what happened and where the fix is, in at most 160
// characters, and is said once (not again on the standard output); the JSON
// stream carries the same line with a code in its "error" and "done" records.
enum class Mistake {
    // Each value has exactly one row in kMistakes and one case in OperatorMistakeTest::Arrange.
    kWrongPassword,
    kArrayDown,
    kTlsRefused,
    kMissingCredentials,
    kUnsafeCredentials,
    kSettingsTypo,
    kShareNotMounted,
    kDotDotShare,
    kNotRoot,
    kStateDiskFull,
    kLockHeld,
};

// One row of the mistake table. The row's name also names its results directory, and its exit code
// is expected from both the text run and the JSON run.
struct MistakeCase {
    const char* name;
    Mistake mistake;
    // 2 for the share with "..", 1 for every other row.
    int exitCode;
    const char* firstLine;  // {port} and {dir} stand for the row's array port and the test's dir
};

// The rows run in this order inside a single test. Each row's changes are undone before the next
// row is arranged, so rows must not depend on one another.
constexpr MistakeCase kMistakes[] = {
    {"wrong password", Mistake::kWrongPassword, 1,
     "snapscan: the array 127.0.0.1:{port} refused the user name or password (credentials.ini "
     "[client 1] user, password)"},
    {"array down", Mistake::kArrayDown, 1,
     "snapscan: the array 127.0.0.1:{port} cannot be reached: connection refused "
     "(credentials.ini [client 1] fileServer)"},
    {"TLS refused", Mistake::kTlsRefused, 1,
     "snapscan: the array 127.0.0.1:{port} was refused over TLS: the certificate is not trusted "
     "(credentials.ini [client 1] caFile, pinnedPublicKey)"},
    {"credentials missing", Mistake::kMissingCredentials, 1,
     "snapscan: credentials.ini: cannot be opened: No such file or directory"},
    {"credentials unsafe", Mistake::kUnsafeCredentials, 1,
     "snapscan: credentials.ini: has mode 0644 and can be reached by group or others (make it "
     "chmod 600); refused"},
    {"settings typo", Mistake::kSettingsTypo, 1,
     "snapscan: settings.ini: line 2: key [IsilonChangeListGenerationWaitTim] of "
     "[~FileSystemAgent] is not known; did you mean [IsilonChangeListGenerationWaitTime]?"},
    {"share not mounted", Mistake::kShareNotMounted, 1,
     "snapscan: the share is not mounted here (mount it, or fix --share; see {dir}/mounts): "
     "{dir}/ifs/nowhere"},
    {"share with ..", Mistake::kDotDotShare, 2,
     "snapscan: a share path has a \"..\" component; give the share's own path: "
     "{dir}/ifs/s1/../s2"},
    {"not root", Mistake::kNotRoot, 1,
     "snapscan: credentials.ini cannot be read by this user: run snapscan as root"},
    {"state disk full", Mistake::kStateDiskFull, 1,
     "snapscan: cannot write the job state: No space left on device (free space, or set "
     "SNAPSCAN_STATE_DIR): {dir}/full"},
    {"lock held", Mistake::kLockHeld, 1,
     "snapscan: another snapscan run of client 1 subclient 1 holds the lock; try again when it "
     "ends: {dir}/locks/client-1-subclient-1.lock"},
};

// A loopback port with nothing listening: bound, read and let go.
std::string DeadPort() {
    // The port is left zero by the value-initialised address, so bind lets the kernel pick a free
    // loopback port, and getsockname reads that choice back.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // listen is never called, and the socket is closed below, so a connection to this port is
    // refused as long as nothing else binds it.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);
    // sin_port is in network byte order, so ntohs is needed before printing it.
    return std::to_string(ntohs(address.sin_port));
}

// The program's path in the usual places, "" when it is not installed.
std::string Program(const std::string& name) {
    // Tries the directories in this order and returns the first file that access reports as
    // executable for the calling user.
    for (const char* directory : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = directory + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

// Replaces every occurrence of key. The search resumes after the inserted value, so a value that
// contains the key is not expanded again.
std::string Replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Counts overlapping matches, because the search restarts one character after each match begins;
// "aa" occurs 3 times in "aaaa". The mistake test uses it to demand that a message appear exactly
// once.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Arrange puts one mistake in place, and Undo restores the fixture before the next row. plainState
// and tlsArray outlive a row: the first so the log check and TearDown can reach it, the second so
// Undo can stop it.
class OperatorMistakeTest : public OperatorTest {
protected:
    // What one row needs besides the command: the program that runs the CLI,
    // the array port its line names, the shares, and how to put things back.
    struct Arranged {
        // A command prefix handed to Snapscan along with the arguments. It is empty when the CLI
        // runs directly.
        std::vector<std::string> wrapper;
        // The port the expected line names. It differs from the fixture's port only for the
        // dead-array and TLS rows.
        std::string port;
        std::vector<std::string> shares;
        // When set, the row is reported as skipped and only undone.
        std::string skip;  // why the row cannot run here
        // Undo runs these in reverse order of registration.
        std::vector<std::function<void()>> undo;
    };

    // Starts from the fixture's port and share s1, then applies one mistake. Some cases change a
    // fixture field only around WriteCredentials, so that only the written credentials file
    // carries the mistake.
    Arranged Arrange(Mistake mistake) {
        Arranged row;
        row.port = port;
        row.shares = {Share("s1")};
        const fs::path credentials = dir / "config" / "credentials.ini";
        // Saves the variable's previous value, or its absence, and registers its restoration. The
        // name pointer is captured as is, so it must outlive the row; string literals are used.
        const auto setEnv = [&row](const char* name, const char* value) {
            const char* old = std::getenv(name);
            const std::optional<std::string> saved =
                old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
            row.undo.push_back([name, saved] {
                if (saved)
                    ::setenv(name, saved->c_str(), 1);
                else
                    ::unsetenv(name);
            });
        };
        switch (mistake) {
            case Mistake::kWrongPassword:
                // The wrong password goes into the file only. The fixture's own password is
                // restored at once, so Undo's WriteCredentials writes the right one again.
                arrayPassword = "not the password";
                WriteCredentials(0600);
                arrayPassword = "pw";
                break;
            case Mistake::kArrayDown: {
                // The dead port is written into the credentials and also kept in row.port, so the
                // expected line names it. The live port is restored for later rows.
                const std::string live = port;
                port = row.port = DeadPort();
                WriteCredentials(0600);
                port = live;
                break;
            }
            case Mistake::kTlsRefused: {
                const auto certs = snapscan_test::MakeTestCertificates((dir / "tls").string());
                // If certificates cannot be made, the row is skipped and points to the generation
                // log instead of failing.
                if (!certs.ok) {
                    row.skip = "no test certificates: see " + certs.dir + "/make.log";
                    break;
                }
                std::string error;
                // A second simulator serves the same tree over TLS with the generated certificate
                // and key. Its port is the one the row's line names.
                if (!tlsArray.Start(SNAPSCAN_ARRAYSIM, (dir / "tls").string(),
                                    {"--root", ifs.string(), "--user", "backup", "--password", "pw",
                                     "--cert", certs.cert, "--key", certs.key},
                                    error)) {
                    ADD_FAILURE() << error;
                    break;
                }
                row.port = std::to_string(tlsArray.Port());
                // The array's certificate, but a CA that did not sign it.
                WriteFile(credentials,
                          "[client 1]\nfileServer = https://127.0.0.1:" + row.port +
                              "\nuser = backup\npassword = pw\ncaFile = " + certs.otherCa + "\n");
                ::chmod(credentials.c_str(), 0600);
                break;
            }
            case Mistake::kMissingCredentials:
                // The file is only moved aside, and the registered undo moves it back.
                fs::rename(credentials, dir / "config" / "credentials.ini.away");
                row.undo.push_back([this, credentials] {
                    fs::rename(dir / "config" / "credentials.ini.away", credentials);
                });
                break;
            case Mistake::kUnsafeCredentials:
                ::chmod(credentials.c_str(), 0644);
                break;
            case Mistake::kSettingsTypo: {
                const fs::path settings = dir / "config" / "settings.ini";
                const std::string good = ReadFile(settings);
                WriteFile(settings, "[~FileSystemAgent]\nIsilonChangeListGenerationWaitTim = 20\n");
                row.undo.push_back([settings, good] { WriteFile(settings, good); });
                break;
            }
            case Mistake::kShareNotMounted:
                row.shares = {Share("nowhere")};
                break;
            case Mistake::kDotDotShare:
                // The share is passed with its ".." component as written, not normalised.
                row.shares = {Share("s1") + "/../s2"};
                break;
            case Mistake::kNotRoot: {
                const std::string setpriv = Program("setpriv");
                // Switching to a plain user needs root and setpriv, so without both the row is
                // skipped.
                if (::geteuid() != 0 || setpriv.empty()) {
                    row.skip = "needs root and setpriv to run as a plain user";
                    break;
                }
                // A plain user with a state directory of its own, and the default
                // log directory, which it cannot write.
                char pattern[] = "/tmp/snapscan-plain-XXXXXX";
                // mkdtemp rewrites the XXXXXX in place, so pattern then holds the new directory's
                // path.
                if (::mkdtemp(pattern) == nullptr) {
                    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
                    break;
                }
                plainState = pattern;
                // Uses the same ids that the wrapper below switches to, so the plain user owns its
                // state directory.
                EXPECT_EQ(::chown(pattern, 65534, 65534), 0);
                setEnv("SNAPSCAN_STATE_DIR", pattern);
                setEnv("SNAPSCAN_LOG_DIR", nullptr);
                // Sets the real and effective user and group ids and drops supplementary groups
                // before running the CLI.
                row.wrapper = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
                break;
            }
            case Mistake::kStateDiskFull: {
                // A file system of its own, full, seen by this run alone.
                const fs::path full = dir / "full";
                fs::create_directories(full);
                const std::string unshare = Program("unshare");
                // In sh -c, "$0" is the first argument after the script, the full directory. "$@"
                // is the remaining command. Exit 97 reports a failed mount.
                const std::string mount = "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$0\"";
                // Conditions are evaluated in order, so the probe, a --version run under the same
                // namespace and mount, happens only when root and unshare are available. Any
                // non-zero status, such as 97, skips the row.
                if (::geteuid() != 0 || unshare.empty() ||
                    Snapscan({"--version"}, {unshare, "-m", "/bin/sh", "-c",
                                             mount + " || exit 97; exec \"$@\"", full.string()})
                            .status != 0) {
                    row.skip = "cannot mount a small file system in a mount namespace here";
                    break;
                }
                // The state directory is the mount point, so only inside the run's namespace does
                // it hold the small file system.
                setEnv("SNAPSCAN_STATE_DIR", full.c_str());
                // dd has no count, so it writes zeros until the 64k file system is full. Its error
                // output is discarded, and the ';' runs the CLI whatever dd returns.
                row.wrapper = {unshare,
                               "-m",
                               "/bin/sh",
                               "-c",
                               mount + " || exit 97; dd if=/dev/zero of=\"$0/fill\" bs=4k " +
                                   "2>/dev/null; exec \"$@\"",
                               full.string()};
                break;
            }
            case Mistake::kLockHeld: {
                fs::create_directories(dir / "locks");
                ::chmod((dir / "locks").c_str(), 0700);
                // O_CLOEXEC keeps the lock's descriptor out of the child runs. The exclusive,
                // non-blocking flock is then held by this test process until the registered undo
                // closes it.
                const int fd = ::open((dir / "locks" / "client-1-subclient-1.lock").c_str(),
                                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                row.undo.push_back([fd] { ::close(fd); });
                break;
            }
        }
        return row;
    }

    void Undo(Arranged& row) {
        // Undo actions run newest first. The TLS simulator is stopped and the credentials are
        // rewritten with 0600 after every row, which undoes the password, port, TLS and file-mode
        // rows.
        for (auto it = row.undo.rbegin(); it != row.undo.rend(); ++it) (*it)();
        tlsArray.Stop();
        WriteCredentials(0600);
    }

    void TearDown() override {
        // The plain user's state directory lies under /tmp, apart from the fixture's directory, so
        // it is removed here before the base teardown.
        if (!plainState.empty()) fs::remove_all(plainState);
        OperatorTest::TearDown();
    }

    ArraySimProcess tlsArray;
    std::string plainState;
};

TEST_F(OperatorMistakeTest, TheFirstLineOfEachMistakeSaysWhatAndWhereOnce) {
    for (const MistakeCase& c : kMistakes) {
        SCOPED_TRACE(c.name);
        Arranged row = Arrange(c.mistake);
        // A skipped row is still undone, because Arrange may have changed things before it decided
        // to skip.
        if (!row.skip.empty()) {
            std::cout << "[  SKIPPED ] row \"" << c.name << "\": " << row.skip << '\n';
            Undo(row);
            continue;
        }
        // The port is substituted first, then the directory. For example, "{dir}/ifs/nowhere"
        // becomes the test directory followed by "/ifs/nowhere".
        const std::string expected =
            Replaced(Replaced(c.firstLine, "{port}", row.port), "{dir}", dir.string());
        // Strips the 10-character "snapscan: " prefix. The rest is what the JSON "cause" must
        // equal, and it must appear exactly once in the text run.
        const std::string said = expected.substr(std::string("snapscan: ").size());
        // Each row gets its own results directory and map file, named after the row.
        std::vector<std::string> command = {"job",
                                            "--client-id",
                                            "1",
                                            "--subclient-id",
                                            "1",
                                            "--results-dir",
                                            (dir / "results" / c.name).string(),
                                            "--map-file",
                                            (dir / "results" / c.name / "map").string()};
        for (const std::string& share : row.shares)
            command.insert(command.end(), {"--share", share});

        const Result text = Snapscan(command, row.wrapper);
        EXPECT_EQ(text.status, c.exitCode) << text.out << text.err;
        EXPECT_EQ(FirstLine(text.err), expected) << text.err;
        EXPECT_LE(FirstLine(text.err).size(), 160u);
        // Once across both streams, so the first line of standard error is its only appearance.
        EXPECT_EQ(Occurrences(text.out + text.err, said), 1u) << text.out << text.err;
        // The trail, C++ signatures and build paths are for --verbose and the log.
        EXPECT_THAT(text.err, Not(HasSubstr(" | at ")));
        EXPECT_THAT(text.out + text.err, Not(HasSubstr("::")));
        EXPECT_THAT(text.out + text.err, Not(HasSubstr(SNAPSCAN_SOURCE_DIR)));
        // Standard output still ends the run with the outcome and its exit code.
        EXPECT_THAT(text.out, HasSubstr("failed (exit " + std::to_string(c.exitCode) + ")"));

        // --json goes right after "job", and the rest of the command is the same.
        command.insert(command.begin() + 1, "--json");
        const Result json = Snapscan(command, row.wrapper);
        EXPECT_EQ(json.status, c.exitCode);
        const std::vector<nlohmann::json> records = Lines(json);
        ASSERT_GE(records.size(), 2u) << json.out;
        const auto error = std::find_if(records.begin(), records.end(), [](const auto& record) {
            return record.value("event", "") == "error";
        });
        ASSERT_NE(error, records.end()) << json.out;
        EXPECT_EQ(error->value("cause", ""), said);
        EXPECT_TRUE(error->contains("code")) << *error;
        EXPECT_EQ(records.back().value("event", ""), "done");
        EXPECT_EQ(records.back().value("status", -1), c.exitCode);
        // The two defaults differ, so a record without "code" fails the comparison instead of
        // matching on defaults.
        EXPECT_EQ(records.back().value("code", 0u), error->value("code", 1u));

        if (c.mistake == Mistake::kNotRoot) {
            // The plain user's log lies below its own state directory, and
            // names the content from its first line on.
            const std::string log = ReadFile(fs::path(plainState) / "log" / "snapscan.log");
            // The log must name the client and subclient and say why the default log directory was
            // not used.
            EXPECT_THAT(log, HasSubstr("[client=1 subclient=1]")) << log;
            EXPECT_THAT(log, HasSubstr("/var/log/snapscan is not writable by this user"));
        }
        Undo(row);
    }

    // The details follow with --verbose: the plug-in's code and its trail.
    const Result verbose =
        Snapscan({"--verbose", "job", "--client-id", "1", "--subclient-id", "1", "--results-dir",
                  (dir / "results" / "v").string(), "--map-file",
                  (dir / "results" / "v" / "map").string(), "--share", Share("nowhere")});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_THAT(verbose.err, HasSubstr(" | at ")) << verbose.err;
    EXPECT_THAT(verbose.err, HasSubstr("  code 285212806\n"));
}

// What cron mails: -q prints nothing when nothing needs a look, and what does
// (a share read from the live file system, the outcome) when something does.
// Without it, per-share counts and no line per item unless asked.
TEST_F(OperatorTest, QuietAndDefaultTextOutput) {
    // A full base job, then one new file, so the quiet run below has a change to find.
    const std::vector<std::string> shares = {Share("s1")};
    ASSERT_EQ(Job(1, 1, shares, "full").status, 0);
    WriteFile(fs::path(Share("s1")) / "d1" / "new", "new\n");
    // Prepends the extra flags, appends the job arguments and drops --json from them, so the run
    // prints text.
    const auto text = [&](const std::string& tag, std::vector<std::string> extra) {
        std::vector<std::string> args = extra;
        const auto job = JobArgs(1, 1, shares, tag);
        args.insert(args.end(), job.begin(), job.end());
        args.erase(std::find(args.begin(), args.end(), "--json"));
        return Snapscan(args);
    };
    // A successful run with -q prints nothing on either stream.
    const Result quiet = text("quiet", {"-q"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    WriteFile(fs::path(Share("s1")) / "d1" / "newer", "newer\n");
    const Result normal = text("normal", {});
    ASSERT_EQ(normal.status, 0) << normal.err;
    // The default output gives per-share counts and the outcome line, but no line per changed
    // item.
    EXPECT_THAT(normal.out, HasSubstr(": 2 changed, 0 renamed, 0 removed"));
    EXPECT_THAT(normal.out, HasSubstr("succeeded (exit 0): 1 shares (1 incremental), 2 changes"));
    EXPECT_THAT(normal.out, Not(HasSubstr("  changed " + Share("s1") + "/d1/newer")));
    WriteFile(fs::path(Share("s1")) / "d1" / "newest", "newest\n");
    // --list-changes adds one line per changed item.
    const Result listed = Snapscan([&] {
        auto args = JobArgs(1, 1, shares, "listed", {"--list-changes"});
        args.erase(std::find(args.begin(), args.end(), "--json"));
        return args;
    }());
    EXPECT_THAT(listed.out, HasSubstr("  changed " + Share("s1") + "/d1/newest"));

    // An array whose snapshots cannot be read through .snapshot: the share is
    // read live, which needs a look.
    StopArray();
    // The simulator is restarted without .snapshot access, and the credentials are written again
    // for it.
    arrayArgs = {"--no-snapshot-dir"};
    StartArray();
    WriteCredentials(0600);
    const Result live = text("live", {"-q"});
    // Even with -q, this run exits 3 and prints the share that was read live, along with the
    // outcome.
    EXPECT_EQ(live.status, 3) << live.err;
    EXPECT_THAT(live.out, HasSubstr("share " + Share("s1") +
                                    ": read from the live file system, not a snapshot"));
    EXPECT_THAT(live.out, HasSubstr("completed, but not every share was read from a snapshot"));
}

// While the array builds the changelist, progress records say so.
TEST_F(OperatorTest, ProgressRecordsAppearWhileTheArrayIsSlow) {
    const std::vector<std::string> shares = {Share("s1")};
    ASSERT_EQ(Job(1, 1, shares, "full").status, 0);
    std::string answer;
    // A one-second changelist delay with a 0.2-second progress interval leaves several ticks
    // during the wait.
    ASSERT_EQ(
        Http("POST", "/arraysim/control", json({{"changelist_delay_ms", 1000}}).dump(), &answer),
        204);
    const Result job = Snapscan([&] {
        auto args = JobArgs(1, 1, shares, "slow");
        // The progress interval is placed ahead of the job arguments.
        args.insert(args.begin(), {"--progress-interval", "0.2"});
        return args;
    }());
    ASSERT_EQ(job.status, 0) << job.err;
    const auto progress = job.Records("progress");
    bool waiting = false;
    for (const json& record : progress)
        waiting = waiting || (record["phase"] == "changelist" && record.value("attempt", 0) >= 1);
    EXPECT_TRUE(waiting) << job.out;
    // The delay is cleared, so the run with --progress never is checked without waiting.
    ASSERT_EQ(Http("POST", "/arraysim/control", json({{"changelist_delay_ms", 0}}).dump(), &answer),
              204);
    const Result never = Snapscan([&] {
        auto args = JobArgs(1, 1, shares, "never");
        args.insert(args.begin(), {"--progress", "never", "--progress-interval", "0.2"});
        return args;
    }());
    EXPECT_TRUE(never.Records("progress").empty());
}

// Dry runs say what they would delete or enable, and the array sees only reads.
TEST_F(OperatorTest, DryRunsChangeNothingOnTheArray) {
    const std::vector<std::string> shares = {Share("s1"), Share("s2")};
    // --skip-cleanup keeps job 1's snapshots after job 2, which gives cleanup something it would
    // delete.
    ASSERT_EQ(Job(1, 1, shares, "one", {"--skip-cleanup"}).status, 0);
    ASSERT_EQ(Job(1, 1, shares, "two", {"--skip-cleanup"}).status, 0);
    // Clears the request log, so only the dry runs' requests are checked at the end.
    EXPECT_EQ(Http("DELETE", "/arraysim/requests"), 204);
    const Result cleanup =
        Snapscan({"cleanup", "--json", "--dry-run", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(cleanup.status, 0) << cleanup.err;
    std::set<int64_t> wouldGo;
    for (const json& record : cleanup.Records("wouldDelete"))
        wouldGo.insert(record["jobId"].get<int64_t>());
    // Both would-delete records belong to job 1, one per share.
    EXPECT_EQ(wouldGo, std::set<int64_t>{1});
    EXPECT_EQ(cleanup.Records("wouldDelete").size(), 2u);
    // Naming s2 on the array selects job 2's snapshot of that share.
    const Result failed = Snapscan({"delete-failed", "--json", "--dry-run", "--client-id", "1",
                                    "--subclient-id", "1", "127.0.0.1:/ifs/s2"});
    ASSERT_EQ(failed.status, 0) << failed.err;
    ASSERT_EQ(failed.Records("wouldDelete").size(), 1u);
    EXPECT_EQ(failed.Records("wouldDelete")[0]["path"], "/ifs/s2");
    EXPECT_EQ(failed.Records("wouldDelete")[0]["jobId"], 2);
    const Result verify = Snapscan({"verify", "--json", "--dry-run", "--client-id", "1"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // Session requests are allowed. Any other DELETE, PUT or POST under /platform means a dry run
    // changed something.
    for (const std::string& request : Requests()) {
        if (request.find(" /session/") != std::string::npos) continue;  // logging in and out
        // rfind(prefix, 0) returns 0 only when the request starts with prefix, so npos means it
        // does not.
        EXPECT_EQ(request.rfind("DELETE ", 0), std::string::npos) << request;
        EXPECT_EQ(request.rfind("PUT ", 0), std::string::npos) << request;
        EXPECT_EQ(request.rfind("POST /platform", 0), std::string::npos) << request;
    }
}

// snapscan status: the last job, the base, their times and outcome, and the
// content's snapshots, read-only.
TEST_F(OperatorTest, StatusShowsTheLastJobTheBaseAndTheSnapshots) {
    const std::vector<std::string> shares = {Share("s1")};
    // Subclient 1's second job exits 3 because of the unmounted share. Subclient 2 gets one
    // successful job.
    ASSERT_EQ(Job(1, 1, shares, "one").status, 0);
    ASSERT_EQ(Job(1, 1, {Share("s1"), Share("nowhere")}, "two").status, 3);
    ASSERT_EQ(Job(1, 2, shares, "other").status, 0);
    const Result status = Snapscan({"status", "--json", "--client-id", "1"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto records = status.Records("status");
    // Client 1 must give one status record per subclient, subclient 1 first.
    ASSERT_EQ(records.size(), 2u) << status.out;
    const json& first = records[0];
    EXPECT_EQ(first["subclientId"], 1);
    EXPECT_EQ(first["lastJobId"], 2);
    EXPECT_EQ(first["lastStatus"], 3);
    EXPECT_EQ(first["baseJobId"], 1);
    EXPECT_FALSE(first["lastStartedAt"].get<std::string>().empty());
    EXPECT_FALSE(first["baseDeliveredAt"].get<std::string>().empty());
    std::set<int64_t> jobs;
    for (const json& snapshot : first["snapshots"]) jobs.insert(snapshot["jobId"].get<int64_t>());
    EXPECT_EQ(jobs, (std::set<int64_t>{1, 2}));  // the base stays until a delivered job replaces it
    EXPECT_EQ(records[1]["subclientId"], 2);
    EXPECT_EQ(records[1]["lastStatus"], 0);
    // The text form for subclient 1 names the last job and the base with its delivery.
    const Result text = Snapscan({"status", "--client-id", "1", "--subclient-id", "1"});
    EXPECT_THAT(text.out, HasSubstr("last job 2"));
    EXPECT_THAT(text.out, HasSubstr("base job 1, delivered "));
}

}  // namespace
