// Security of whole jobs: the snapscan CLI with the real plug-in, host services
// and array client against arraysim, run as separate processes. TLS trust (CA
// file, pinned key, explicit insecure mode, the system store by default), no
// password or session token in any text the jobs leave behind, owner-only
// credentials and databases, no stray files, and names with awkward bytes
// carried exactly through URLs, JSON and back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/arraysim_process.h"
#include "tests/support/test_certificates.h"

namespace {

using namespace snapscan_e2e;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive secrets. Each begins with a plain core, so that a leak shows up
// whatever escaping (JSON, log sanitising) the leaking text went through.
const std::string kPasswordCore = "Pw7qXz-Secret";
// The password adds to the core characters that need escaping in JSON, in URLs or in log text. The
// checks also search for the bare core, so a leak is caught in any escaped form.
const std::string kPassword = kPasswordCore + "\"\\%&\xc3\xa9 end";
const std::string kWrongCore = "Wr0ngPw-9Kd";
// A second password that the array refuses, for the wrong-password steps; its core is searched for
// in the same way.
const std::string kWrongPassword = kWrongCore + "#%\xc3\xa9";
// A value in the pinned-key format that the rows expect not to match the server's key.
const char kWrongPin[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Base64 with "=" padding, used to build the Authorization value of HTTP Basic (the base64 of
// "user:password") so the test can search for it. Each whole three-byte group gives four digits; a
// tail of one byte gives two digits and "==", a tail of two bytes three digits and "=". For
// example, "ab" is 0x616200, whose digits 24, 22 and 8 give "YWI=".
std::string Base64(const std::string& text) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 |
                           (unsigned char)text[i + 2];
        for (int shift : {18, 12, 6, 0}) out += kDigits[(v >> shift) & 63];
    }
    // At most two bytes are left after the loop; a tail of zero bytes adds nothing.
    if (i + 1 == text.size()) {
        const unsigned v = (unsigned char)text[i] << 16;
        out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += std::string{kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63],
                           '='};
    }
    return out;
}

// Counts overlapping occurrences too, because each search restarts one character after the
// previous match.
size_t Count(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// A TCP relay between the CLI and arraysim (plain HTTP) that keeps every byte
// the array sent: the only way to learn the session and CSRF tokens the CLI was
// handed, which it must never write anywhere.
class RecordingProxy {
public:
    // Stop runs here, so the threads are joined before the sockets and members they use go away.
    ~RecordingProxy() { Stop(); }

    // Listens on a loopback port chosen by the system, since the zeroed address asks for port 0,
    // and reads that port back with getsockname. Returns false if any socket step fails, before
    // any thread is started. Port() means something only after this returns true.
    bool Start(int upstreamPort) {
        m_upstream = upstreamPort;
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, (sockaddr*)&address, sizeof address) != 0 ||
            ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, (sockaddr*)&address, &size) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { Accept(); });
        return true;
    }

    // The order matters. The acceptor is joined first, so m_pumps can no longer grow; then every
    // pump, each of which sees m_stop within one 20 ms poll; then the listening socket is closed.
    void Stop() {
        m_stop = true;
        if (m_acceptor.joinable()) m_acceptor.join();
        for (auto& pump : m_pumps) pump.join();
        m_pumps.clear();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
    }

    int Port() const { return m_port; }

    // Every value the array handed out in a Set-Cookie of `name`.
    std::set<std::string> Cookies(const std::string& name) {
        // Scans every byte the array sent, so a value is found whichever response carried it. A
        // value ends at ";", CR or LF, and empty values are skipped. Taken under the mutex because
        // pumps may still be appending.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::set<std::string> values;
        const std::string key = name + "=";
        for (size_t at = m_fromArray.find(key); at != std::string::npos;
             at = m_fromArray.find(key, at + 1)) {
            const size_t begin = at + key.size();
            const std::string value =
                m_fromArray.substr(begin, m_fromArray.find_first_of(";\r\n", begin) - begin);
            if (!value.empty()) values.insert(value);
        }
        return values;
    }

private:
    // The 20 ms poll timeout lets the loop see m_stop. Each accepted client gets a new connection
    // to the upstream port and its own pump thread; if upstream cannot be reached, the client
    // socket is closed and the loop goes on.
    void Accept() {
        while (!m_stop) {
            pollfd ready{m_listen, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int array = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(m_upstream));
            if (array < 0 || ::connect(array, (sockaddr*)&address, sizeof address) != 0) {
                if (array >= 0) ::close(array);
                ::close(client);
                continue;
            }
            m_pumps.emplace_back([this, client, array] { Pump(client, array); });
        }
    }

    // Relays in both directions until either side closes or fails, or the proxy stops. send is
    // repeated until the whole read is forwarded, and MSG_NOSIGNAL makes a closed peer an error
    // return instead of a SIGPIPE.
    void Pump(int client, int array) {
        pollfd fds[2] = {{client, POLLIN, 0}, {array, POLLIN, 0}};
        char buffer[16384];
        bool open = true;
        while (open && !m_stop) {
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    open = false;
                    break;
                }
                // Only bytes read from the array side (index 1) are kept, under the mutex because
                // Cookies may read at the same time.
                if (i == 1) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_fromArray.append(buffer, static_cast<size_t>(got));
                }
                for (ssize_t sent = 0; open && sent < got;) {
                    const ssize_t n =
                        ::send(fds[1 - i].fd, buffer + sent, got - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        open = false;
                    else
                        sent += n;
                }
            }
        }
        ::close(client);
        ::close(array);
    }

    // The array's port, stored by Start before the acceptor thread reads it.
    int m_upstream = 0;
    int m_listen = -1;
    int m_port = 0;
    // Written by Stop and polled by the acceptor and by every pump.
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_pumps;
    std::mutex m_mutex;
    // Everything received from the array, guarded by m_mutex.
    std::string m_fromArray;
};

