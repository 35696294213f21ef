// The emulator over HTTP: authentication, snapshots, jobs, changelists, errors, faults, TLS.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "tests/arraysim/sim_harness.h"
#include "tests/support/test_certificates.h"

namespace arraysim_test {
namespace {

namespace fs = std::filesystem;

const char kUnauthorized[] = R"({"errors":[{"message":"authorization required"}]})";

// Returns the first error's code, or an empty string when the reply is not an object with an
// errors list whose first entry has a code. Tests compare it with codes such as AEC_NOT_FOUND, and
// an empty result stands for "no coded error", as the untouched-path check in InjectedFaults uses
// it.
std::string Code(const Reply& r) {
    json j = r.Json();
    if (!j.is_object() || !j.contains("errors") || !j["errors"][0].contains("code")) return "";
    return j["errors"][0]["code"];
}

// The two cookie values a login hands back: the session id, and the CSRF token that every later
// session request must repeat in a header.
struct Login {
    std::string sessionId, csrf;
};

// Logs in by POSTing credentials with the last Call argument false, the same slot the
// Authentication cases fill with their basic flag. It then walks every Set-Cookie header and keeps
// only the isisessid and isicsrf values. A status other than 201, or a missing cookie, is a
// non-fatal EXPECT failure, so the caller still gets whatever was found.
Login LogIn(SimHarness& h) {
    Reply r = h.Call("POST", "/session/1/session",
                     R"({"username":"tester","password":"pa ss:word","services":["platform"]})", {},
                     false);
    EXPECT_EQ(r.status, 201) << r.body;
    Login out;
    for (const auto& [k, v] : r.headers) {
        if (k != "Set-Cookie") continue;
        // Cuts off cookie attributes and splits at the first equals sign: for example
        // "isisessid=abc; Path=/" gives pair "isisessid=abc", name "isisessid" and value "abc".
        std::string pair = v.substr(0, v.find(';'));
        std::string name = pair.substr(0, pair.find('=')), value = pair.substr(pair.find('=') + 1);
        if (name == "isisessid") out.sessionId = value;
        if (name == "isicsrf") out.csrf = value;
    }
    EXPECT_FALSE(out.sessionId.empty());
    EXPECT_FALSE(out.csrf.empty());
    return out;
}

// Builds the header set the passing session case needs: both cookies, the CSRF token repeated in
// X-CSRF-Token, and a Referer equal to the emulator's URL. The Authentication table shows a 401
// when the token is dropped or wrong, or when neither Referer nor Origin is present.
httplib::Headers SessionHeaders(const Login& l, const std::string& url) {
    return {{"Cookie", "isisessid=" + l.sessionId + "; isicsrf=" + l.csrf},
            {"X-CSRF-Token", l.csrf},
            {"Referer", url}};
}

// Each row sends one GET of the cluster config with its own headers and basic flag. Only plain
// basic auth and the two fully formed session rows pass, and the Origin row shows that Origin can
// stand in for Referer.
TEST(ArraySimServer, Authentication) {
    SimHarness h;
    Login login = LogIn(h);
    const std::string url = h.Sim().Url();
    const std::string cookie = "isisessid=" + login.sessionId;
    // name labels the row in SCOPED_TRACE; basic goes to Call's last argument; status is the exact
    // code expected.
    struct Case {
        const char* name;
        httplib::Headers headers;
        bool basic;
        int status;
    };
    const Case kCases[] = {
        {"nothing", {}, false, 401},
        {"basic", {}, true, 200},
        {"wrong basic", {{"Authorization", "Basic dGVzdGVyOm5vcGU="}}, false, 401},
        {"garbled basic", {{"Authorization", "Basic !!!"}}, false, 401},
        {"session", SessionHeaders(login, url), false, 200},
        {"session with Origin only",
         {{"Cookie", cookie}, {"X-CSRF-Token", login.csrf}, {"Origin", url}},
         false,
         200},
        {"session without CSRF token", {{"Cookie", cookie}, {"Referer", url}}, false, 401},
        {"session with wrong CSRF token",
         {{"Cookie", cookie}, {"X-CSRF-Token", "x"}, {"Referer", url}},
         false,
         401},
        {"session without Referer or Origin",
         {{"Cookie", cookie}, {"X-CSRF-Token", login.csrf}},
         false,
         401},
        {"unknown session",
         {{"Cookie", "isisessid=feed"}, {"X-CSRF-Token", login.csrf}, {"Referer", url}},
         false,
         401},
    };
    // SCOPED_TRACE tags every failure inside this iteration with the row name, so a single loop
    // still reports which case broke.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Reply r = h.Call("GET", "/platform/1/cluster/config", "", c.headers, c.basic);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Every rejection, whatever its cause, must carry the identical body, so clients can
        // detect the 401 by its text as well as by its status.
        if (c.status == 401) {
            EXPECT_EQ(r.body, kUnauthorized);
        }
    }

    // Bad logins.
    EXPECT_EQ(h.Call("POST", "/session/1/session",
                     R"({"username":"tester","password":"no","services":["platform"]})", {}, false)
                  .status,
              401);
    // A body that is not JSON is a 400, kept apart from the 401 that wrong credentials get on the
    // line before.
    EXPECT_EQ(h.Call("POST", "/session/1/session", "{not json", {}, false).status, 400);

