/*
 * Runs the emulator's HTTP or HTTPS server on a loopback address and passes every registered route
 * through Serve. Serve matches a fault rule and may delay the request or answer it outright.
 * Otherwise it checks Basic or session credentials, runs the handler under the mutex mu, then lets
 * the rule rewrite or reshape the answer. The requests it sees go into a capped log. Start
 * validates the options, loads the fault file, builds the server and starts a listening thread.
 * Stop waits for the accept loop, stops it, closes connections and joins that thread.
 */
#include "tools/arraysim/server.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "tools/arraysim/connection_drop.h"
#include "tools/arraysim/ifs_path.h"
#include "tools/arraysim/json_bytes.h"
#include "tools/arraysim/lins_edit.h"
#include "tools/arraysim/server_impl.h"

namespace arraysim {

namespace {

// When the request log is full, its oldest entry is erased before the new one is added.
constexpr size_t kRequestLogMax = 10000;
// Size of the server's thread pool.
constexpr size_t kThreads = 16;

// A purely textual check: "localhost", "::1" or any address starting with "127.".
bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string BasicAuthHint() { return "Basic realm=\"papi\""; }

// Sends a 401 with an empty error code and a Basic challenge, so clients see why only through the
// trace header.
void SendUnauthorized(httplib::Response& res, const std::string& why) {
    SendError(res, ApiError{401, "", "authorization required"});
    // Only for people reading traces: the array itself says nothing more.
    res.set_header("X-Arraysim-Auth", why);
    res.set_header("WWW-Authenticate", BasicAuthHint());
}

// With tls true the cookie is also marked Secure.
std::string SessionCookie(const std::string& name, const std::string& value, bool tls,
                          bool httpOnly) {
    return name + "=" + value + "; path=/" + (httpOnly ? "; HttpOnly" : "") +
           (tls ? "; Secure" : "");
}

// Keeps the first half of the body and appends a control byte and an unterminated fragment, so no
// JSON parser accepts it. A 10-byte body keeps 5 bytes.
void Malform(httplib::Response& res) {
    std::string body = res.body.substr(0, res.body.size() / 2) + "\x01{\"broken";
    res.set_content(body, "application/json");
}

// Only a changelist page is edited; another answer the rule matches is served as it is.
void EditEntries(httplib::Response& res, const FaultRule& rule) {
    // The edit works on a copy, so an answer with no matching entry, or one that is not a page, is
    // left exactly as the handler made it.
    std::string page = res.body;
    if (rule.action == FaultAction::kDropEntry) {
        if (DropLinsEntry(page, rule.entryPath) == 0) return;
    } else {
        ChangeEntry entry;
        entry.id = rule.entryId;
        entry.path = rule.entryPath;
        entry.type = rule.entryType;
        if (!AddLinsEntry(page, entry)) return;
    }
    res.set_content(page, "application/json");
}

// Announces the full length but delivers only the first half, then returns false so the connection
// ends short of it. A 1000-byte body stops after 500 bytes.
void Truncate(httplib::Response& res) {
    if (res.body.empty()) return;
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider adds its own Content-Type header, so the old one is removed first to
    // avoid sending two.
    res.headers.erase("Content-Type");
    res.set_content_provider(body->size(), type.empty() ? "application/json" : type,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t half = body->size() / 2;
                                 if (offset >= half)
                                     return false;  // the peer sees the connection close
                                 sink.write(body->data() + offset, std::min(length, half - offset));
                                 return true;
                             });
}

// The answer's body, chunkBytes at a time with a pause between: an array that keeps the
// connection busy without ever finishing in reasonable time. Stops when the peer goes away.
void Trickle(httplib::Response& res, size_t chunkBytes, int64_t intervalMs) {
    // The body moves into a shared pointer that the provider owns, because the provider runs after
    // the handler has returned.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    res.set_content_provider(
        body->size(), type.empty() ? "application/json" : type,
        [body, chunkBytes, intervalMs](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= body->size()) return false;
            // Every chunk except the first waits intervalMs first, so the headers and first chunk
            // go out at once.
            if (offset != 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            return sink.write(body->data() + offset,
                              std::min({length, chunkBytes, body->size() - offset}));
        });
}