// Certificates made once for the suite: our CA, a server certificate it signed,
// an unrelated CA, and the server key's pin.
struct Certificates {
    fs::path dir;
    std::string pin;
    // False when the certificates could not be made; the TLS test asserts it and prints make.log.
    bool ok = false;
};

// The end-to-end fixture with arraysim restarted under a distinctive password,
// over HTTPS when asked, and the most detailed log level.
class SecurityTest : public E2eTest {
protected:
    // The certificates are made once per suite, in a fresh mkdtemp directory that
    // TearDownTestSuite removes.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/snapscan-security-certs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const snapscan_test::TestCertificates made = snapscan_test::MakeTestCertificates(pattern);
        s_certs.dir = made.dir;
        s_certs.ok = made.ok;
        s_certs.pin = made.pin;
    }

    static void TearDownTestSuite() { fs::remove_all(s_certs.dir); }

    // Every test starts from the base settings and an arraysim on plain HTTP under kPassword, with
    // credentials already pointing at it.
    void SetUp() override {
        E2eTest::SetUp();
        if (HasFatalFailure()) return;
        WriteSettings("");
        ASSERT_NO_FATAL_FAILURE(RestartArray(false));
    }

    // Always writes the base lines first and appends extra to the same section, so each call
    // replaces any earlier extra instead of adding to it.
    void WriteSettings(const std::string& extra) {
        WriteFile(
            dir / "config" / "settings.ini",
            "[~FileSystemAgent]\nIsilonChangeListGenerationWaitTime = 20\nnLogLevel = 3\n" + extra);
    }

    // Stops any running array and starts a new one under kPassword, with the suite's server
    // certificate and key when tls is set. It records the new port and rewrites the credentials to
    // point at it; ArrayServer, Http and WriteCreds all use that port afterwards.
    void RestartArray(bool tls) {
        StopArray();
        m_tls = tls;
        std::vector<std::string> args = {"--root", ifs.string(), "--user",
                                         "backup", "--password", kPassword};
        if (tls) {
            ASSERT_TRUE(s_certs.ok) << ReadFile(s_certs.dir / "make.log");
            args.insert(args.end(), {"--cert", (s_certs.dir / "server.pem").string(), "--key",
                                     (s_certs.dir / "server.key").string()});
        }
        std::string error;
        ASSERT_TRUE(array.Start(SNAPSCAN_ARRAYSIM, dir.string(), args, error)) << error;
        port = std::to_string(array.Port());
        WriteCreds(ArrayServer());
    }

    // The file server entry naming arraysim directly.
    std::string ArrayServer() const { return (m_tls ? "127.0.0.1:" : "http://127.0.0.1:") + port; }

    // Writes identical entries for clients 1 and 2, each followed by extra, so an option applies
    // to both clients. The file gets the given mode after writing; the default 0600 is owner-only.
    void WriteCreds(const std::string& fileServer, const std::string& extra = "",
                    mode_t mode = 0600, const std::string& password = kPassword) {
        std::string text;
        for (int client : {1, 2})
            text += "[client " + std::to_string(client) + "]\nfileServer = " + fileServer +
                    "\nuser = backup\npassword = " + password + "\n" + extra;
        // Removed first, because a previous row may have left it at mode 0400, which would stop an
        // ordinary user from opening it for writing.
        const fs::path path = dir / "config" / "credentials.ini";
        fs::remove(path);
        WriteFile(path, text);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // One request to arraysim: a control endpoint, or the API with Basic auth.
    long Http(const char* method, const std::string& path, const std::string& body = "",
              std::string* answer = nullptr) {
        // Picks the scheme from the array's mode. The control endpoints and the API share one port
        // and the same Basic credentials.
        return ArraySimRequest(method,
                               (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + port + path,
                               body, "backup", kPassword, answer);
    }

    // A fault rule must be accepted with 201, and a control change below with 204, or the test
    // stops there.
    void AddFault(const json& rule) {
        std::string answer;
        ASSERT_EQ(Http("POST", "/arraysim/faults", rule.dump(), &answer), 201) << answer;
    }
    void Control(const json& control) {
        std::string answer;
        ASSERT_EQ(Http("POST", "/arraysim/control", control.dump(), &answer), 204) << answer;
    }
    // The API requests arraysim answered, as "METHOD path status".
    std::vector<std::string> Requests() {
        std::string answer;
        EXPECT_EQ(Http("GET", "/arraysim/requests", "", &answer), 200);
        std::vector<std::string> lines;
        // Parsed with exceptions off, so an answer that is not a JSON object gives an empty list
        // instead of throwing.
        const json log = json::parse(answer, nullptr, false);
        if (!log.is_object()) return lines;
        for (const auto& r : log.value("requests", json::array()))
            lines.push_back(r.value("method", "") + " " + r.value("path", "") + " " +
                            std::to_string(r.value("status", 0)));
        return lines;
    }
    void ClearRequests() { EXPECT_EQ(Http("DELETE", "/arraysim/requests"), 204); }

    std::string Log() { return ReadFile(dir / "log" / "snapscan.log"); }

    // Text of every regular file below `root`.
    static std::vector<std::pair<std::string, std::string>> FilesBelow(const fs::path& root) {
        std::vector<std::pair<std::string, std::string>> files;
        // The error_code overloads stop quietly at the first error, so a directory that does not
        // exist gives an empty list.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
             it.increment(ec))
            if (it->is_regular_file())
                files.emplace_back(it->path().string(), ReadFile(it->path()));
        return files;
    }

    // No secret in any output text, nor in any file the jobs wrote: the log,
    // the events, the map files and the job state.
    void ExpectNoSecret(const std::vector<std::string>& secrets, const std::vector<Result>& runs) {
        std::vector<std::pair<std::string, std::string>> texts;
        for (size_t i = 0; i < runs.size(); ++i) {
            texts.emplace_back("stdout of run " + std::to_string(i), runs[i].out);
            texts.emplace_back("stderr of run " + std::to_string(i), runs[i].err);
        }
        for (const char* sub : {"log", "results", "state"})
            for (auto& file : FilesBelow(dir / sub)) texts.push_back(std::move(file));
        // The log must exist and hold text, so the search does not pass vacuously.
        ASSERT_FALSE(Log().empty());
        // Each text is searched for each secret as an exact byte string; the failure names the
        // secret and where it was found.
        for (const auto& [where, text] : texts)
            for (const auto& secret : secrets)
                EXPECT_EQ(text.find(secret), std::string::npos)
                    << "[" << secret << "] in " << where;
    }

    // Shared by every test in the suite and filled in by SetUpTestSuite.
    static Certificates s_certs;
    // Chooses https or http for ArrayServer and Http; only RestartArray sets it.
    bool m_tls = false;
};