    // Expiring every session forces a new login; the new one works.
    h.Control({{"expire_sessions", true}});
    // After the expire_sessions control, the first login's unchanged headers are refused.
    EXPECT_EQ(
        h.Call("GET", "/platform/1/cluster/config", "", SessionHeaders(login, url), false).status,
        401);
    // A fresh login right after expiry must work. This shows that expiry ends the existing
    // sessions without blocking new ones.
    Login again = LogIn(h);
    EXPECT_EQ(
        h.Call("GET", "/platform/1/cluster/config", "", SessionHeaders(again, url), false).status,
        200);
    // Logging out ends the session.
    EXPECT_EQ(h.Call("DELETE", "/session/1/session", "", SessionHeaders(again, url), false).status,
              204);
    // Once the DELETE has answered 204, the same headers no longer authenticate.
    EXPECT_EQ(
        h.Call("GET", "/platform/1/cluster/config", "", SessionHeaders(again, url), false).status,
        401);
}

// Uses a one-second idle limit so the first request passes. The control then lowers the limit to
// zero, which turns the next request into an idle timeout without the test having to sleep.
TEST(ArraySimServer, IdleSessionsExpire) {
    arraysim::SimOptions o;
    o.sessionIdleSec = 1;
    SimHarness h(o);
    Login login = LogIn(h);
    EXPECT_EQ(
        h.Call("GET", "/platform/1/cluster/config", "", SessionHeaders(login, h.Sim().Url()), false)
            .status,
        200);
    h.Control({{"session_idle_s", 0}});  // every session is now idle for too long
    EXPECT_EQ(
        h.Call("GET", "/platform/1/cluster/config", "", SessionHeaders(login, h.Sim().Url()), false)
            .status,
        401);
}

// Checks that SimOptions reach the API. The release string appears in the cluster config, and
// ChangelistCreate starts disabled because changelistCreateEnabled is false. A PUT enabling it
// answers 204, after which GET reports it enabled with LOW policy. A non-boolean enabled value is
// a 400, and an unknown job type is a 404.
TEST(ArraySimServer, VersionSettingsAndJobType) {
    arraysim::SimOptions o;
    o.release = "v9.4.0.1";
    o.changelistCreateEnabled = false;
    SimHarness h(o);
    json config = h.Call("GET", "/platform/3/cluster/config").Json();
    EXPECT_EQ(config["onefs_version"]["release"], "v9.4.0.1");
    EXPECT_EQ(config["name"], "cluster1");
    // These version fields are only type-checked, since the test does not configure their values.
    for (const char* key : {"build", "revision", "type", "version"})
        EXPECT_TRUE(config["onefs_version"][key].is_string()) << key;
    // Reports true here, where snapshotDir is left alone; NoSnapshotDirOption shows it turns false
    // when that option is off.
    EXPECT_TRUE(h.Call("GET", "/platform/1/snapshot/settings")
                    .Json()["settings"]["nfs_subdir_accessible"]
                    .get<bool>());

    const std::string type = "/platform/1/job/types/ChangelistCreate";
    EXPECT_FALSE(h.Call("GET", type).Json()["types"][0]["enabled"].get<bool>());
    EXPECT_EQ(h.Call("PUT", type, R"({"enabled":true})").status, 204);
    json t = h.Call("GET", type).Json()["types"][0];
    EXPECT_TRUE(t["enabled"].get<bool>());
    EXPECT_EQ(t["policy"], "LOW");
    EXPECT_EQ(h.Call("PUT", type, R"({"enabled":"yes"})").status, 400);
    EXPECT_EQ(h.Call("GET", "/platform/1/job/types/Nope").status, 404);
}

// Unknown paths, the bare root and API version 0 all get a 404 HTML page, not a JSON error, so
// clients must cope with error bodies that are not JSON.
TEST(ArraySimServer, UnknownUriGetsHtmlPage) {
    SimHarness h;
    for (const char* path : {"/platform/1/no/such/thing", "/", "/platform/0/cluster/config"}) {
        SCOPED_TRACE(path);
        Reply r = h.Call("GET", path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.Header("Content-Type"), "text/html");
        EXPECT_NE(r.body.find("<html>"), std::string::npos);
    }
}

TEST(ArraySimServer, SnapshotsCreateListDelete) {
    SimHarness h;
    // Root() stands for /ifs: the snapshot path /ifs/data/x below maps onto Root()/data/x, and so
    // does the .snapshot copy read later.
    fs::create_directories(h.Root() + "/data/x");
    WriteFile(h.Root() + "/data/x/f", "content");
    const std::string list = "/platform/1/snapshot/snapshots";
    std::set<int64_t> ids;
    // Five names, one containing a space. The set size check that follows proves each snapshot got
    // a distinct id.
    for (const char* name : {"a", "b", "c d", "e", "f"}) ids.insert(h.Snap(name, "/ifs/data/x/"));
    EXPECT_EQ(ids.size(), 5u);

    // Paging: first ?limit, then ?resume alone.
    std::vector<std::string> names;
    // Records each page's length so the split can be checked as well as the combined order.
    std::vector<size_t> pageSizes;
    Reply r = h.Call("GET", list + "?limit=2");
    // The guard caps the loop at ten pages, so a resume token that never runs out fails the test
    // instead of hanging it.
    for (int guard = 0; guard < 10; ++guard) {
        ASSERT_EQ(r.status, 200) << r.body;
        json j = r.Json();
        EXPECT_EQ(j["total"], 5);
        pageSizes.push_back(j["snapshots"].size());
        for (const auto& s : j["snapshots"]) {
            names.push_back(s["name"]);
            EXPECT_EQ(s["path"], "/ifs/data/x");
            EXPECT_TRUE(s["id"].is_number_integer());
        }
        // A null resume marks the last page.
        if (j["resume"].is_null()) break;
        // Follow-up pages send only the token, yet they keep the size of 2 (the 2, 2, 1 split), so
        // the limit travels inside the token.
        r = h.Call("GET", list + "?resume=" + j["resume"].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c d", "e", "f"}));
    // Five snapshots at limit 2 give 2 + 2 + 1.
    EXPECT_EQ(pageSizes, (std::vector<size_t>{2, 2, 1}));
    std::string token = h.Call("GET", list + "?limit=2").Json()["resume"];
    // Sending limit and resume together is a 400, as are a token the server never issued and a
    // limit of zero.
    EXPECT_EQ(h.Call("GET", list + "?limit=2&resume=" + token).status, 400);
    EXPECT_EQ(h.Call("GET", list + "?resume=zz").status, 400);
    EXPECT_EQ(h.Call("GET", list + "?limit=0").status, 400);
    // With no limit, all five snapshots come in one page with a null resume.
    json all = h.Call("GET", list).Json();
    EXPECT_EQ(all["snapshots"].size(), 5u);
    EXPECT_TRUE(all["resume"].is_null());

    // Each row is one create body, with the expected status and the error code that Code() must
    // pull out of the reply.
    struct Bad {
        const char* name;
        std::string body;
        int status;
        const char* code;
    };
    const Bad kBad[] = {
        {"duplicate name", R"({"name":"a","path":"/ifs/data/x"})", 409, "AEC_CONFLICT"},
        {"missing path", R"({"name":"z","path":"/ifs/data/none"})", 404, "AEC_NOT_FOUND"},
        {"outside /ifs", R"({"name":"z","path":"/etc"})", 400, "AEC_BAD_REQUEST"},
        {"no name", R"({"path":"/ifs/data/x"})", 400, "AEC_ARG_REQUIRED"},
    };
    for (const auto& b : kBad) {
        SCOPED_TRACE(b.name);
        Reply bad = h.Call("POST", list, b.body);
        EXPECT_EQ(bad.status, b.status);
        EXPECT_EQ(Code(bad), b.code);
    }

    // Content is readable under .snapshot and goes away with the snapshot.
    const std::string copy = h.Root() + "/data/x/.snapshot/c d/f";
    // A snapshot's content is readable under .snapshot/<name> beneath the snapshotted directory,
    // with the space in the name kept as is.
    EXPECT_EQ(ReadFile(copy), "content");
    // The space must be percent-encoded in the URL. Deleting by name removes the snapshot's
    // .snapshot directory at once.
    EXPECT_EQ(h.Call("DELETE", list + "/c%20d").status, 204);
    EXPECT_FALSE(fs::exists(h.Root() + "/data/x/.snapshot/c d"));
    // Deletion also accepts the numeric id; the smallest id in the set is used here.
    EXPECT_EQ(h.Call("DELETE", list + "/" + std::to_string(*ids.begin())).status, 204);  // by id
    // A second delete of the already deleted name is a not-found with the AEC_NOT_FOUND code.
    EXPECT_EQ(Code(h.Call("DELETE", list + "/c%20d")), "AEC_NOT_FOUND");

    // A locked snapshot refuses deletion until unlocked.
    h.Control({{"lock", "b"}});
    // The lock control sets has_locks on the snapshot. A delete then answers 409 with a non-empty
    // message until the unlock control clears the lock.
    EXPECT_TRUE(h.Call("GET", list + "/b").Json()["snapshots"][0]["has_locks"].get<bool>());
    Reply locked = h.Call("DELETE", list + "/b");
    EXPECT_EQ(locked.status, 409);
    EXPECT_FALSE(locked.Json()["errors"][0]["message"].get<std::string>().empty());
    h.Control({{"unlock", "b"}});
    EXPECT_EQ(h.Call("DELETE", list + "/b").status, 204);
}

// With snapshotDir off, snapshots are still created, but no .snapshot directory appears and the
// settings report it as not accessible.
TEST(ArraySimServer, NoSnapshotDirOption) {
    arraysim::SimOptions o;
    o.snapshotDir = false;
    SimHarness h(o);
    h.Snap("s", "/ifs/data");
    EXPECT_FALSE(fs::exists(h.Root() + "/data/.snapshot"));
    EXPECT_FALSE(h.Call("GET", "/platform/1/snapshot/settings")
                     .Json()["settings"]["nfs_subdir_accessible"]
                     .get<bool>());
}

// Reads a whole changelist through ?limit then ?resume; returns its entries.
json ReadLins(SimHarness& h, const std::string& id, int limit,
              std::vector<size_t>* pages = nullptr) {
    // Only the first request sets the page size; each later one sends just the resume token. The
    // loop returns when resume is null. On a non-200 status or after 1000 pages it records a
    // failure and returns the entries gathered so far.
    json out = json::array();
    Reply r = h.Call(
        "GET", "/platform/1/snapshot/changelists/" + id + "/lins?limit=" + std::to_string(limit));
    for (int guard = 0; guard < 1000 && r.status == 200; ++guard) {
        json j = r.Json();
        // When given, pages receives each page's entry count, so callers can check how the
        // changelist was split.
        if (pages) pages->push_back(j["lins"].size());
        for (auto& e : j["lins"]) out.push_back(e);
        if (j["resume"].is_null()) return out;
        r = h.Call("GET", "/platform/1/snapshot/changelists/" + id +
                              "/lins?resume=" + j["resume"].get<std::string>());
    }
    ADD_FAILURE() << "paging failed: " << r.status << " " << r.body;
    return out;
}

// Posts a ChangelistCreate job for the older and newer snapshot ids and checks the status against
// expectStatus. It returns the job id only on 201 and 0 otherwise, so expected 400 or 404 cases
// pass without a job id.
int64_t StartJob(SimHarness& h, int64_t older, int64_t newer, int expectStatus = 201) {
    json body = {{"type", "ChangelistCreate"},
                 {"changelistcreate_params",
                  {{"older_snapid", older}, {"newer_snapid", newer}, {"retain_repstate", true}}}};
    Reply r = h.Call("POST", "/platform/3/job/jobs", body.dump());
    EXPECT_EQ(r.status, expectStatus) << r.body;
    return r.status == 201 ? r.Json()["id"].get<int64_t>() : 0;
}

// Returns the state field of the first job in the reply, such as "running", "failed" or
// "succeeded".
std::string JobState(SimHarness& h, int64_t job) {
    return h.Call("GET", "/platform/3/job/jobs/" + std::to_string(job)).Json()["jobs"][0]["state"];
}

TEST(ArraySimServer, ChangelistOverHttp) {
    SimHarness h;
    const std::string d = h.Root() + "/data/share";
    fs::create_directories(d + "/dir");
    WriteFile(d + "/f1", "one");
    WriteFile(d + "/dir/f2", "two");
    // Every entry in the tree, and the tree's root after it, goes through Age before the base
    // snapshot is taken.
    for (const auto& e : fs::recursive_directory_iterator(d)) Age(e.path().string());
    Age(d);
    // Two snapshots with no change between them; their pair later yields an empty changelist.
    int64_t base = h.Snap("base", "/ifs/data/share");
    int64_t same = h.Snap("same", "/ifs/data/share");
    WriteFile(d + "/f3", "three");
    fs::rename(d + "/f1", d + "/f1.moved");
    fs::remove(d + "/dir/f2");
    int64_t incr = h.Snap("incr", "/ifs/data/share");

    // Creating .snapshot inside the tree is the emulator's business: it shows up as no change.
    StartJob(h, base, same);
    // A changelist id is the two snapshot ids joined by an underscore, older first: for example,
    // ids 1 and 2 give "1_2".
    const std::string sameId = std::to_string(base) + "_" + std::to_string(same);
    EXPECT_EQ(h.Call("GET", "/platform/1/snapshot/changelists/" + sameId).Json()["num_entries"], 0);

    const std::string id = std::to_string(base) + "_" + std::to_string(incr);
    // Before its job has run, the changelist for base and incr does not exist.
    EXPECT_EQ(Code(h.Call("GET", "/platform/1/snapshot/changelists/" + id)), "AEC_NOT_FOUND");
    int64_t job = StartJob(h, base, incr);
    // The state is read right after the start with no waiting, and with the default job delay it
    // is already succeeded.
    EXPECT_EQ(JobState(h, job), "succeeded");
    json cl = h.Call("GET", "/platform/1/snapshot/changelists/" + id).Json();
    EXPECT_EQ(cl["root_path"], "/ifs/data/share");
    EXPECT_EQ(cl["changelists"][0]["snap1"], base);

    std::vector<size_t> pages;
    json lins = ReadLins(h, id, 2, &pages);
    std::vector<std::string> got;
    for (const auto& e : lins) {
        // The id is a decimal string. This test treats the bit 0x2000000000000000 as marking a
        // removed entry, which is where the " removed" suffix comes from.
        uint64_t lin = std::stoull(e["id"].get<std::string>());
        got.push_back(e["path"].get<std::string>() +
                      ((lin & 0x2000000000000000ULL) ? " removed" : "") + " " +
                      e["type"].get<std::string>());
        EXPECT_TRUE(e["atime"]["sec"].is_number_integer() &&
                    e["mtime"]["nsec"].is_number_integer());
    }
    // Sorting makes the check independent of the order the entries arrive in.
    std::sort(got.begin(), got.end());
    // Six entries in all. The two directories changed, f1 and dir/f2 show as removed, and f3 and
    // f1.moved appear as regular files, so a rename surfaces as a removal of the old name plus an
    // entry under the new one.
    EXPECT_EQ(got,
              (std::vector<std::string>{
                  "/ifs/data/share directory", "/ifs/data/share/dir directory",
                  "/ifs/data/share/dir/f2 removed regular", "/ifs/data/share/f1 removed regular",
                  "/ifs/data/share/f1.moved regular", "/ifs/data/share/f3 regular"}));
    // Six entries at limit 2 fill three pages exactly.
    EXPECT_EQ(pages, (std::vector<size_t>{2, 2, 2}));
    // Reading with a large limit returns the same entries in the same order, so paging changes
    // neither content nor order.
    EXPECT_EQ(ReadLins(h, id, 1000), lins);  // the default page holds it all

    // A token is bound to its changelist.
    std::string token =
        h.Call("GET", "/platform/1/snapshot/changelists/" + id + "/lins?limit=1").Json()["resume"];
    // A token taken from one changelist's lins is refused with 400 on another changelist, even one
    // that has no entries.
    EXPECT_EQ(h.Call("GET", "/platform/1/snapshot/changelists/" + sameId + "/lins?resume=" + token)
                  .status,
              400);

    // Deleting a changelist also makes its lins endpoint answer 404.
    EXPECT_EQ(h.Call("DELETE", "/platform/1/snapshot/changelists/" + id).status, 204);
    EXPECT_EQ(h.Call("GET", "/platform/1/snapshot/changelists/" + id + "/lins").status, 404);
}

// A long job_delay keeps a job running while its changelist stays absent. Then a zero delay with
// fail_next_jobs 1 makes only the next job fail, leaving no changelist, and the following job on
// the same pair succeeds.
TEST(ArraySimServer, JobsRunFailAndRefuse) {
    SimHarness h;
    fs::create_directories(h.Root() + "/data/a");
    int64_t s1 = h.Snap("s1", "/ifs/data");
    int64_t s2 = h.Snap("s2", "/ifs/data");
    int64_t other = h.Snap("other", "/ifs/data/a");

    h.Control({{"job_delay_ms", 600000}});
    int64_t running = StartJob(h, s1, s2);
    EXPECT_EQ(JobState(h, running), "running");
    // The literal 1_2 relies on s1 and s2 having received ids 1 and 2 in this fresh harness.
    EXPECT_EQ(h.Call("GET", "/platform/1/snapshot/changelists/1_2/lins").status, 404);

    h.Control({{"job_delay_ms", 0}, {"fail_next_jobs", 1}});
    // The pair's changelist is deleted before the retry, and the delete answers 204.
    EXPECT_EQ(h.Call("DELETE", "/platform/1/snapshot/changelists/1_2").status, 204);
    int64_t failed = StartJob(h, s1, s2);
    EXPECT_EQ(JobState(h, failed), "failed");
    EXPECT_EQ(h.Call("GET", "/platform/1/snapshot/changelists/1_2").status, 404);
    EXPECT_EQ(JobState(h, StartJob(h, s1, s2)), "succeeded");

    StartJob(h, s1, other, 400);  // different root paths
    StartJob(h, s2, s1, 400);     // wrong order
    StartJob(h, s1, 99, 404);     // no such snapshot
    // An unknown job id is a 404.
    EXPECT_EQ(h.Call("GET", "/platform/3/job/jobs/12345").status, 404);
    // Disabling changelist creation at runtime turns an otherwise valid pair into a 400.
    h.Control({{"changelist_create_enabled", false}});
    StartJob(h, s1, s2, 400);
}

// Each row adds one rule aimed at the config path. The next GET shows the fault, and the GET after
// it must be a normal 200.
TEST(ArraySimServer, InjectedFaults) {
    SimHarness h;
    const std::string config = "/platform/1/cluster/config";
    struct Case {
        const char* name;
        json rule;
        int status;  // -1: no answer at all
        const char* contentType;
        // Whether the returned body parses as JSON.
        bool jsonBody;
    };
    const Case kCases[] = {
        {"error",
         {{"action", "error"}, {"status", 503}, {"code", "AEC_SERVICE_UNAVAILABLE"}},
         503,
         "application/json",
         true},
        {"html", {{"action", "html"}, {"status", 502}}, 502, "text/html", false},
        {"drop", {{"action", "drop"}}, -1, "", false},
        {"truncate", {{"action", "truncate"}}, -1, "", false},
        {"malformed", {{"action", "malformed"}}, 200, "application/json", false},
        {"delay", {{"action", "delay"}, {"delay_ms", 5}}, 200, "application/json", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The row is const, so the rule is copied before the path is added.
        json rule = c.rule;
        rule["path"] = config;
        std::string error;
        ASSERT_TRUE(h.Sim().AddFaults(rule, error)) << error;
        Reply r = h.Call("GET", config);
        EXPECT_EQ(r.status, c.status);
        // drop and truncate produce no reply, so headers and body are checked only when a status
        // came back. malformed keeps the JSON content type, but its body fails to parse.
        if (c.status > 0) {
            EXPECT_EQ(r.Header("Content-Type"), c.contentType);
            EXPECT_EQ(!r.Json().is_discarded(), c.jsonBody) << r.body;
        }
        EXPECT_EQ(h.Call("GET", config).status, 200) << "a count-1 fault fires once";
    }
    // Rules match by path, so the settings endpoint carries no injected error code.
    EXPECT_EQ(Code(h.Call("GET", "/platform/1/snapshot/settings")), "") << "other paths untouched";

    // skip + count: requests 2 and 3 fail, the rest pass.
    Reply added = h.Call(
        "POST", "/arraysim/faults",
        R"({"rules":[{"method":"GET","path":"/platform/1/snapshot/settings","skip":1,"count":2,"action":"error","status":500}]})",
        {}, false);
    // Rules can also be added over HTTP. The 201 confirms the rule was stored.
    EXPECT_EQ(added.status, 201);
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i)
        statuses.push_back(h.Call("GET", "/platform/1/snapshot/settings").status);
    // skip 1 lets the first request through, count 2 fails the next two, and the fourth passes
    // again.
    EXPECT_EQ(statuses, (std::vector<int>{200, 500, 500, 200}));
    // A rule with an unknown action is refused with 400.
    EXPECT_EQ(h.Call("POST", "/arraysim/faults", R"({"action":"explode"})", {}, false).status, 400);
    // The list holds the six rules from the loop plus the skip rule, so rules that have already
    // fired are still listed.
    EXPECT_EQ(h.Call("GET", "/arraysim/faults", "", {}, false).Json()["rules"].size(), 7u);
    EXPECT_EQ(h.Call("DELETE", "/arraysim/faults", "", {}, false).status, 204);
    // The last logged request is the settings GET even though /arraysim calls came after it, so
    // requests to /arraysim are not written to the log.
    EXPECT_EQ(h.Call("GET", "/arraysim/requests", "", {}, false).Json()["requests"].back()["path"],
              "/platform/1/snapshot/settings");
}

TEST(ArraySimServer, HostileFaults) {
    SimHarness h;
    const std::string config = "/platform/1/cluster/config";
    const std::string normal = h.Call("GET", config).body;
    std::string error;

    // Bytes no JSON text can carry reach the client as they are.
    ASSERT_TRUE(h.Sim().AddFaults(
        {{"path", config}, {"action", "body"}, {"body_hex", "7b2261223a2263e9227d"}}, error))
        << error;
    // The injected bytes arrive exactly as written in hex, including a byte that is not valid
    // UTF-8.
    Reply raw = h.Call("GET", config);
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, "{\"a\":\"c\xe9\"}");

    // A trickled answer is the whole answer, only slow.
    ASSERT_TRUE(h.Sim().AddFaults(
        {{"path", config}, {"action", "trickle"}, {"chunk_bytes", 64}, {"interval_ms", 1}}, error))
        << error;
    // A 64-byte chunk every millisecond must add up to the body captured before any fault was set.
    Reply trickled = h.Call("GET", config);
    EXPECT_EQ(trickled.status, 200);
    EXPECT_EQ(trickled.body, normal);

    // Tokens handed out in turn; a forged one leads back to the first page.
    const std::string list = "/platform/1/snapshot/snapshots";
    // count -1 keeps the rule active for all three pages. Its tokens are given out in turn, and
    // sending one back still yields a 200 page.
    ASSERT_TRUE(h.Sim().AddFaults(
        {{"path", list}, {"action", "resume_cycle"}, {"count", -1}, {"tokens", {"a", "b"}}}, error))
        << error;
    std::vector<std::string> tokens;
    std::string next = list + "?limit=5";
    for (int i = 0; i < 3; ++i) {
        Reply page = h.Call("GET", next);
        ASSERT_EQ(page.status, 200) << page.body;
        tokens.push_back(page.Json()["resume"]);
        next = list + "?resume=" + tokens.back();
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "a"}));
    // Tokens outside the rule's list still go through normal checking.
    EXPECT_EQ(h.Call("GET", list + "?resume=zz").status, 400) << "other tokens are still checked";