// A 200 whose JSON body never ends: an object with one string that grows for ever.
void Endless(httplib::Response& res) {
    // The status is forced to 200 whatever the handler answered.
    res.status = 200;
    res.body.clear();
    res.headers.erase("Content-Type");
    // The flag is shared by the provider's calls, so only the first call writes the opening text.
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "application/json", [started](size_t, httplib::DataSink& sink) {
            // The opening leaves the resume string open; every later call adds 64 KiB of 'a' and
            // never closes it.
            static const std::string kStart = "{\"lins\":[],\"snapshots\":[],\"resume\":\"";
            static const std::string kFill(64 * 1024, 'a');
            if (!*started) {
                *started = true;
                return sink.write(kStart.data(), kStart.size());
            }
            return sink.write(kFill.data(), kFill.size());
        });
}

// The request without its resume argument: a forged token of a resume_cycle rule leads back to
// the first page.
bool ResumesFromForgedToken(const FaultRule& rule, const httplib::Request& req) {
    // A request without resume never counts as forged, so the first page is served normally.
    if (!req.has_param("resume")) return false;
    const std::string token = req.get_param_value("resume");
    return std::find(rule.tokens.begin(), rule.tokens.end(), token) != rule.tokens.end();
}

void SetResume(httplib::Response& res, const std::string& token) {
    // Only a 200 whose body parses as an object gets its resume replaced; other answers pass
    // unchanged.
    if (res.status != 200) return;
    nlohmann::json body = nlohmann::json::parse(res.body, nullptr, false);
    if (!body.is_object()) return;
    body["resume"] = token;
    res.set_content(DumpBytes(body), "application/json");
}

}  // namespace

// DumpBytes serializes the body; the status and JSON content type are set with it.
void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(DumpBytes(body), "application/json");
}

void SendError(httplib::Response& res, const ApiError& error) {
    res.status = error.status;
    res.set_content(ErrorBody(error), "application/json");
}

// Parsing does not throw; a body that fails to parse or is not an object gets a 400 and false.
bool ParseJsonBody(const httplib::Request& req, httplib::Response& res, nlohmann::json* body) {
    *body = nlohmann::json::parse(req.body, nullptr, false);
    if (body->is_discarded() || !body->is_object()) {
        SendError(res, ApiError::BadRequest("Request body is not a JSON object"));
        return false;
    }
    return true;
}

// The job settings are copied out of options into members of their own, which ApplyControl may
// later change.
ArraySim::Impl::Impl(SimOptions o)
    : options(std::move(o)),
      snapshots(options),
      sessions(options.sessionIdleSec, options.sessionMaxSec) {
    changelistType.enabled = options.changelistCreateEnabled;
    jobDelayMs = options.jobDelayMs;
    changelistDelayMs = options.changelistDelayMs;
    failNextJobs = options.failNextJobs;
}

// Every route is wrapped in Serve. A method other than GET, POST, PUT or DELETE registers nothing.
void ArraySim::Impl::Api(const std::string& method, const std::string& pattern,
                         const Handler& handler) {
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
        Serve(handler, req, res);
    };
    if (method == "GET")
        server->Get(pattern, wrapped);
    else if (method == "POST")
        server->Post(pattern, wrapped);
    else if (method == "PUT")
        server->Put(pattern, wrapped);
    else if (method == "DELETE")
        server->Delete(pattern, wrapped);
}