Certificates SecurityTest::s_certs;

// -- TLS ---------------------------------------------------------------------

struct TlsCase {
    const char* name;
    std::string options;  // lines of the credentials entry
    bool connects;
    const char* why;  // what a refusal says about the certificate
};

// Restarts arraysim over HTTPS, then runs one job per row, each with a new job id, a fresh log and
// a cleared request record. It checks the outcome and the messages, checks that a refused
// handshake let no request through, and counts how often the unverified-connection warning
// appears.
TEST_F(SecurityTest, TlsTrustIsVerifiedAndInsecureModeIsExplicitAndLogged) {
    ASSERT_NO_FATAL_FAILURE(RestartArray(true));
    const std::string ca = "caFile = " + (s_certs.dir / "ca.pem").string() + "\n";
    const std::string otherCa = "caFile = " + (s_certs.dir / "other-ca.pem").string() + "\n";
    const std::string pin = "pinnedPublicKey = " + s_certs.pin + "\n";
    const std::string wrongPin = std::string("pinnedPublicKey = ") + kWrongPin + "\n";
    // With no caFile the system trust store is used, and it does not hold the suite's CA, so the
    // job must fail. insecure = 1 skips the CA check, but a pinned key is still enforced. A value
    // other than 0 or 1 is a configuration error found before any connection.
    const std::vector<TlsCase> cases = {
        {"our CA", ca, true, ""},
        {"no caFile: the system store, which does not know our CA", "", false,
         "certificate problem"},
        {"a CA that did not sign the array's certificate", otherCa, false, "certificate problem"},
        {"the pinned key alone", pin, true, ""},
        {"the pinned key and our CA", ca + pin, true, ""},
        {"a wrong pinned key alone", wrongPin, false, "pinned public key"},
        {"a wrong pinned key with our CA", ca + wrongPin, false, "pinned public key"},
        {"insecure = 1", "insecure = 1\n", true, ""},
        {"insecure = 1 still checks a pinned key", "insecure = 1\n" + wrongPin, false,
         "pinned public key"},
        {"insecure = true is refused before connecting", "insecure = true\n", false,
         "must be 0 or 1"},
        {"insecure = 0", "insecure = 0\n", false, "certificate problem"},
    };
    // The warning line that every connection made without verification must log.
    const std::string offLine =
        "TLS certificate verification is off for file server [" + ArrayServer() + "]";
    std::vector<Result> runs;
    int jobId = 0;
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteCreds(ArrayServer(), c.options);
        // The log is removed for each row, so the warning count and the substring checks see only
        // this row's lines.
        fs::remove(dir / "log" / "snapscan.log");
        ClearRequests();
        const Result job = Job(1, 1, {Share("s1")}, "tls", {"--job-id", std::to_string(++jobId)});
        runs.push_back(job);
        const std::string log = Log();
        const std::vector<std::string> requests = Requests();
        // Counts successful logins in arraysim's record. A job that connects logs in at least
        // twice, as the comment below says.
        const size_t logins = std::count_if(
            requests.begin(), requests.end(),
            [](const std::string& r) { return r.rfind("POST /session/1/session 201", 0) == 0; });
        // The expected warning count below depends on this flag together with whether the row
        // connects.
        const bool insecure = c.options.find("insecure = 1") != std::string::npos;
        if (c.connects) {
            EXPECT_EQ(job.status, 0) << job.err;
            EXPECT_EQ(job.err, "");
            EXPECT_THAT(log, Not(HasSubstr("Array request failed")));
            EXPECT_GE(logins, 2u);  // the job's client and the cleanup's
        } else if (c.why == std::string("must be 0 or 1")) {
            // A value the key does not take stops the job before it connects.
            EXPECT_EQ(job.status, 1);
            EXPECT_THAT(job.err, HasSubstr("snapscan: credentials.ini: "));
            EXPECT_THAT(job.err, HasSubstr("key [insecure] of [client 1] must be 0 or 1"));
            EXPECT_EQ(requests, std::vector<std::string>());
            // Skips the warning count, since no connection was attempted and so none was logged.
            continue;
        } else {
            EXPECT_EQ(job.status, 1);
            // Refused at the first connection: the listing of the content's
            // snapshots that checks the job id. The screen says what refused
            // what; curl's words are in the log and the record.
            EXPECT_THAT(job.err, HasSubstr("snapscan: the array 127.0.0.1:"));
            EXPECT_THAT(job.err, HasSubstr(" was refused over TLS"));
            EXPECT_THAT(log, HasSubstr("code [TLS_FAILED]"));
            EXPECT_THAT(log, HasSubstr(c.why));
            // Exactly one error record, and it carries the failure, its code and the TLS library's
            // reason.
            const auto errors = job.Records("error");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors[0]["message"].get<std::string>(), HasSubstr("TLS failed"));
            EXPECT_THAT(errors[0]["message"].get<std::string>(), HasSubstr("TLS_FAILED"));
            EXPECT_THAT(errors[0]["message"].get<std::string>(), HasSubstr(c.why));
            // Refused during the handshake: no request, so no password, reached the array.
            EXPECT_EQ(requests, std::vector<std::string>());
        }
        // Every connection made without verification says so; a refused job made one.
        EXPECT_EQ(Count(log, offLine), insecure ? (c.connects ? logins : 1u) : 0u) << log;
    }
    // Only the password core and the Basic value are searched for here; session tokens are
    // collected and checked by the proxy test.
    ExpectNoSecret({kPasswordCore, Base64("backup:" + kPassword)}, runs);
}