    struct Bad {
        const char* name;
        json rule;
    };
    // Each malformed rule must be refused both by AddFaults and by the HTTP endpoint, which
    // answers 400.
    const Bad kBad[] = {
        {"cycle without tokens", {{"action", "resume_cycle"}}},
        {"cycle with an empty token", {{"action", "resume_cycle"}, {"tokens", {""}}}},
        {"trickle of nothing", {{"action", "trickle"}, {"chunk_bytes", 0}}},
        {"odd hex", {{"action", "body"}, {"body_hex", "7b2"}}},
        {"not hex", {{"action", "body"}, {"body_hex", "zz"}}},
    };
    for (const Bad& b : kBad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(h.Sim().AddFaults(b.rule, error));
        EXPECT_EQ(h.Call("POST", "/arraysim/faults", b.rule.dump(), {}, false).status, 400);
    }
}

// The faults that make a changelist lie: a removal of a file that did not
// change, a changelist of another tree, a key given twice.
TEST(ArraySimServer, ChangelistLyingFaults) {
    SimHarness h;
    const std::string d = h.Root() + "/data/share";
    fs::create_directories(d + "/keep");
    WriteFile(d + "/keep/f", "kept");
    int64_t base = h.Snap("base", "/ifs/data/share");
    WriteFile(d + "/new", "new");
    int64_t incr = h.Snap("incr", "/ifs/data/share");
    StartJob(h, base, incr);
    const std::string id = std::to_string(base) + "_" + std::to_string(incr);
    const std::string changelist = "/platform/1/snapshot/changelists/" + id;
    // With limit 1000, the whole changelist fits in one page, so plain serves as the baseline for
    // every fault below.
    const std::string lins = changelist + "/lins?limit=1000";
    const json plain = h.Call("GET", lins).Json()["lins"];
    std::string error;

    // lying_removal adds an entry for a file that never changed.
    ASSERT_TRUE(h.Sim().AddFaults({{"action", "lying_removal"},
                                   {"path", changelist},
                                   {"entry_path", "/ifs/data/share/keep/f"}},
                                  error))
        << error;
    const json lied = h.Call("GET", lins).Json()["lins"];
    // Exactly one extra entry, placed first.
    ASSERT_EQ(lied.size(), plain.size() + 1);
    EXPECT_EQ(lied[0]["path"], "/ifs/data/share/keep/f");
    EXPECT_EQ(lied[0]["type"], "regular");
    struct stat st = {};
    ASSERT_EQ(::lstat((d + "/keep/f").c_str(), &st), 0);
    // The invented entry's id is the file's inode with the removal bit set, read with lstat so
    // that a symlink would not be followed.
    EXPECT_EQ(std::stoull(lied[0]["id"].get<std::string>()),
              static_cast<uint64_t>(st.st_ino) | 0x2000000000000000ULL);
    EXPECT_EQ(h.Call("GET", lins).Json()["lins"], plain) << "fired once";

    for (const char* root : {"/ifs/other", "/"}) {
        SCOPED_TRACE(root);
        // count 2 covers both reads that follow, the changelist object and its lins.
        ASSERT_TRUE(h.Sim().AddFaults(
            {{"action", "foreign_root"}, {"path", changelist}, {"root_path", root}, {"count", 2}},
            error))
            << error;
        const json object = h.Call("GET", changelist).Json();
        EXPECT_EQ(object["root_path"], root);
        EXPECT_EQ(object["changelists"][0]["root_path"], root);
        std::set<std::string> moved, expected;
        const Reply page = h.Call("GET", lins);
        const json parsed = page.Json();
        for (const auto& e : parsed["lins"]) moved.insert(e["path"].get<std::string>());
        // Rewrites each baseline path under the new root. For root "/ifs/other",
        // "/ifs/data/share/new" becomes "/ifs/other/new"; for root "/" it becomes "/new", and the
        // share root itself becomes "/".
        const std::string prefix = std::string(root) == "/" ? "" : root;
        for (const auto& e : plain) {
            const std::string rel = e["path"].get<std::string>().substr(15);  // "/ifs/data/share"
            expected.insert(rel.empty() && prefix.empty() ? "/" : prefix + rel);
        }
        EXPECT_EQ(moved, expected) << page.body;
    }

    // Each reader of a repeated key sees what it keeps: the last one is what the fault adds.
    struct Repeat {
        const char* name;
        json rule;
        const char* after;  // the answer's text ends with this
    };
    // Each row names the key to repeat and the text the body must end with once the fault appends
    // it last.
    const std::vector<Repeat> repeats = {
        {"an empty lins last", {{"key", "lins"}}, R"(,"lins":[]})"},
        {"a resume of null", {{"key", "resume"}, {"value", "null"}}, R"(,"resume":null})"},
    };
    for (const Repeat& r : repeats) {
        SCOPED_TRACE(r.name);
        json rule = r.rule;
        // The action and path are merged into the row's key and value before the rule is added.
        rule.update({{"action", "duplicate_key"}, {"path", changelist}});
        ASSERT_TRUE(h.Sim().AddFaults(rule, error)) << error;
        const std::string body = h.Call("GET", lins).body;
        ASSERT_GT(body.size(), std::string(r.after).size());
        EXPECT_EQ(body.substr(body.size() - std::string(r.after).size()), r.after);
    }
    // in_entry puts the repeated key inside the first entry. Its value is that entry's id with the
    // removal bit set, which a reader keeping the last key sees as a removal.
    ASSERT_TRUE(h.Sim().AddFaults(
        {{"action", "duplicate_key"}, {"path", changelist}, {"key", "id"}, {"in_entry", true}},
        error))
        << error;
    const std::string body = h.Call("GET", lins).body;
    const std::string first = plain[0]["id"];
    EXPECT_NE(body.find(",\"id\":\"" + std::to_string(std::stoull(first) | 0x2000000000000000ULL) +
                        "\"}"),
              std::string::npos)
        << body;
    // nlohmann keeps the last of two keys, as a reader that is fooled would.
    EXPECT_EQ(json::parse(body)["lins"][0]["id"],
              std::to_string(std::stoull(first) | 0x2000000000000000ULL));

    // AddFaults refuses a lying_removal without entry_path, a duplicate_key whose value is not
    // valid JSON, and a foreign_root whose root is not absolute.
    EXPECT_FALSE(h.Sim().AddFaults({{"action", "lying_removal"}}, error)) << "needs entry_path";
    EXPECT_FALSE(h.Sim().AddFaults({{"action", "duplicate_key"}, {"value", "[1,"}}, error));
    EXPECT_FALSE(h.Sim().AddFaults({{"action", "foreign_root"}, {"root_path", "x"}}, error));
}

