// The array's resources: sessions, cluster version, snapshots, job types, jobs, changelists.
#include <algorithm>
#include <ctime>

#include "tools/arraysim/lins_page.h"
#include "tools/arraysim/resume_token.h"
#include "tools/arraysim/server_impl.h"
#include "tools/arraysim/synthetic_changelist.h"

namespace arraysim {

namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// State is always reported as active, and expiry, alias, schedule and target are fixed nulls or
// zeros; only id, name, path, created, size and lock state come from the snapshot.
json SnapshotJson(const Snapshot& s) {
    return {{"id", s.id},           {"name", s.name},     {"path", s.path},
            {"created", s.created}, {"expires", nullptr}, {"alias", nullptr},
            {"state", "active"},    {"size", s.size},     {"has_locks", s.locked},
            {"schedule", nullptr},  {"shadow_bytes", 0},  {"pct_filesystem", 0.0},
            {"pct_reserve", 0.0},   {"target_id", 0},     {"target_name", nullptr}};
}

// Builds the changelist id from the two snapshot ids, e.g. 3 and 7 give "3_7", the same form the
// changelist routes match with \d+_\d+.
std::string PairKey(int64_t older, int64_t newer) {
    return std::to_string(older) + "_" + std::to_string(newer);
}

}  // namespace

// Resources live under /platform/<N>/ and are served at every N from the one they appeared in.
std::string Platform(const std::string& rest) { return R"(/platform/(\d+))" + rest; }

// matches[1] is the platform number from Platform's capture group and holds digits only. The
// length test keeps stoi in range: "12" with minimum 1 passes, while "10000" gets 404 without
// being parsed.
bool VersionAtLeast(const Request& req, Response& res, int minimum) {
    const std::string v = req.matches[1];
    if (v.size() < 4 && std::stoi(v) >= minimum) return true;
    res.status = 404;  // the error handler turns it into the web server's page
    return false;
}

// Reads ?limit / ?resume of a paged list. The first page may carry limit; a follow-up carries
// resume and nothing else, as on the array.
bool PageRequest(const Request& req, Response& res, const std::string& list, uint64_t defaultLimit,
                 uint64_t& limit, bool& resumed, ResumePoint& point) {
    // A resume token carries its own limit and list name, so any other parameter next to it is
    // refused.
    resumed = req.has_param("resume");
    if (resumed) {
        if (req.params.size() != 1) {
            SendError(res, ApiError::BadRequest("resume may not be combined with other arguments"));
            return false;
        }
        // The list name in the token must match the one being paged, so a token from the snapshot
        // list or from another changelist is refused.
        if (!DecodeResume(req.get_param_value("resume"), point) || point.list != list) {
            SendError(res, ApiError::BadRequest("Invalid resume token"));
            return false;
        }
        limit = point.limit;
        return true;
    }
    limit = defaultLimit;
    if (req.has_param("limit")) {
        const std::string text = req.get_param_value("limit");
        // Accepts only 1 to 9 decimal digits with a value above zero, so stoull can neither throw
        // nor overflow: "0", "-5", "" and "1000000000" are all rejected.
        if (text.empty() || text.size() > 9 ||
            text.find_first_not_of("0123456789") != std::string::npos || std::stoull(text) == 0) {
            SendError(res, ApiError::BadRequest("Invalid value for limit: '" + text + "'"));
            return false;
        }
        limit = std::stoull(text);
    }
    return true;
}

// Returns a changelist only once its visibleAt time has passed; before then it is reported as
// absent even though the record exists.
const ChangelistRecord* ArraySim::Impl::VisibleChangelist(const std::string& key) {
    auto it = changelists.find(key);
    if (it == changelists.end() || Clock::now() < it->second.visibleAt) return nullptr;
    return &it->second;
}