// -- Secrets -----------------------------------------------------------------

struct SecretStep {
    const char* name;
    // Runs before the command, to edit files, add faults or rewrite the credentials.
    std::function<void()> before;
    // Called only after before(), so the arguments are built from whatever state it left.
    std::function<std::vector<std::string>()> args;
    int status;
    const char* err;  // in stderr when the step fails
};

// All traffic goes through RecordingProxy, so the test learns every session and CSRF token the
// array issued. Once every step has run, those tokens join the passwords as secrets that must
// appear in no output and no file.
TEST_F(SecurityTest, NoPasswordOrSessionTokenInAnyLogEventErrorOutputOrFile) {
    RecordingProxy proxy;
    // The proxy forwards to the array started in SetUp; the credentials then name the proxy, not
    // the array.
    ASSERT_TRUE(proxy.Start(std::stoi(port)));
    const std::string viaProxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
    WriteCreds(viaProxy);
    int changes = 0;
    // Each call writes a new file in share s1, so the next incremental job has a change to report.
    auto change = [&] { WriteFile(ifs / "s1" / ("change" + std::to_string(++changes)), "x\n"); };
    // Returns a maker of arguments, not the arguments, so the list is built when the step runs;
    // json=false removes "--json" to cover the text output.
    auto job = [&](const std::string& tag, bool json = true) {
        return [=] {
            std::vector<std::string> args = JobArgs(1, 1, {Share("s1"), Share("s2")}, tag);
            if (!json) args.erase(std::find(args.begin(), args.end(), "--json"));
            return args;
        };
    };
    // The steps run in order and share state. The 401 storm's fault stays until the verify step
    // clears the faults. The wrong-password credentials stay until the HTTP Basic step rewrites
    // them. The last step stops the array, so its job cannot connect at all.
    const std::vector<SecretStep> steps = {
        {"full job", [] {}, job("full"), 0, ""},
        {"incremental job, text output", change, job("text", false), 0, ""},
        {"the array replaces the session mid-job",
         [&] {
             change();
             // rotate_session on the first snapshot listing makes the array replace the session in
             // the middle of the job, and the job must still succeed.
             AddFault({{"method", "GET"},
                       {"path", "/platform/1/snapshot/snapshots"},
                       {"action", "rotate_session"},
                       {"count", 1}});
         },
         job("rotated"), 0, ""},
        {"the changelist job fails",
         [&] {
             change();
             Control({{"fail_next_jobs", 1}});
         },
         job("changelist-failed"), 1, "CompareSnapshots of "},
        {"a storm of 401s",
         [&] {
             EXPECT_EQ(Http("DELETE", "/arraysim/faults"), 204);
             // The rule matches every /platform path with a count of -1, and the storm depends on
             // it firing until the verify step deletes the faults, so the job ends with HTTP 401.
             AddFault({{"path", "/platform"}, {"action", "expire_sessions"}, {"count", -1}});
         },
         job("401"), 1, "HTTP 401"},
        {"verify", [&] { EXPECT_EQ(Http("DELETE", "/arraysim/faults"), 204); },
         [] {
             return std::vector<std::string>{"verify", "--json", "--client-id", "1"};
         },
         0, ""},
        {"snapshots", [] {},
         [] {
             return std::vector<std::string>{"snapshots", "--json", "--client-id", "1",
                                             "--all-subclients"};
         },
         0, ""},
        {"cleanup", [] {},
         [] {
             return std::vector<std::string>{"cleanup", "--json",         "--client-id",
                                             "1",       "--subclient-id", "1"};
         },
         0, ""},
        {"wrong password", [&] { WriteCreds(viaProxy, "", 0600, kWrongPassword); }, job("wrong"), 1,
         "refused the user name or password"},
        {"HTTP Basic",
         [&] {
             change();
             WriteCreds(viaProxy, "auth = basic\n");
         },
         job("basic"), 0, ""},
        {"wrong password over HTTP Basic",
         [&] { WriteCreds(viaProxy, "auth = basic\n", 0600, kWrongPassword); }, job("basic-wrong"),
         1, "refused the user name or password"},
        {"array down",
         [&] {
             StopArray();
             // The credentials point back at the array's own address, where nothing listens now,
             // so the job itself meets a refused connection.
             WriteCreds(ArrayServer());
         },
         job("down"), 1, "cannot be reached: connection refused"},
    };
    std::vector<Result> runs;
    for (const SecretStep& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        runs.push_back(Snapscan(step.args()));
        const Result& run = runs.back();
        EXPECT_EQ(run.status, step.status) << run.err;
        if (step.status != 0) {
            EXPECT_THAT(run.err, HasSubstr(step.err));
        }
    }
    // Stopped before the cookies are read, so no pump is still appending.
    proxy.Stop();

    // Every value the array set for these two cookie names, gathered from all the steps.
    const std::set<std::string> sessions = proxy.Cookies("isisessid");
    const std::set<std::string> csrf = proxy.Cookies("isicsrf");
    // One session per connection: several per job, one more for the replaced
    // session, one per login of the 401 storm.
    EXPECT_GE(sessions.size(), 12u);
    EXPECT_GE(csrf.size(), 10u);
    std::vector<std::string> secrets = {kPassword,
                                        kPasswordCore,
                                        kWrongPassword,
                                        kWrongCore,
                                        Base64("backup:" + kPassword),
                                        Base64("backup:" + kWrongPassword)};
    // Every token the array issued becomes a secret to search for.
    secrets.insert(secrets.end(), sessions.begin(), sessions.end());
    secrets.insert(secrets.end(), csrf.begin(), csrf.end());
    // The log holds the most detailed lines, so the check covers them all.
    EXPECT_THAT(Log(), HasSubstr("POST /session/1/session -> HTTP 201"));
    EXPECT_THAT(Log(), HasSubstr("GET /platform/1/snapshot/snapshots -> HTTP 200"));
    ExpectNoSecret(secrets, runs);
}

