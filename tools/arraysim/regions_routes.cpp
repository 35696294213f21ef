// Changed byte ranges of changelists built with create_diffs: the job's parameter, the entries
// endpoint with diff_regions, and the per-file diff-regions endpoint.
#include <charconv>
#include <cstdio>

#include "tools/arraysim/json_bytes.h"
#include "tools/arraysim/server_impl.h"

namespace arraysim {

namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

// Changed ranges came with release 8.2.2; they are served from API version 10 on.
constexpr int kRegionsApiVersion = 10;

// "v8.2.2.0" (or without the "v"): whether it is 8.2.2 or later.
bool ReleaseKeepsRegions(const std::string& release) {
    unsigned major = 0, minor = 0, patch = 0;
    const char* text = release.c_str();
    if (*text == 'v' || *text == 'V') ++text;
    // The format stops after three numbers, so a fourth component such as ".0" is ignored.
    const int read = std::sscanf(text, "%u.%u.%u", &major, &minor, &patch);
    // With fewer than two numbers read, the release is treated as older.
    if (read < 2) return false;
    if (major != 8) return major > 8;
    if (minor != 2) return minor > 2;
    return patch >= 2;
}

// Accepts only a non-empty run of decimal digits that fits in uint64_t; trailing characters or
// overflow make it fail.
bool ParseLin(const std::string& text, uint64_t& lin) {
    const char* end = text.data() + text.size();
    auto parsed = std::from_chars(text.data(), end, lin);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

void AppendNumber(std::string& out, uint64_t value) {
    // 24 bytes hold the 20 digits of the largest uint64_t.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Also closes the top-level object with '}', so the caller must leave it open. An empty resume is
// written as null.
void AppendResumeAndTotal(std::string& out, const std::string& resume, uint64_t total) {
    out.append(",\"resume\":");
    if (resume.empty())
        out.append("null");
    else
        AppendJsonString(out, resume);
    out.append(",\"total\":");
    AppendNumber(out, total);
    out.push_back('}');
}

// The body is sent as built, without being re-serialized, so path bytes appended with
// AppendJsonString reach the client unchanged.
void SendText(Response& res, std::string body) {
    res.status = 200;
    res.body = std::move(body);
    res.set_header("Content-Type", "application/json");
}

}  // namespace

// Leaves wanted false and succeeds when create_diffs is absent. A non-boolean value is a 400. On a
// release before 8.2.2 any value is a 400, even false, because the type is checked first.
bool CreateDiffsParam(const json& params, const std::string& release, bool& wanted,
                      ApiError& error) {
    wanted = false;
    auto it = params.find("create_diffs");
    if (it == params.end()) return true;
    if (!it->is_boolean()) {
        error = ApiError::BadRequest("Field: create_diffs must be a boolean");
        return false;
    }
    if (!ReleaseKeepsRegions(release)) {
        // An older release does not know the parameter at all.
        error = ApiError::BadRequest("Field: create_diffs is not a known parameter");
        return false;
    }
    wanted = it->get<bool>();
    return true;
}

// Returns null unless both snapshots have a manifest and a copy directory.
std::shared_ptr<ChangelistRegions> MakeChangelistRegions(const Snapshot& a, const Snapshot& b,
                                                         uint64_t blockBytes) {
    if (!a.manifest || !b.manifest || a.copyDir.empty() || b.copyDir.empty()) return nullptr;
    return std::make_shared<ChangelistRegions>(SnapshotSide{a.manifest, a.path, a.copyDir},
                                               SnapshotSide{b.manifest, b.path, b.copyDir},
                                               blockBytes);
}

// Registers the per-file diff-regions route and the entries route, both for API version 10 and
// later.
void ArraySim::Impl::RegisterRegionRoutes() {
    // Every changed range of one file, page by page:
    // {"diff_regions":[...],"lin":N,"resume":"<token>"|null,"total":N}.
    Api("GET", Platform(R"(/snapshot/changelists/(\d+_\d+)/diff-regions/(\d+))"),
        [this](const Request& req, Response& res) {
            // VersionAtLeast answers an older version itself, and the handler stops.
            if (!VersionAtLeast(req, res, kRegionsApiVersion)) return;
            // The changelist key and the LIN are the second and third captures of the route
            // pattern.
            const std::string key = req.matches[2];
            const std::string linText = req.matches[3];
            const ChangelistRecord* cl = VisibleChangelist(key);
            if (!cl) return SendError(res, ApiError::NotFound("Changelist " + key + " not found"));
            if (!cl->regions)
                return SendError(res, ApiError::NotFound("Changelist " + key +
                                                         " was created without diff regions"));
            uint64_t lin = 0;
            // A LIN that is not a plain decimal number is answered as not found rather than as a
            // bad request.
            if (!ParseLin(linText, lin))
                return SendError(res, ApiError::NotFound("LIN " + linText + " not found"));
            bool notFound = false;
            std::string error;
            // ForLin returns null either because the LIN has no regions in this changelist (404)
            // or because reading them failed (500 with its message).
            const std::vector<FileRegion>* regions = cl->regions->ForLin(lin, notFound, error);
            if (!regions) {
                if (notFound)
                    return SendError(res, ApiError::NotFound("LIN " + linText +
                                                             " is not a regular file of "
                                                             "changelist " +
                                                             key));
                return SendError(res, {500, "AEC_SYSTEM_INTERNAL_ERROR", error});
            }
            uint64_t limit = 0;
            bool resumed = false;
            ResumePoint point;
            // The list name is encoded in the resume token together with the limit and next
            // position.
            const std::string list = key + "/" + linText;
            if (!PageRequest(req, res, list, options.pageSize, limit, resumed, point)) return;
            // A non-zero changelistPageSize overrides the limit the request asked for.
            if (changelistPageSize != 0) limit = changelistPageSize;  // pages as it likes
            const uint64_t total = regions->size();
            const uint64_t offset = resumed ? point.position : 0;
            // A position past the end is refused. A position equal to the total gives an empty
            // page whose resume is null.
            if (offset > total) return SendError(res, ApiError::BadRequest("Invalid resume token"));
            // With 250 ranges, limit 100 and offset 200, count is 50 and next is 250. Since next
            // is not below total, resume is null.
            const uint64_t count = std::min(limit, total - offset);
            const uint64_t next = offset + count;
            std::string body = "{\"diff_regions\":";
            AppendRegionsJson(body, *regions, offset, count);
            body.append(",\"lin\":");
            AppendNumber(body, lin);
            AppendResumeAndTotal(body, next < total ? EncodeResume({list, limit, next}) : "",
                                 total);
            SendText(res, std::move(body));
        });

    // The changelist's entries as the newer API gives them; with diff regions kept, each present
    // regular file carries its ranges, at most diffRegionsMax of them (num_diff_regions
    // 4294967295 when there are more: read them from the per-file endpoint).
    Api("GET", Platform(R"(/snapshot/changelists/(\d+_\d+)/entries)"),
        [this](const Request& req, Response& res) {
            if (!VersionAtLeast(req, res, kRegionsApiVersion)) return;
            const std::string key = req.matches[2];
            const ChangelistRecord* cl = VisibleChangelist(key);
            if (!cl) return SendError(res, ApiError::NotFound("Changelist " + key + " not found"));
            uint64_t limit = 0;
            bool resumed = false;
            ResumePoint point;
            const std::string list = key + "/entries";
            // The first page may also ask for the regions (?diff_regions=true): served either way.
            httplib::Request plain = req;
            plain.params.erase("diff_regions");
            if (!PageRequest(plain, res, list, options.pageSize, limit, resumed, point)) return;
            if (changelistPageSize != 0) limit = changelistPageSize;
            // The total and the entries come from the changelist's source, read from the resume
            // position.
            const uint64_t total = cl->source->Size();
            const uint64_t offset = resumed ? point.position : 0;
            if (offset > total) return SendError(res, ApiError::BadRequest("Invalid resume token"));
            const uint64_t count = std::min(limit, total - offset);
            const uint64_t next = offset + count;
            std::vector<ChangeEntry> entries;
            cl->source->Read(offset, count, &entries);
            std::string body = "{\"entries\":[";
            for (size_t i = 0; i < entries.size(); ++i) {
                const ChangeEntry& e = entries[i];
                // kRemovedLinBit in the id marks a removed entry. The id is printed as a string
                // with the bit, and lin as a number without it.
                const bool removed = (e.id & kRemovedLinBit) != 0;
                const uint64_t lin = e.id & ~kRemovedLinBit;
                if (i != 0) body.push_back(',');
                body.append("{\"id\":\"");
                AppendNumber(body, e.id);
                body.append("\",\"lin\":");
                AppendNumber(body, lin);
                body.append(",\"path\":");
                AppendJsonString(body, e.path);
                body.append(",\"file_type\":");
                AppendJsonString(body, e.type);
                body.append(",\"size\":");
                // A negative size is served as 0.
                AppendNumber(body, static_cast<uint64_t>(std::max<int64_t>(0, e.size)));
                body.append(",\"change_types\":[\"");
                body.append(removed ? "ENTRY_REMOVED" : "ENTRY_MODIFIED");
                body.append("\"]");
                // Ranges are listed only for present regular files, and only when the changelist
                // was built with them.
                if (cl->regions && !removed && e.type == "regular") {
                    bool notFound = false;
                    std::string error;
                    const std::vector<FileRegion>* regions =
                        cl->regions->ForLin(lin, notFound, error);
                    // A file without ranges simply lacks both members. Any other failure aborts
                    // the whole page with a 500.
                    if (!regions && !notFound)
                        return SendError(res, {500, "AEC_SYSTEM_INTERNAL_ERROR", error});
                    if (regions) {
                        // With diffRegionsMax 100 and 150 ranges, num_diff_regions is
                        // kRegionsTruncated and only the first 100 ranges are listed.
                        const bool cut = regions->size() > options.diffRegionsMax;
                        body.append(",\"num_diff_regions\":");
                        AppendNumber(body, cut ? kRegionsTruncated : regions->size());
                        body.append(",\"diff_regions\":");
                        AppendRegionsJson(body, *regions, 0,
                                          cut ? options.diffRegionsMax : regions->size());
                    }
                }
                body.push_back('}');
            }
            body.push_back(']');
            AppendResumeAndTotal(body, next < total ? EncodeResume({list, limit, next}) : "",
                                 total);
            SendText(res, std::move(body));
        });
}

}  // namespace arraysim