// The percent-encoded %E9 is decoded to a raw byte, and the 404 message names the snapshot with
// that byte unchanged.
TEST(ArraySimServer, NamesThatAreNotUtf8InAnswers) {
    SimHarness h;
    // The error answer names the snapshot asked for, bytes and all, as the array does.
    Reply missing = h.Call("GET", "/platform/1/snapshot/snapshots/caf%E9");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("caf\xe9"), std::string::npos) << missing.body;
}

// rotate_session answers normally but sends a new isisessid in Set-Cookie. The old id is then
// refused, while the new id works with the unchanged CSRF token. An expire_sessions fault then
// ends the new session too.
TEST(ArraySimServer, SessionFaults) {
    SimHarness h;
    const std::string config = "/platform/1/cluster/config";
    Login login = LogIn(h);
    std::string error;
    ASSERT_TRUE(h.Sim().AddFaults({{"path", config}, {"action", "rotate_session"}}, error))
        << error;
    Reply rotated = h.Call("GET", config, "", SessionHeaders(login, h.Sim().Url()), false);
    EXPECT_EQ(rotated.status, 200);
    std::string cookie = rotated.Header("Set-Cookie");
    ASSERT_EQ(cookie.rfind("isisessid=", 0), 0u) << cookie;
    // Offset 10 skips "isisessid=", and the value runs up to the first semicolon.
    Login fresh{cookie.substr(10, cookie.find(';') - 10), login.csrf};
    EXPECT_NE(fresh.sessionId, login.sessionId);
    EXPECT_EQ(h.Call("GET", config, "", SessionHeaders(login, h.Sim().Url()), false).status, 401);
    EXPECT_EQ(h.Call("GET", config, "", SessionHeaders(fresh, h.Sim().Url()), false).status, 200);

    ASSERT_TRUE(h.Sim().AddFaults({{"path", config}, {"action", "expire_sessions"}}, error))
        << error;
    EXPECT_EQ(h.Call("GET", config, "", SessionHeaders(fresh, h.Sim().Url()), false).status, 401);
}