// Percent-encodes every byte except ASCII letters, digits and "-._~", with upper-case hex, so a
// space becomes %20 and each byte of a multi-byte character is encoded on its own.
std::string UrlEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// An array that quotes what it was sent in its error: the login body (the
// password JSON-escaped), or the password URL-encoded or as Basic's Base64.
// No form of it reaches stderr, the log or any file.
TEST_F(SecurityTest, PasswordQuotedBackInAnyFormIsScrubbed) {
    // A harder password than kPassword: beyond the core, it holds more characters that JSON
    // escaping and URL encoding each treat differently.
    const std::string password = kPasswordCore + "\"\\\x01/ \xc3\xa9 ctl";
    // The array is restarted by hand because RestartArray always uses kPassword; the credentials
    // are then rewritten with this password.
    StopArray();
    std::string error;
    ASSERT_TRUE(array.Start(SNAPSCAN_ARRAYSIM, dir.string(),
                            {"--root", ifs.string(), "--user", "backup", "--password", password},
                            error))
        << error;
    port = std::to_string(array.Port());
    WriteCreds(ArrayServer(), "", 0600, password);
    struct Step {
        const char* name;
        json rule;
    };
    // Every fault targets only the next login (count 1), and update merges the step's keys into
    // it, with the step's keys winning.
    const json login = {{"method", "POST"}, {"path", "/session/1/session"}, {"count", 1}};
    const auto rule = [&](json extra) {
        json made = login;
        made.update(extra);
        return made;
    };
    const std::vector<Step> steps = {
        {"the login body quoted in a 400", rule({{"action", "error"},
                                                 {"status", 400},
                                                 {"message", "cannot read "},
                                                 {"echo_request", true}})},
        {"the login body quoted in a 401", rule({{"action", "error"},
                                                 {"status", 401},
                                                 {"message", "refused "},
                                                 {"echo_request", true}})},
        {"URL-encoded and Base64", rule({{"action", "error"},
                                         {"status", 400},
                                         {"message", "got " + UrlEncoded(password) + " as " +
                                                         Base64("backup:" + password)}})},
    };
    std::vector<Result> runs;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Faults are cleared first, so only this step's rule can fire.
        EXPECT_EQ(Http("DELETE", "/arraysim/faults"), 204);
        AddFault(step.rule);
        runs.push_back(Snapscan(JobArgs(1, 1, {Share("s1")}, "quoted")));
        EXPECT_EQ(runs.back().status, 1) << runs.back().err;
        // The error may reach stderr or stdout; "HTTP 40" matches both 400 and 401.
        EXPECT_THAT(runs.back().err + runs.back().out,
                    HasSubstr("/session/1/session answered HTTP 40"));
        std::string answer;
        EXPECT_EQ(Http("GET", "/arraysim/faults", "", &answer), 200);
        EXPECT_THAT(answer, HasSubstr("\"fired\":1"));
    }
    ExpectNoSecret({kPasswordCore, Base64("backup:" + password)}, runs);
}

// Plain HTTP carries the password in clear: to a host that is not this machine
// it is refused, by the job and by `check`, before any connection. Run without
// a network (its own namespace), so that no packet could leave even if it tried.
TEST_F(SecurityTest, PlainHttpToAnotherHostIsRefusedBeforeConnecting) {
    // Looks for an unshare command that can make a network namespace here, first without and then
    // with a user namespace; the test is skipped when neither works.
    std::string unshare;
    for (const char* candidate : {"/usr/bin/unshare -n", "/usr/bin/unshare -rn"})
        if (std::system((std::string(candidate) + " /bin/true 2>/dev/null").c_str()) == 0) {
            unshare = candidate;
            break;
        }
    if (unshare.empty()) GTEST_SKIP() << "no network namespace can be made here";
    // substr(17) drops "/usr/bin/unshare " (17 characters) and leaves the flag, "-n" or "-rn", as
    // one argument.
    std::vector<std::string> prefix = {"/usr/bin/unshare", unshare.substr(17)};
    // Runs the CLI under unshare with no network and collects its exit status and output. A
    // process that does not exit normally leaves result.status as Result's default.
    const auto isolated = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = prefix;
        const std::vector<std::string> cli = CliArgs(std::move(args));
        argv.insert(argv.end(), cli.begin(), cli.end());
        const pid_t pid = Spawn(argv, dir / "cli.out", dir / "cli.err");
        Result result;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        result.out = ReadFile(dir / "cli.out");
        result.err = ReadFile(dir / "cli.err");
        return result;
    };
    const char* kRefusal = "is plain HTTP to a host that is not a loopback address";
    // Neither is a loopback address: one is a non-loopback IPv4 address and the other is a host
    // name, so both must be refused before any connection.
    for (const char* server : {"http://192.0.2.2:18080", "http://localhost:18080"}) {
        SCOPED_TRACE(server);
        WriteCreds(server);
        const Result check =
            isolated({"check", "--json", "--client-id", "1", "--share", Share("s1")});
        EXPECT_EQ(check.status, 1) << check.out;
        bool credentialsFailed = false;
        // The check command must report its credentials check as failed, with the refusal in the
        // detail.
        for (const auto& record : check.Records("check"))
            if (record["check"] == "credentials") {
                credentialsFailed = record["ok"] == false;
                EXPECT_THAT(record["detail"].get<std::string>(), HasSubstr(kRefusal));
            }
        EXPECT_TRUE(credentialsFailed) << check.out;
        const Result job = isolated(JobArgs(1, 1, {Share("s1")}, "plain"));
        EXPECT_EQ(job.status, 1) << job.err;
        EXPECT_THAT(job.err, HasSubstr(kRefusal));
        // The job refused before it logged any connection.
        EXPECT_THAT(Log(), Not(HasSubstr("Connected to file server")));
    }
    // This machine, by address, is still reached over plain HTTP (every test here does).
    WriteCreds(ArrayServer());
    EXPECT_EQ(Snapscan({"check", "--json", "--client-id", "1", "--share", Share("s1")}).status, 0);
}