void ArraySim::Impl::RegisterApiRoutes() {
    // Sessions.
    Api("POST", "/session/1/session", [this](const Request& req, Response& res) {
        json body;
        // ParseJsonBody writes the error response itself when it fails, so the handler only
        // returns.
        if (!ParseJsonBody(req, res, &body)) return;
        const json& user = body.value("username", json());
        const json& password = body.value("password", json());
        const json& services = body.value("services", json());
        if (!user.is_string() || !password.is_string() || !services.is_array()) {
            return SendError(
                res, {400, "AEC_ARG_REQUIRED", "username, password and services are required"});
        }
        // Credentials are checked against the single configured user; nothing else can log in.
        if (user.get<std::string>() != options.user ||
            password.get<std::string>() != options.password) {
            // The 401 carries an empty error code, and the extra header states the reason.
            SendError(res, ApiError{401, "", "authorization required"});
            res.set_header("X-Arraysim-Auth", "bad username or password");
            return;
        }
        std::string id, csrf;
        // Open fills the session id and CSRF token that become the two cookies below.
        sessions.Open(options.user, id, csrf);
        // Secure is added only when the server runs with TLS.
        std::string secure = tls ? "; Secure" : "";
        res.set_header("Set-Cookie", "isisessid=" + id + "; path=/; HttpOnly" + secure);
        res.set_header("Set-Cookie", "isicsrf=" + csrf + "; path=/" + secure);
        // The services list from the request is echoed back unchanged.
        SendJson(res, 201,
                 {{"services", services},
                  {"username", options.user},
                  {"timeout_absolute", sessions.MaxSeconds()},
                  {"timeout_inactive", sessions.IdleSeconds()}});
    });
    // Reports the configured user and timeouts without checking any cookie.
    Api("GET", "/session/1/session", [this](const Request&, Response& res) {
        SendJson(res, 200,
                 {{"services", {"platform"}},
                  {"username", options.user},
                  {"timeout_absolute", sessions.MaxSeconds()},
                  {"timeout_inactive", sessions.IdleSeconds()}});
    });
    Api("DELETE", "/session/1/session", [this](const Request& req, Response& res) {
        // Closes whatever session the isisessid cookie names and answers 204 in every case.
        sessions.Close(CookieValue(req.get_header_value("Cookie"), "isisessid"));
        res.status = 204;
    });

    // Cluster identity and version.
    Api("GET", Platform("/cluster/config"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        // rfind('v', 0) == 0 is a starts-with test, so a leading v is dropped: "v9.1.0" becomes
        // "9_1_0" and the build reads "B_9_1_0_049(RELEASE)".
        std::string digits = options.release.substr(options.release.rfind('v', 0) == 0 ? 1 : 0);
        std::replace(digits.begin(), digits.end(), '.', '_');
        std::string build = "B_" + digits + "_049(RELEASE)";
        SendJson(
            res, 200,
            {{"name", options.clusterName},
             {"guid", "000e1e8c94d0f1ee9e57d22c1c5f8a1d5e0b"},
             {"local_devid", 1},
             {"local_lnn", 1},
             {"has_quorum", true},
             {"is_compliance", false},
             {"is_virtual", false},
             {"is_vonefs", false},
             {"devices", json::array({{{"devid", 1}, {"guid", "000e1e8c94d0f1ee"}, {"lnn", 1}}})},
             {"timezone",
              {{"abbreviation", "UTC"}, {"name", "UTC"}, {"path", "UTC"}, {"custom", ""}}},
             {"onefs_version",
              {{"build", build},
               {"release", options.release},
               {"revision", "576460752303423488"},
               {"type", "Isilon OneFS"},
               {"version",
                "Isilon OneFS " + options.release + " " + build + ": 0x800005000100031"}}}});
    });

    // Snapshot settings.
    Api("GET", Platform("/snapshot/settings"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        // Every setting is fixed except nfs_subdir_accessible, which follows options.snapshotDir.
        SendJson(res, 200,
                 {{"settings",
                   {{"autocreate", true},
                    {"autodelete", true},
                    {"global_visible_accessible", true},
                    {"local_root_accessible", true},
                    {"local_root_visible", true},
                    {"local_subdir_accessible", true},
                    {"nfs_root_accessible", true},
                    {"nfs_root_visible", true},
                    {"nfs_subdir_accessible", options.snapshotDir},
                    {"reserve", 0.0},
                    {"service", true}}}});
    });

    // Job type of changelist jobs.
    Api("GET", Platform("/job/types/([^/]+)"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        // matches[2] is the job type name from the second capture group; only ChangelistCreate
        // exists.
        if (req.matches[2] != "ChangelistCreate") {
            return SendError(res, ApiError::NotFound("Job type '" + std::string(req.matches[2]) +
                                                     "' not found"));
        }
        const JobTypeSettings& t = changelistType;
        SendJson(res, 200,
                 {{"types", json::array({{{"id", "ChangelistCreate"},
                                          {"enabled", t.enabled},
                                          {"policy", t.policy},
                                          {"priority", t.priority},
                                          {"schedule", t.schedule},
                                          {"allow_multiple_instances", t.allowMultipleInstances},
                                          {"description",
                                           "Create a list of changes between two snapshots "
                                           "with matching root paths"},
                                          {"exclusion_set", ""},
                                          {"hidden", false}}})}});
    });
    Api("PUT", Platform("/job/types/([^/]+)"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        if (req.matches[2] != "ChangelistCreate") {
            return SendError(res, ApiError::NotFound("Job type '" + std::string(req.matches[2]) +
                                                     "' not found"));
        }
        json body;
        if (!ParseJsonBody(req, res, &body)) return;
        // Edits a copy and stores it only after every field has passed, so one bad field leaves
        // all settings unchanged.
        JobTypeSettings t = changelistType;
        for (const auto& item : body.items()) {
            const std::string& k = item.key();
            const json& v = item.value();
            // schedule accepts any JSON value; each other field must have its exact type.
            bool ok = (k == "enabled" && v.is_boolean()) || (k == "policy" && v.is_string()) ||
                      (k == "priority" && v.is_number_integer()) || k == "schedule" ||
                      (k == "allow_multiple_instances" && v.is_boolean());
            if (!ok)
                return SendError(res, ApiError::BadRequest("Field '" + k +
                                                           "' is not settable or has a bad type"));
            if (k == "enabled") t.enabled = v.get<bool>();
            if (k == "policy") t.policy = v.get<std::string>();
            if (k == "priority") t.priority = v.get<int>();
            if (k == "schedule") t.schedule = v;
            if (k == "allow_multiple_instances") t.allowMultipleInstances = v.get<bool>();
        }
        changelistType = t;
        res.status = 204;
    });

    // Snapshots.
    Api("GET", Platform("/snapshot/snapshots"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        uint64_t limit = 0;
        bool resumed = false;
        ResumePoint point;
        // The UINT32_MAX default lets a first page without limit return the whole list.
        if (!PageRequest(req, res, "snapshots", UINT32_MAX, limit, resumed, point)) return;
        // For snapshots the resume position is the id of the last snapshot served, and ListAfter
        // starts past it.
        int64_t after = resumed ? static_cast<int64_t>(point.position) : 0;
        std::vector<const Snapshot*> page = snapshots.ListAfter(after, limit);
        json items = json::array();
        for (const Snapshot* s : page) items.push_back(SnapshotJson(*s));
        json resume = nullptr;
        // Asks for one more snapshot beyond the page, so no token is sent when the page ends the
        // list: ids 1 to 5 with limit 2 give pages 1-2, 3-4 and 5, the last without resume.
        if (!page.empty() && !snapshots.ListAfter(page.back()->id, 1).empty()) {
            resume = EncodeResume({"snapshots", limit, static_cast<uint64_t>(page.back()->id)});
        }
        SendJson(res, 200,
                 {{"snapshots", items}, {"resume", resume}, {"total", snapshots.Count()}});
    });
    Api("POST", Platform("/snapshot/snapshots"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        json body;
        if (!ParseJsonBody(req, res, &body)) return;
        const json& name = body.value("name", json());
        const json& path = body.value("path", json());
        if (!name.is_string() || !path.is_string()) {
            return SendError(res, {400, "AEC_ARG_REQUIRED", "name and path are required strings"});
        }
        Snapshot created;
        ApiError error =
            snapshots.Create(name.get<std::string>(), path.get<std::string>(), &created);
        if (!error.Ok()) return SendError(res, error);
        SendJson(res, 201, SnapshotJson(created));
    });
    Api("GET", Platform("/snapshot/snapshots/(.+)"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        // matches[2] is the whole rest of the path, so names containing slashes are looked up as
        // they stand.
        const Snapshot* s = snapshots.Find(req.matches[2]);
        if (!s)
            return SendError(res, ApiError::NotFound("Snapshot '" + std::string(req.matches[2]) +
                                                     "' not found"));
        SendJson(res, 200, {{"snapshots", json::array({SnapshotJson(*s)})}});
    });
    Api("DELETE", Platform("/snapshot/snapshots/(.+)"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        ApiError error = snapshots.Delete(req.matches[2]);
        if (!error.Ok()) return SendError(res, error);
        res.status = 204;
    });

    // Changelist jobs.
    Api("POST", Platform("/job/jobs"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        json body;
        if (!ParseJsonBody(req, res, &body)) return;
        // A missing type compares as the empty string and gets the same 400.
        if (body.value("type", "") != "ChangelistCreate") {
            return SendError(
                res, ApiError::BadRequest("Only ChangelistCreate jobs can be started here"));
        }
        if (!changelistType.enabled) {
            return SendError(res, ApiError::BadRequest("Job type ChangelistCreate is disabled"));
        }
        const json params = body.value("changelistcreate_params", json());
        if (!params.is_object() || !params.value("older_snapid", json()).is_number_integer() ||
            !params.value("newer_snapid", json()).is_number_integer()) {
            return SendError(res, {400, "AEC_ARG_REQUIRED",
                                   "changelistcreate_params needs older_snapid and newer_snapid"});
        }
        int64_t older = params["older_snapid"].get<int64_t>(),
                newer = params["newer_snapid"].get<int64_t>();
        const Snapshot* a = snapshots.FindId(older);
        const Snapshot* b = snapshots.FindId(newer);
        if (!a || !b) {
            // Names the missing id, the older one when both are missing.
            return SendError(
                res,
                ApiError::NotFound("Snapshot " + std::to_string(a ? newer : older) + " not found"));
        }
        // Existence is checked first, so an unknown id gives 404 even when the order is also
        // wrong.
        if (older >= newer)
            return SendError(res,
                             ApiError::BadRequest("older_snapid must be older than newer_snapid"));
        if (a->path != b->path) {
            return SendError(
                res, ApiError::BadRequest("Snapshots " + std::to_string(older) + " and " +
                                          std::to_string(newer) + " have different root paths"));
        }
        bool createDiffs = false;
        ApiError diffsError;
        // CreateDiffsParam either sets createDiffs or fills diffsError for the response.
        if (!CreateDiffsParam(params, options.release, createDiffs, diffsError))
            return SendError(res, diffsError);
        Job job;
        // Job ids increase from nextJobId and are never reused.
        job.id = nextJobId++;
        job.older = older;
        job.newer = newer;
        job.createdEpoch = static_cast<int64_t>(std::time(nullptr));
        job.createDiffs = createDiffs;
        const std::string key = PairKey(older, newer);
        auto existing = changelists.find(key);
        // A pair that already has a changelist gets a job that is done at once; the stored record
        // is kept, and no injected failure is consumed.
        if (existing != changelists.end()) {
            job.readyAt = Clock::now();  // a finished changelist for the pair: nothing to do
        } else {
            job.readyAt = Clock::now() + std::chrono::milliseconds(jobDelayMs);
            // Each job that would build a changelist consumes one injected failure; a failing job
            // stores no changelist, so later lookups of the pair get 404.
            if (failNextJobs > 0) {
                --failNextJobs;
                job.fails = true;
                job.failedState = failedJobState;
            } else {
                ChangelistRecord cl;
                cl.id = key;
                cl.jobId = job.id;
                cl.rootPath = a->path;
                cl.snap1 = older;
                cl.snap2 = newer;
                // A synthetic listing is used when either snapshot is synthetic or lacks a
                // manifest; otherwise the changes are computed from both manifests, using the keys
                // only when both snapshots have them.
                if (a->synthetic || b->synthetic || !a->manifest || !b->manifest) {
                    cl.source = MakeSyntheticChangelist(options.synthetic, a->path,
                                                        options.removedTypeText);
                } else if (a->keys && b->keys) {
                    cl.source = MakeStoredChangelist(ComputeChangelist(
                        *a->manifest, *a->keys, *b->manifest, *b->keys, options.removedTypeText));
                } else {
                    cl.source = MakeStoredChangelist(
                        ComputeChangelist(*a->manifest, *b->manifest, options.removedTypeText));
                }
                if (createDiffs) {
                    // The array computes the ranges in the job that builds the changelist.
                    cl.regions = MakeChangelistRegions(*a, *b, options.diffBlockBytes);
                    // Listed ranges are filled in only when both snapshots are real, since only
                    // then is the source built from manifests.
                    if (!a->synthetic && !b->synthetic) cl.regions->ComputeListed(*cl.source);
                }
                // The changelist appears changelistDelayMs after the job reports success, so a
                // client that reads it right after a succeeded job can still get 404.
                cl.visibleAt = job.readyAt + std::chrono::milliseconds(changelistDelayMs);
                // The record is stored now but stays hidden until visibleAt.
                changelists[key] = std::move(cl);
            }
        }
        jobs[job.id] = job;
        SendJson(res, 201, {{"id", job.id}});
    });
    Api("GET", Platform(R"(/job/jobs/(\d+))"), [this](const Request& req, Response& res) {
        if (!VersionAtLeast(req, res, 1)) return;
        const std::string idText = req.matches[2];
        // Ids of 18 or more digits are treated as not found without parsing, which keeps stoll in
        // range.
        auto it = idText.size() < 18 ? jobs.find(std::stoll(idText)) : jobs.end();
        if (it == jobs.end())
            return SendError(res, ApiError::NotFound("Job " + idText + " not found"));
        const Job& job = it->second;
        bool done = Clock::now() >= job.readyAt;
        // Until readyAt a job is running; after it the state is the injected failure state or
        // succeeded.
        std::string state = !done ? "running" : job.fails ? job.failedState : "succeeded";
        SendJson(
            res, 200,
            {{"jobs", json::array({{{"id", job.id},
                                    {"type", "ChangelistCreate"},
                                    {"state", state},
                                    {"current_phase", done ? 4 : 2},
                                    {"total_phases", 4},
                                    {"policy", changelistType.policy},
                                    {"priority", changelistType.priority},
                                    {"create_time", job.createdEpoch},
                                    {"start_time", job.createdEpoch},
                                    {"end_time", done ? json(job.createdEpoch) : json(nullptr)},
                                    {"changelistcreate_params",
                                     {{"older_snapid", job.older},
                                      {"newer_snapid", job.newer},
                                      {"retain_repstate", true},
                                      {"create_diffs", job.createDiffs}}}}})}});
    });

    // Changelists.
    auto visible = [this](const std::string& key) -> const ChangelistRecord* {
        // The same visibility rule as VisibleChangelist, captured by value into the changelist
        // handlers.
        auto it = changelists.find(key);
        if (it == changelists.end() || Clock::now() < it->second.visibleAt) return nullptr;
        return &it->second;
    };
    Api("GET", Platform(R"(/snapshot/changelists/(\d+_\d+))"),
        [visible](const Request& req, Response& res) {
            if (!VersionAtLeast(req, res, 1)) return;
            const ChangelistRecord* cl = visible(req.matches[2]);
            if (!cl)
                return SendError(
                    res,
                    ApiError::NotFound("Changelist " + std::string(req.matches[2]) + " not found"));
            json item = {
                {"id", cl->id},       {"job_id", cl->jobId}, {"root_path", cl->rootPath},
                {"snap1", cl->snap1}, {"snap2", cl->snap2},  {"num_entries", cl->source->Size()},
                {"status", "success"}};
            // Readers that expect the collection wrapper and readers that expect the bare object
            // both find what they look for.
            json body = item;
            // The item appears both at top level and inside a one-element changelists array.
            body["changelists"] = json::array({item});
            SendJson(res, 200, body);
        });
    Api("GET", Platform(R"(/snapshot/changelists/(\d+_\d+)/lins)"),
        [this, visible](const Request& req, Response& res) {
            if (!VersionAtLeast(req, res, 1)) return;
            const std::string key = req.matches[2];
            const ChangelistRecord* cl = visible(key);
            if (!cl) return SendError(res, ApiError::NotFound("Changelist " + key + " not found"));
            uint64_t limit = 0;
            bool resumed = false;
            ResumePoint point;
            // The changelist key is the list name, so a resume token only pages the changelist it
            // came from; the default page size is options.pageSize.
            if (!PageRequest(req, res, key, options.pageSize, limit, resumed, point)) return;
            // A non-zero changelistPageSize overrides both a requested limit and the limit carried
            // in a token.
            if (changelistPageSize != 0)
                limit = changelistPageSize;  // an array that pages as it likes
            uint64_t offset = resumed ? point.position : 0;
            uint64_t total = cl->source->Size();
            // An offset equal to total is allowed and yields an empty page; only one past it is
            // refused.
            if (offset > total) return SendError(res, ApiError::BadRequest("Invalid resume token"));
            // With 10 entries and limit 4, offsets 0 and 4 get 4 entries and a token, and offset 8
            // gets 2 entries with next 10, so no token is sent.
            const uint64_t count = std::min(limit, total - offset);
            const uint64_t next = offset + count;
            const std::string resume =
                next < total ? EncodeResume({key, limit, next}) : std::string();
            res.status = 200;
            // Moved in rather than copied by set_content: a page is large.
            res.body = LinsPageJson(*cl->source, offset, count, resume, total);
            res.set_header("Content-Type", "application/json");
        });
    Api("DELETE", Platform(R"(/snapshot/changelists/(\d+_\d+))"),
        [this](const Request& req, Response& res) {
            if (!VersionAtLeast(req, res, 1)) return;
            // Erasing ignores visibleAt, so a changelist that is not yet visible can be deleted
            // too; the job that made it stays.
            if (changelists.erase(req.matches[2]) == 0) {
                return SendError(
                    res,
                    ApiError::NotFound("Changelist " + std::string(req.matches[2]) + " not found"));
            }
            res.status = 204;
        });
    // The region routes are registered after all the routes above.
    RegisterRegionRoutes();
}

}  // namespace arraysim