// Synthetic mode with 2500 entries lists exactly two snapshots. Their changelist holds 2500
// entries, which a limit of 1000 splits into 1000, 1000 and 500.
TEST(ArraySimServer, SyntheticChangelistPairs) {
    arraysim::SimOptions o;
    o.synthetic.entries = 2500;
    SimHarness h(o);
    json snaps = h.Call("GET", "/platform/1/snapshot/snapshots").Json()["snapshots"];
    ASSERT_EQ(snaps.size(), 2u);
    int64_t job = StartJob(h, snaps[0]["id"], snaps[1]["id"]);
    EXPECT_EQ(JobState(h, job), "succeeded");
    std::vector<size_t> pages;
    EXPECT_EQ(ReadLins(h, "1_2", 1000, &pages).size(), 2500u);
    EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
}

// With a root as well, a snapshot taken in synthetic mode shows an empty directory where the
// array shows its content, so that a host mounting the root can run a whole job; it goes with
// the snapshot. Its changelists stay synthetic.
TEST(ArraySimServer, SyntheticSnapshotDirectoryUnderRoot) {
    TempDir dir;
    const std::string root = dir.Path() + "/ifs";
    fs::create_directories(root + "/data/synthetic");
    arraysim::SimOptions o;
    o.root = root;
    o.synthetic.entries = 1200;
    SimHarness h(o);
    const int64_t older = h.Snap("older", "/ifs/data/synthetic");
    const int64_t newer = h.Snap("newer", "/ifs/data/synthetic");
    const std::string shown = root + "/data/synthetic/.snapshot/newer";
    EXPECT_TRUE(fs::is_directory(shown));
    // The synthetic snapshot's directory exists and is empty.
    EXPECT_TRUE(fs::is_empty(shown));
    // A path that the root lacks is snapshotted as before, without a directory.
    h.Snap("elsewhere", "/ifs/data/none");
    // No directory is created for the path the root lacks.
    EXPECT_FALSE(fs::exists(root + "/data/none"));

    int64_t job = StartJob(h, older, newer);
    EXPECT_EQ(JobState(h, job), "succeeded");
    const std::string pair = std::to_string(older) + "_" + std::to_string(newer);
    // The changelist still has the synthetic count, regardless of the empty directories on disk.
    EXPECT_EQ(ReadLins(h, pair, 1000, nullptr).size(), 1200u);

    EXPECT_EQ(h.Call("DELETE", "/platform/1/snapshot/snapshots/newer").status, 204);
    // Deleting one snapshot removes only its own directory; the older one stays.
    EXPECT_FALSE(fs::exists(shown));
    EXPECT_TRUE(fs::is_directory(root + "/data/synthetic/.snapshot/older"));
}