// -- Files -------------------------------------------------------------------

struct ModeCase {
    mode_t mode;
    bool accepted;
};

// Modes 0600 and 0400 are owner-only; any bit for group or others, read or write, must stop the
// job before a single request.
TEST_F(SecurityTest, CredentialsFileReachableByOthersIsRefused) {
    constexpr ModeCase cases[] = {{0600, true},  {0400, true},  {0644, false}, {0640, false},
                                  {0604, false}, {0620, false}, {0602, false}};
    int jobId = 0;
    for (const ModeCase& c : cases) {
        char name[8];
        // The mode in four octal digits, such as 0644, serves as the trace label, as the job's tag
        // and as the text the refusal must quote.
        std::snprintf(name, sizeof name, "%04o", static_cast<unsigned>(c.mode));
        SCOPED_TRACE(name);
        WriteCreds(ArrayServer(), "", c.mode);
        ClearRequests();
        // A new job id per row, so each accepted job starts as a new job.
        const Result job = Job(1, 1, {Share("s1")}, name, {"--job-id", std::to_string(++jobId)});
        if (c.accepted) {
            EXPECT_EQ(job.status, 0) << job.err;
            continue;
        }
        // Refused before anything reaches the array, with the file and the reason.
        EXPECT_EQ(job.status, 1);
        const std::string why =
            std::string("has mode ") + name +
            " and can be reached by group or others (make it chmod 600); refused";
        EXPECT_THAT(job.err, HasSubstr("snapscan: credentials.ini: " + why));
        EXPECT_THAT(Log(), HasSubstr("Credentials file [" +
                                     (dir / "config" / "credentials.ini").string() + "] " + why));
        // Refused before any request reached the array.
        EXPECT_EQ(Requests(), std::vector<std::string>());
    }
}

// Every file a job leaves, relative to the test directory, outside the served tree.
std::set<std::string> FilesOutsideIfs(const fs::path& root) {
    std::set<std::string> files;
    // The served tree is skipped by not descending into "ifs"; that entry is a directory and, like
    // every directory, is not listed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative == "ifs")
            it.disable_recursion_pending();
        else if (!it->is_directory())
            files.insert(relative);
    }
    return files;
}

TEST_F(SecurityTest, DatabasesAreOwnerOnlyAndJobsWriteNoOtherFiles) {
    // Even with a umask that lets everyone read, the change database is the owner's.
    WriteSettings("bKeepSnapDiffDatabase = 1\n");
    // Temporary files of the job and of SQLite are sent into the test directory, so the stray-file
    // check below sees any that remain.
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    ::setenv("SQLITE_TMPDIR", (dir / "tmp").c_str(), 1);
    // umask(0) stops the process mask from removing any permission bits, so an owner-only database
    // shows that the job chose those permissions itself; the old mask is restored after the jobs.
    const mode_t umask = ::umask(0);
    const Result full = Job(1, 1, {Share("s1")}, "full");
    WriteFile(ifs / "s1" / "new", "new\n");
    const Result incremental = Job(1, 1, {Share("s1")}, "incremental");
    // The third job runs without bKeepSnapDiffDatabase, so it must keep no database.
    WriteSettings("");
    WriteFile(ifs / "s1" / "newer", "newer\n");
    const Result dropped = Job(1, 1, {Share("s1")}, "dropped");
    ::umask(umask);
    ::unsetenv("TMPDIR");
    ::unsetenv("SQLITE_TMPDIR");
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(incremental.status, 0) << incremental.err;
    ASSERT_EQ(dropped.status, 0) << dropped.err;

    size_t databases = 0;
    // Only the incremental job keeps a database. Every entry there other than map must be a
    // regular file with no group or other bits, and there must be exactly one.
    for (const auto& entry : fs::directory_iterator(dir / "results" / "incremental")) {
        if (entry.path().filename() == "map") continue;
        ++databases;
        struct stat info;
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << entry.path();
        EXPECT_EQ(info.st_mode & 077, 0u)
            << entry.path() << " has mode " << std::oct << (info.st_mode & 0777);
    }
    EXPECT_EQ(databases, 1u);

    // Every file the fixture or the three jobs may leave. A name that is absent is allowed; a name
    // not in this list is not.
    const std::set<std::string> expected = {"sim.out",
                                            "sim.port",
                                            "cli.err",
                                            "cli.out",
                                            "mounts",
                                            "config/credentials.ini",
                                            "config/settings.ini",
                                            "log/snapscan.log",
                                            "log/events.jsonl",
                                            "state/client-1-subclient-1.json",
                                            "locks/client-1-subclient-1.lock",
                                            "results/full/map",
                                            "results/incremental/map",
                                            "results/dropped/map"};
    std::set<std::string> found = FilesOutsideIfs(dir);
    // The kept database of the incremental job, and nothing else of its kind.
    for (auto it = found.begin(); it != found.end();) {
        if (it->rfind("results/incremental/snapdiff_", 0) == 0)
            it = found.erase(it);
        else
            ++it;
    }
    std::set<std::string> expectedPresent;
    for (const auto& name : expected)
        if (found.count(name)) expectedPresent.insert(name);
    // found must be a subset of expected; any file nobody named shows up as a difference.
    EXPECT_EQ(found, expectedPresent) << "files nobody named";
    EXPECT_TRUE(found.count("results/dropped/map"));
}

// -- Files in directories another user can write ----------------------------

// What another local user plants where a root job writes its map, changes or
// metrics file, and what the job must then do: refuse with a line naming the
// place (`refusal`), or write its file (`refusal` empty). A file planted beside
// is never touched, a FIFO never waited on.
struct HostileOutput {
    const char* name;
    void (*plant)(const fs::path& root);  // below root: results/hostile, shared/, metrics/
    const char* extra;                    // "changes" or "metrics": that option is given
    const char* refusal;
    // Rows that need chown are skipped unless the test runs as root.
    bool asRootOnly;
};

