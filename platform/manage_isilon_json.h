#pragma once

// Reading the array's JSON answers into our records. Every function takes the
// body as a std::string it may grow by simdjson's padding (capacity only, the
// text is unchanged), never throws, and on a bad body returns false with a
// sentence in `problem` saying what is wrong with it. A key given twice in an
// object that is read (the answer's, an entry's, a time's) makes the body bad;
// values that are skipped are not looked into. Negative sizes and times of
// changelist entries are bad too.
//
// Strings are byte strings: an answer whose strings hold bytes that are not
// UTF-8 (a Latin-1 file name, a lone continuation byte) is read all the same,
// and every string comes out with exactly the bytes the array sent. Bytes that
// are not UTF-8 outside strings still make the body unusable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "common/Records.h"

namespace arrayjson {

// The first entry of an error answer {"errors":[{"code":..,"message":..}]}.
struct ErrorBody {
    bool isJson = false;  // the body parsed as an error answer
    bool hasCode = false;
    std::string code;
    std::string message;
    std::string description;  // what the body was, when not an error answer
};
ErrorBody ParseErrorBody(simdjson::ondemand::parser& parser, std::string& body);

// One page of GET /platform/1/snapshot/snapshots: appends the snapshots and sets
// resume (empty when no page follows).
bool ParseSnapshotPage(simdjson::ondemand::parser& parser, std::string& body,
                       std::vector<_IsilonSnapInfo>& snapshots, std::string& resume,
                       std::string& problem);

// The id of the snapshot object that a creation answers with.
bool ParseCreatedSnapshotId(simdjson::ondemand::parser& parser, std::string& body, int& id,
                            std::string& problem);

bool ParseVersion(simdjson::ondemand::parser& parser, std::string& body,
                  _IsilonVersionInfo& version, std::string& problem);

bool ParseChangelistJobType(simdjson::ondemand::parser& parser, std::string& body,
                            _ChangeListCreateJobInfo& info, std::string& problem);

// {"id":N} of a started job.
bool ParseJobId(simdjson::ondemand::parser& parser, std::string& body, uint64_t& jobId,
                std::string& problem);

// "state" of the first entry of {"jobs":[...]}.
bool ParseJobState(simdjson::ondemand::parser& parser, std::string& body, std::string& state,
                   std::string& problem);

// "root_path" of a changelist, without a trailing "/". numEntries, when given,
// receives "num_entries" (kUnknownEntries when the answer has none).
constexpr uint64_t kUnknownEntries = ~uint64_t(0);
bool ParseChangelistRoot(simdjson::ondemand::parser& parser, std::string& body,
                         std::string& rootPath, std::string& problem,
                         uint64_t* numEntries = nullptr);

// Most entries one page may hold: with the page's byte bound (the client's) it
// bounds what one page takes in memory, whatever the array sends.
constexpr size_t kMaxPageEntries = 65536;

// One page of .../lins: page.items replaced (their nodes and strings reused),
// paths made relative to rootPath (which has no trailing "/"), resumeToken set
// or cleared. On failure the items are cleared and resumeToken is unchanged.
// byteExactPath reads even a valid UTF-8 body the way a body that is not is
// read; both give the same page (for tests and fuzzing).
bool ParseChangelistPage(simdjson::ondemand::parser& parser, std::string& body,
                         std::string_view rootPath, _IsilonChangeListInfo& page,
                         std::string& problem, bool byteExactPath = false);

// One changed range as a diff-regions answer gives it, not yet checked
// against its neighbours (platform/manage_isilon_regions.h does that).
struct DiffRegion {
    uint64_t start = 0;
    uint64_t count = 0;
    uint32_t type = 0;
};

// Most ranges one answer page may hold.
constexpr size_t kMaxPageRegions = 65536;

// One page of GET /platform/10/snapshot/changelists/<B>_<I>/diff-regions/<LIN>:
// {"diff_regions":[{"start_offset":N,"byte_count":N,"region_type":N}],
//  "lin":N,"resume":"<token>"|null,"total":N}. `regions` replaced; lin is set
// when the answer names the file ("lin" or "id", number or decimal text; 0 and
// hasLin false otherwise); resume cleared when no page follows. A range without
// start_offset or byte_count, a negative or fractional number, a region_type
// past 32 bits, more than kMaxPageRegions ranges: bad.
bool ParseDiffRegionsPage(simdjson::ondemand::parser& parser, std::string& body,
                          std::vector<DiffRegion>& regions, bool& hasLin, uint64_t& lin,
                          std::string& resume, std::string& problem);

// `path` below `rootPath` beginning with "/" ("/" for the root itself); false
// when path is not rootPath nor below it.
bool RelativeToRoot(std::string_view path, std::string_view rootPath, std::string_view& relative);

}  // namespace arrayjson