TEST(ArraySimServer, Tls) {
    TempDir certs;
    // MakeTestCertificates writes the server certificate and key plus two CA files into the
    // directory.
    ASSERT_TRUE(snapscan_test::MakeTestCertificates(certs.Path()).ok);
    arraysim::SimOptions o;
    o.certFile = certs.Path() + "/server.pem";
    o.keyFile = certs.Path() + "/server.key";
    SimHarness h(o);
    // Giving both a certificate and a key switches the URL to https.
    ASSERT_EQ(h.Sim().Url().rfind("https://", 0), 0u);
    struct Case {
        const char* name;
        std::string ca;
        bool ok;
    };
    const Case kCases[] = {{"trusted CA", certs.Path() + "/ca.pem", true},
                           {"other CA", certs.Path() + "/other-ca.pem", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        httplib::Client client(h.Sim().Url());
        client.set_ca_cert_path(c.ca.c_str());
        client.enable_server_certificate_verification(true);
        client.set_basic_auth("tester", "pa ss:word");
        auto r = client.Get("/platform/1/cluster/config");
        // httplib's result is false when no response came back, which is what a failed certificate
        // check yields here.
        EXPECT_EQ(static_cast<bool>(r), c.ok);
        if (r) {
            EXPECT_EQ(r->status, 200);
        }
    }
    // After the harness is pointed at the trusted CA, the session flow works over TLS as well.
    h.SetCaFile(certs.Path() + "/ca.pem");
    Login login = LogIn(h);
    Reply r = h.Call("GET", "/platform/1/cluster/config", "", SessionHeaders(login, h.Sim().Url()),
                     false);
    EXPECT_EQ(r.status, 200);

    arraysim::SimOptions bad = o;
    bad.root = certs.Path();
    bad.certFile = certs.Path() + "/missing.pem";
    arraysim::ArraySim sim(bad);
    std::string error;
    // A missing certificate file makes Start fail with an error that mentions the certificate.
    EXPECT_FALSE(sim.Start(error));
    EXPECT_NE(error.find("certificate"), std::string::npos);
}

// Start must fail, with a non-empty error, for a bind to every address, for missing root, and for
// a certificate given without a key.
TEST(ArraySimServer, RefusesNonLoopbackAndBadOptions) {
    struct Case {
        const char* name;
        arraysim::SimOptions options;
    };
    arraysim::SimOptions wide;
    wide.root = "/tmp";
    wide.bind = "0.0.0.0";
    arraysim::SimOptions noRoot;
    arraysim::SimOptions halfTls;
    halfTls.root = "/tmp";
    halfTls.certFile = "/tmp/x.pem";
    const Case kCases[] = {
        {"any address", wide}, {"no root", noRoot}, {"cert without key", halfTls}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        arraysim::ArraySim sim(c.options);
        std::string error;
        EXPECT_FALSE(sim.Start(error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace arraysim_test