// chmod runs after creating because create_directories applies the umask. ASSERT here only returns
// from this helper, which is why the test wraps plant in ASSERT_NO_FATAL_FAILURE.
void MakeDirectory(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The rows cover a link and a FIFO at the map file, a results directory others can write or
// another user owns, and a sticky directory everyone can write, which is accepted like /tmp. A
// FIFO at the metrics file must end up a regular file holding the metrics. A metrics directory
// others can write only skips the metrics.
const HostileOutput kHostileOutputs[] = {
    {"a link at the map file to another file",
     [](const fs::path& root) {
         MakeDirectory(root / "results" / "hostile", 0700);
         fs::create_symlink(root / "victim", root / "results" / "hostile" / "map");
     },
     "", "a symbolic link", false},
    {"a FIFO at the map file",
     [](const fs::path& root) {
         MakeDirectory(root / "results" / "hostile", 0700);
         ASSERT_EQ(::mkfifo((root / "results" / "hostile" / "map").c_str(), 0600), 0);
     },
     "", "snapshot map file: cannot write", false},
    {"a results directory others can write",
     [](const fs::path& root) { MakeDirectory(root / "results" / "hostile", 0777); }, "",
     "can be written by group or others", false},
    {"a results directory of another user",
     [](const fs::path& root) {
         MakeDirectory(root / "results" / "hostile", 0700);
         ASSERT_EQ(::chown((root / "results" / "hostile").c_str(), 65534, 65534), 0);
     },
     "", "belongs to user 65534", true},
    {"a sticky results directory everyone can write, like /tmp",
     [](const fs::path& root) { MakeDirectory(root / "results" / "hostile", 01777); }, "", "",
     false},
    {"a changes directory others can write",
     [](const fs::path& root) { MakeDirectory(root / "shared", 0777); }, "changes",
     "can be written by group or others", false},
    {"a FIFO at the metrics file",
     [](const fs::path& root) {
         MakeDirectory(root / "metrics", 0755);
         ASSERT_EQ(::mkfifo((root / "metrics" / "job.prom").c_str(), 0600), 0);
     },
     "metrics", "", false},
    {"a metrics directory others can write",
     [](const fs::path& root) { MakeDirectory(root / "metrics", 0777); }, "metrics",
     "can be written by group or others", false},
};

TEST_F(SecurityTest, OutputsInDirectoriesOthersCanWriteAreRefusedOrWrittenSafely) {
    for (const HostileOutput& c : kHostileOutputs) {
        SCOPED_TRACE(c.name);
        if (c.asRootOnly && ::geteuid() != 0) continue;  // chown needs root
        // Each row starts without the three output places, so one row's planted files cannot
        // affect the next.
        for (const char* place : {"results", "shared", "metrics"}) fs::remove_all(dir / place);
        // The victim must be unchanged after every row, including the row whose link points at it.
        WriteFile(dir / "victim", "a file of root's\n");
        ASSERT_NO_FATAL_FAILURE(c.plant(dir));
        const std::string extra = c.extra;
        std::vector<std::string> args;
        if (extra == "changes")
            args = {"--changes-out", (dir / "shared" / "changes").string()};
        else if (extra == "metrics")
            args = {"--metrics-file", (dir / "metrics" / "job.prom").string()};
        const Result job = Job(1, 1, {Share("s1")}, "hostile", args);
        EXPECT_EQ(ReadFile(dir / "victim"), "a file of root's\n");
        // An empty refusal means the job must succeed and write its file.
        const std::string refusal = c.refusal;
        if (refusal.empty()) {
            EXPECT_EQ(job.status, 0) << job.err;
            if (extra == "metrics") {
                EXPECT_TRUE(fs::is_regular_file(dir / "metrics" / "job.prom"));
                EXPECT_THAT(ReadFile(dir / "metrics" / "job.prom"),
                            HasSubstr("snapscan_job_exit_status"));
            }
            continue;
        }
        if (extra == "metrics") {
            // The job is done; only its metrics are not written, which it says.
            EXPECT_EQ(job.status, 0) << job.err;
            // Exactly one metricsNotWritten record, whose reason names the problem with the
            // directory.
            const auto records = job.Records("metricsNotWritten");
            ASSERT_EQ(records.size(), 1u) << job.out;
            EXPECT_THAT(records[0].value("reason", ""), HasSubstr(refusal));
            EXPECT_FALSE(fs::exists(dir / "metrics" / "job.prom"));
            continue;
        }
        EXPECT_EQ(job.status, 1) << job.out;
        EXPECT_THAT(job.err, HasSubstr(refusal));
        // The refusal is a single line on stderr.
        EXPECT_EQ(std::count(job.err.begin(), job.err.end(), '\n'), 1) << job.err;
        // A refused job must not have written the changes file either.
        EXPECT_FALSE(fs::exists(dir / "shared" / "changes"));
    }
}

// -- Names -------------------------------------------------------------------

// A share whose directory name needs escaping everywhere: in the mount table
// (octal), in URLs (percent), in JSON, and as UTF-8.
const std::string kOddName = "we ird %41 #h ?q &x=1 \xc3\xa9\xe2\x82\xac";

// Escapes only spaces, as \040 in the octal form of the mount table. kOddName has no tab, newline
// or backslash, so spaces are the only bytes it must escape.
std::string OctalEscaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
}

// Removes one slash of each pair until none are left, so "a///b" becomes "a//b" and then "a/b";
// delivered paths are compared in single-slash form.
std::string CollapseSlashes(std::string path) {
    for (size_t at = path.find("//"); at != std::string::npos; at = path.find("//", at))
        path.erase(at, 1);
    return path;
}

using Change = std::tuple<std::string, std::string, std::string>;  // kind, path, old path