void ArraySim::Impl::Serve(const Handler& handler, const httplib::Request& req,
                           httplib::Response& res) {
    // The rule is matched before authentication, so its delay applies even to requests that are
    // then refused.
    std::optional<FaultRule> fault = faults.Match(req.method, req.path);
    if (fault && fault->delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    std::string auth = "none";
    // record does not lock because Serve calls it while holding mu; log takes the lock for the
    // early returns.
    auto record = [&] {  // caller holds mu
        if (requestLog.size() >= kRequestLogMax) requestLog.erase(requestLog.begin());
        nlohmann::json entry = {
            {"method", req.method}, {"path", req.path}, {"auth", auth}, {"status", res.status}};
        if (fault) entry["fault"] = fault->id;
        requestLog.push_back(std::move(entry));
    };
    auto log = [&] {
        std::lock_guard<std::mutex> lock(mu);
        record();
    };
    // These actions answer before authentication and without running the handler.
    if (fault) {
        switch (fault->action) {
            case FaultAction::kError:
                // An array that quotes what it was sent, the login's password included.
                SendError(res, ApiError{fault->status, fault->code,
                                        fault->message + (fault->echoRequest ? req.body : "")});
                return log();
            case FaultAction::kHtml:
                res.status = fault->status;
                res.set_content(HtmlErrorPage(fault->status, req.path), "text/html");
                return log();
            case FaultAction::kDrop:
                // The peer's socket is shut down; the 500 with Connection: close covers whatever
                // httplib still tries to write.
                ShutdownConnection(port, req.remote_addr, req.remote_port);
                res.status = 500;
                res.set_header("Connection", "close");
                return log();
            case FaultAction::kEndless:
                Endless(res);
                return log();
            // Every session is expired, then the request goes on, so a cookie-authenticated
            // request meets its own expired session.
            case FaultAction::kExpireSessions: {
                std::lock_guard<std::mutex> lock(mu);
                sessions.ExpireAll();
                break;
            }
            default:
                break;
        }
    }

    // The lock is held through authentication, the handler and the rewriting, so handlers run one
    // at a time despite the thread pool. Content providers run later, outside it.
    std::lock_guard<std::mutex> lock(mu);
    std::string sessionId;
    // Only the login POST is served without credentials.
    bool isLogin = req.path == "/session/1/session" && req.method == "POST";
    if (!isLogin) {
        std::string why;
        // An Authorization header takes precedence; when present, the cookie is not looked at.
        if (req.has_header("Authorization")) {
            std::string user, password;
            if (DecodeBasicAuth(req.get_header_value("Authorization"), user, password) &&
                user == options.user && password == options.password) {
                auth = "basic";
            } else {
                why = "bad basic credentials";
            }
        } else {
            sessionId = CookieValue(req.get_header_value("Cookie"), "isisessid");
            Session* s = sessionId.empty() ? nullptr : sessions.Use(sessionId);
            if (!s) {
                why = sessionId.empty() ? "no credentials" : "unknown or expired session";
            } else if (!req.has_header("X-CSRF-Token") ||
                       req.get_header_value("X-CSRF-Token") != s->csrf) {
                why = "CSRF token missing or wrong";
            } else if (!req.has_header("Referer") && !req.has_header("Origin")) {
                why = "Referer or Origin missing";
            } else {
                auth = "session";
            }
        }
        // auth is still "none" only when a check failed and `why` says which.
        if (auth == "none") {
            SendUnauthorized(res, why);
            return record();
        }
    }

    // A forged token from a resume_cycle rule makes the handler serve the first page, as if no
    // resume had been sent.
    if (fault && fault->action == FaultAction::kResumeCycle &&
        ResumesFromForgedToken(*fault, req)) {
        httplib::Request first = req;
        first.params.erase("resume");
        handler(first, res);
    } else {
        handler(req, res);
    }

    // A rule has a single action, so at most one branch below applies to it.
    if (fault) {
        if (fault->action == FaultAction::kTrickle)
            Trickle(res, fault->chunkBytes, fault->intervalMs);
        if (fault->action == FaultAction::kResumeCycle)
            SetResume(res, fault->tokens[(fault->fired - 1) % fault->tokens.size()]);
        if (fault->action == FaultAction::kMalformed) Malform(res);
        if (fault->action == FaultAction::kTruncate) Truncate(res);
        if (fault->action == FaultAction::kBody) {
            std::string body = fault->body;
            const size_t marker = body.find("{{repeat}}");
            if (!fault->repeat.empty() && marker != std::string::npos) {
                std::string repeated;
                repeated.reserve(fault->repeat.size() * fault->repeatCount);
                for (uint64_t i = 0; i < fault->repeatCount; ++i) repeated += fault->repeat;
                // 10 is the length of "{{repeat}}", and only the first marker is replaced. Repeat
                // "x," with count 3 gives "x,x,x,".
                body.replace(marker, 10, repeated);
            }
            res.set_content(body, "application/json");
        }
        // Only successful answers are edited, so an error from the handler passes through
        // untouched.
        if ((fault->action == FaultAction::kDropEntry || fault->action == FaultAction::kAddEntry) &&
            res.status == 200)
            EditEntries(res, *fault);
        if ((fault->action == FaultAction::kLyingRemoval ||
             fault->action == FaultAction::kForeignRoot ||
             fault->action == FaultAction::kDuplicateKey) &&
            res.status == 200)
            EditChangelist(*fault, req, res);
        if (fault->action == FaultAction::kLyingRegions && res.status == 200 &&
            DropFirstRegions(res.body))
            res.set_header("Content-Type", "application/json");
        // Rotation needs a session-authenticated request; the new id goes back as an HttpOnly
        // cookie.
        if (fault->action == FaultAction::kRotateSession && auth == "session") {
            std::string fresh = sessions.Rotate(sessionId);
            res.set_header("Set-Cookie", SessionCookie("isisessid", fresh, tls, true));
        }
    }
    record();
}

void ArraySim::Impl::EditChangelist(const FaultRule& rule, const httplib::Request& req,
                                    httplib::Response& res) {
    std::string body = res.body;
    // Only a path ending in "/lins" counts as a changelist page.
    const bool page = req.path.size() > 5 && req.path.compare(req.path.size() - 5, 5, "/lins") == 0;
    if (rule.action == FaultAction::kDuplicateKey) {
        // A key added inside an entry needs a page; on other answers it goes to the top-level
        // object.
        if (rule.inEntry && !page) return;
        if (!DuplicateKey(body, rule.key, rule.value, rule.inEntry)) return;
    } else if (rule.action == FaultAction::kLyingRemoval) {
        std::string normalized;
        struct stat st;
        // A lying removal needs a page, a path that normalizes, and a local file that lstat can
        // read. The entry is built from that file's real inode, type, size and times, with the
        // removal bit set.
        if (!page || !NormalizeIfsPath(rule.entryPath, normalized) ||
            lstat(IfsToLocal(options.root, normalized).c_str(), &st) != 0)
            return;
        ChangeEntry entry;
        entry.id = static_cast<uint64_t>(st.st_ino) | kRemovedLinBit;
        entry.path = normalized;
        entry.type = S_ISDIR(st.st_mode)   ? "directory"
                     : S_ISLNK(st.st_mode) ? "symlink"
                                           : "regular";
        entry.size = st.st_size;
        entry.atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
        entry.ctime = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
        entry.mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        if (!AddLinsEntry(body, entry)) return;
    } else {
        const size_t at = req.path.find("/changelists/");
        if (at == std::string::npos) return;
        // 13 is the length of "/changelists/". The key runs to the next '/' or to the end of the
        // path, so ".../changelists/2_5/lins" gives "2_5".
        const size_t from = at + 13;
        auto cl = changelists.find(req.path.substr(from, req.path.find('/', from) - from));
        if (cl == changelists.end()) return;
        if (page) {
            // A page has its paths moved from the changelist's recorded root. Any other answer is
            // parsed, and root_path is set at the top and in each item of a changelists array.
            MoveLinsRoot(body, cl->second.rootPath, rule.rootPath);
        } else {
            nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
            if (!object.is_object()) return;
            object["root_path"] = rule.rootPath;
            if (object.contains("changelists") && object["changelists"].is_array())
                for (auto& item : object["changelists"]) item["root_path"] = rule.rootPath;
            body = DumpBytes(object);
        }
    }
    res.set_content(body, "application/json");
}

ArraySim::ArraySim(SimOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Stop returns at once when no server exists, so destroying an ArraySim that never started, or was
// already stopped, does nothing more.
ArraySim::~ArraySim() { Stop(); }

bool ArraySim::Start(std::string& error) {
    Impl& im = *m_impl;
    const SimOptions& o = im.options;
    // The checks run in order, and the first failure returns with its message; nothing has been
    // built yet.
    if (!IsLoopback(o.bind)) {
        error = "refusing to listen on " + o.bind + ": loopback only";
        return false;
    }
    if (o.root.empty() && o.synthetic.entries == 0) {
        error = "a root directory is needed unless the changelist is synthetic";
        return false;
    }
    if (o.certFile.empty() != o.keyFile.empty()) {
        error = "TLS needs both a certificate and a key";
        return false;
    }
    if (o.pageSize == 0) {
        error = "page size must be positive";
        return false;
    }
    // Fault rules and control settings can be loaded at start from one file. A rule error or
    // control error fails Start.
    if (!o.faultsFile.empty()) {
        std::ifstream in(o.faultsFile);
        nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (!in || j.is_discarded() || !j.is_object()) {
            error = "cannot read fault file " + o.faultsFile + " as a JSON object";
            return false;
        }
        std::vector<int> ids;
        if (j.contains("rules") && !im.faults.Add(j["rules"], ids, error)) return false;
        if (j.contains("control") && !im.ApplyControl(j["control"], error)) return false;
    }
    // Synthetic mode starts with its two snapshots already present.
    if (o.synthetic.entries > 0) {
        im.snapshots.AddSynthetic("synthetic_base", o.synthetic.path);
        im.snapshots.AddSynthetic("synthetic_new", o.synthetic.path);
    }

    // A peer that goes away mid-answer must not take the process with it (TLS writes use write()).
    signal(SIGPIPE, SIG_IGN);
    // is_valid is false when the certificate or key cannot be loaded, and Start then fails.
    if (!o.certFile.empty()) {
        auto ssl = std::make_unique<httplib::SSLServer>(o.certFile.c_str(), o.keyFile.c_str());
        if (!ssl->is_valid()) {
            error = "cannot load TLS certificate " + o.certFile + " or key " + o.keyFile;
            return false;
        }
        im.server = std::move(ssl);
        im.tls = true;
    } else {
        im.server = std::make_unique<httplib::Server>();
    }
    httplib::Server& srv = *im.server;
    srv.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // Headers and body go out in separate writes: without this every kept-alive answer waits
    // for the peer's delayed ACK.
    srv.set_tcp_nodelay(true);
    srv.set_keep_alive_max_count(100000);
    srv.set_keep_alive_timeout(o.keepAliveSec);
    srv.set_payload_max_length(16 << 20);
    // Only empty answers get the HTML error page, so bodies set by handlers or fault providers are
    // kept.
    srv.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty() || res.content_provider_)
                return httplib::Server::HandlerResponse::Unhandled;
            res.set_content(HtmlErrorPage(res.status, req.path), "text/html");
            return httplib::Server::HandlerResponse::Handled;
        }));
    // An exception from a handler becomes a 500 carrying its message, or "internal error" when it
    // is not a std::exception.
    srv.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& ep) {
            std::string what = "internal error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            SendError(res, ApiError{500, "AEC_SYSTEM_INTERNAL_ERROR", what});
        });
    im.RegisterControlRoutes();
    im.RegisterApiRoutes();

    // bind_to_any_port returns the chosen port. For a fixed port, bind_to_port's success yields
    // that port, and failure yields -1.
    im.port = o.port == 0 ? srv.bind_to_any_port(o.bind)
                          : (srv.bind_to_port(o.bind, o.port) ? o.port : -1);
    if (im.port <= 0) {
        error = "cannot listen on " + o.bind + ":" + std::to_string(o.port);
        // The server is dropped on failure, so a later Stop does nothing.
        im.server.reset();
        return false;
    }
    // The listening thread refers to the server object, which stays alive until Stop has joined
    // the thread.
    im.thread = std::thread([&srv] { srv.listen_after_bind(); });
    return true;
}

void ArraySim::Stop() {
    Impl& im = *m_impl;
    if (!im.server) return;
    // stop() is a no-op until the accept loop runs; a Stop right after Start must not miss it.
    for (int i = 0; i < 5000 && !im.server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    im.server->stop();
    // Connections still open on the port are closed before the join.
    ShutdownAllConnections(im.port);
    if (im.thread.joinable()) im.thread.join();
    im.server.reset();
}

int ArraySim::Port() const { return m_impl->port; }
bool ArraySim::Tls() const { return m_impl->tls; }

std::string ArraySim::Url() const {
    const std::string& bind = m_impl->options.bind;
    std::string host = bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
    return std::string(Tls() ? "https" : "http") + "://" + host + ":" + std::to_string(Port());
}

// The ids of the added rules are not passed on.
bool ArraySim::AddFaults(const nlohmann::json& rules, std::string& error) {
    std::vector<int> ids;
    return m_impl->faults.Add(rules, ids, error);
}

// Takes mu, as Serve does, so the settings change between requests.
bool ArraySim::Control(const nlohmann::json& control, std::string& error) {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    return m_impl->ApplyControl(control, error);
}

}  // namespace arraysim