// The job's item records as a set of (kind, path, old path), with an absent oldPath taken as
// empty.
std::set<Change> Delivered(const Result& job) {
    std::set<Change> items;
    for (const auto& item : job.Records("item"))
        items.insert({item["kindName"], CollapseSlashes(item["path"]),
                      CollapseSlashes(item.value("oldPath", ""))});
    return items;
}

TEST_F(SecurityTest, OddNamesTravelExactlyThroughSnapshotsChangelistsAndDeletes) {
    const fs::path root = ifs / kOddName;
    const std::string share = root.string();
    fs::create_directories(root / "d d");
    WriteFile(root / "d d" / "f %20#?.txt", "f\n");
    WriteFile(root / "top", "top\n");
    // The mount table names the share as mounted from the array's /ifs/ path of the same name,
    // both octal-escaped, so the CLI must unescape it to find the share.
    WriteFile(dir / "mounts", "127.0.0.1:/ifs/" + OctalEscaped(kOddName) + " " +
                                  OctalEscaped(share) + " nfs rw 0 0\n");

    const Result full = Job(1, 1, {share}, "full");
    ASSERT_EQ(full.status, 0) << full.err;
    const std::string map = ReadFile(dir / "results" / "full" / "map");
    // The map's first line maps the share to its snapshot directory under job 1's name.
    EXPECT_EQ(map.rfind("m:" + share + "/:" + share + "/.snapshot/TZOP_1_1_1_", 0), 0u) << map;
    const auto snapshots =
        Snapscan({"snapshots", "--json", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(snapshots.Records("snapshot").size(), 1u) << snapshots.out;
    EXPECT_EQ(snapshots.Records("snapshot")[0]["path"], "/ifs/" + kOddName);

    // Snapshots of others on the same path with odd names: one under the
    // content's prefix (retention must delete it by that exact name), one not.
    const std::string theirs = "other snap #1 ?%2F \xe2\x82\xac";
    // One name under job 1's prefix and one foreign name, created directly through the API, both
    // with characters that need escaping in a URL.
    for (const std::string& name : {std::string("TZOP_1_1_1_sp ace#h?q%41&\xc3\xa9"), theirs}) {
        std::string answer;
        ASSERT_EQ(Http("POST", "/platform/1/snapshot/snapshots",
                       json{{"name", name}, {"path", "/ifs/" + kOddName}}.dump(), &answer),
                  201)
            << answer;
    }

    fs::create_directories(root / "sub \xc3\xa9");
    WriteFile(root / "sub \xc3\xa9" / "x y", "x\n");
    WriteFile(root / "n?#%.txt", "n\n");
    fs::rename(root / "d d" / "f %20#?.txt", root / "d d" / "g %2F#?\xc3\xa9.txt");
    fs::remove(root / "top");
    ClearRequests();
    // Job 2: retention must delete job 1's snapshots, the odd-named one included, by their exact
    // names.
    const Result incremental = Job(1, 1, {share}, "incremental");
    ASSERT_EQ(incremental.status, 0) << incremental.err;
    const std::set<Change> expected = {
        {"changed", share + "/", ""},
        {"changed", share + "/d d/", ""},
        {"renamed", share + "/d d/g %2F#?\xc3\xa9.txt", share + "/d d/f %20#?.txt"},
        {"changed", share + "/sub \xc3\xa9/", ""},
        {"changed", share + "/sub \xc3\xa9/x y", ""},
        {"changed", share + "/n?#%.txt", ""},
        {"removed", share + "/top/", ""},  // removed entries end in "/", whatever they were
    };
    EXPECT_EQ(Delivered(incremental), expected);
    const std::vector<std::string> requests = Requests();
    // arraysim records the path decoded, so this shows the odd name arrived at the array byte for
    // byte.
    EXPECT_THAT(requests, ::testing::Contains(
                              "DELETE /platform/1/snapshot/snapshots/TZOP_1_1_1_sp ace#h?q%41&"
                              "\xc3\xa9 204"));
    std::set<std::string> left;
    for (const auto& record :
         Snapscan({"snapshots", "--json", "--client-id", "1", "--all-subclients"})
             .Records("snapshot"))
        left.insert(record["name"].get<std::string>());
    std::string answer;
    ASSERT_EQ(Http("GET", "/platform/1/snapshot/snapshots", "", &answer), 200);
    std::set<std::string> onArray;
    const json listing = json::parse(answer, nullptr, false);
    ASSERT_TRUE(listing.is_object()) << answer;
    for (const auto& s : listing.value("snapshots", json::array()))
        onArray.insert(s["name"].get<std::string>());
    // The foreign snapshot stays, our odd-named one is gone, and only job 2's snapshot is left for
    // the content.
    EXPECT_EQ(onArray.count(theirs), 1u) << answer;
    EXPECT_EQ(onArray.count("TZOP_1_1_1_sp ace#h?q%41&\xc3\xa9"), 0u);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->rfind("TZOP_1_1_2_", 0), 0u);

    // The same share given with runs of "/": the same array path, the same changes.
    WriteFile(root / "sub \xc3\xa9" / "z", "z\n");
    // The same share, spelled with runs of slashes and trailing slashes, must map to the same
    // array path and report only the new file and its directory.
    std::string runs = share;
    runs.replace(runs.find("/ifs/"), 5, "//ifs///");
    const Result slashes = Job(1, 1, {runs + "//"}, "slashes");
    ASSERT_EQ(slashes.status, 0) << slashes.err;
    EXPECT_EQ(Delivered(slashes), (std::set<Change>{{"changed", share + "/sub \xc3\xa9/", ""},
                                                    {"changed", share + "/sub \xc3\xa9/z", ""}}));
    const auto after = Snapscan({"snapshots", "--json", "--client-id", "1", "--subclient-id", "1"});
    ASSERT_EQ(after.Records("snapshot").size(), 1u) << after.out;
    EXPECT_EQ(after.Records("snapshot")[0]["path"], "/ifs/" + kOddName);
    // Still exactly one snapshot for the content, now job 3's, on the clean path.
    EXPECT_EQ(after.Records("snapshot")[0]["jobId"], 3);
}

}  // namespace
