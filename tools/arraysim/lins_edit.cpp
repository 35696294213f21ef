/*
 * Edits the text of a served changelist page in place, without parsing it as JSON, so that path
 * bytes survive as written. Each function finds literal pieces of the layout LinsPageJson emits:
 * an entry opens with {"id":", its path member is followed by "type", and it closes right after
 * its mtime object. DropLinsEntry and MoveLinsRoot return how many entries they changed.
 * AddLinsEntry and DuplicateKey return false and leave the text alone when the expected layout is
 * not found.
 */
#include "tools/arraysim/lins_edit.h"

#include <vector>

#include "tools/arraysim/json_bytes.h"
#include "tools/arraysim/lins_page.h"

namespace arraysim {

namespace {

// A page must begin with exactly these bytes for AddLinsEntry to accept it; kEntryStart is
// searched backwards from a path match to find where that entry begins.
constexpr const char* kPageStart = "{\"lins\":[";
constexpr const char* kEntryStart = "{\"id\":\"";

}  // namespace

uint64_t DropLinsEntry(std::string& page, const std::string& path) {
    // The needle holds the whole encoded path with its closing quote, plus the next key. "/ifs/a"
    // therefore never matches inside "/ifs/a/b", and only a path member followed by its type
    // counts.
    std::string needle = "\"path\":";
    AppendJsonString(needle, path);
    needle += ",\"type\":";
    uint64_t dropped = 0;
    // The search restarts from the beginning after every erase, because the erase shifts all later
    // offsets. Each pass removes the matched text, so the loop ends.
    for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle)) {
        size_t start = page.rfind(kEntryStart, at);
        // An entry ends with its mtime object: the first "}}" after the path.
        size_t end = page.find("}}", at);
        // When the entry's bounds cannot be found, the loop stops and returns the count so far
        // rather than erasing a guessed range.
        if (start == std::string::npos || end == std::string::npos) break;
        // One neighbouring comma goes with the entry so the array stays valid. Dropping B from
        // [A,B,C] erases "B," to leave [A,C]. Dropping the last entry C erases ",C".
        end += 2;
        if (end < page.size() && page[end] == ',')
            ++end;
        else if (start > 0 && page[start - 1] == ',')
            --start;
        page.erase(start, end - start);
        ++dropped;
    }
    return dropped;
}

bool AddLinsEntry(std::string& page, const ChangeEntry& entry) {
    const std::string prefix = kPageStart;
    // Text that does not start with the page prefix is not treated as a page.
    if (page.compare(0, prefix.size(), prefix) != 0) return false;
    // A one-entry page is rendered and its entry text is cut out between the prefix and
    // "],"resume":". This way the new entry is encoded exactly as the server encodes its own.
    const std::string alone = LinsPageJson({entry}, "", 0);
    const size_t end = alone.find("],\"resume\":");
    std::string text = alone.substr(prefix.size(), end - prefix.size());
    // A separating comma is added only when the page already lists an entry, that is, when the
    // prefix is not followed at once by ']'.
    if (page.size() > prefix.size() && page[prefix.size()] != ']') text += ',';
    page.insert(prefix.size(), text);
    return true;
}

uint64_t MoveLinsRoot(std::string& page, const std::string& from, const std::string& to) {
    std::string needle = "\"path\":";
    AppendJsonString(needle, from);
    // Without its closing quote the needle matches `from` as a prefix of longer paths too.
    needle.pop_back();  // the closing quote: the path may go on
    std::string base = "\"path\":";
    AppendJsonString(base, to);
    // `base` also loses its closing quote, and trailing slashes are stripped so "/ifs/new/" joins
    // as "/ifs/new" plus the rest of the path.
    base.pop_back();
    while (base.back() == '/') base.pop_back();
    uint64_t moved = 0;
    // Searching resumes after the replacement, so text just written is not matched again, even
    // when `to` lies below `from`.
    for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at)) {
        const size_t after = at + needle.size();
        // The prefix counts only when it ends at a path boundary, '/' or the closing quote.
        // "/ifs/a" is then not moved inside "/ifs/ab".
        if (after >= page.size() || (page[after] != '/' && page[after] != '"')) {
            at = after;
            continue;
        }
        // The root itself, moved to "/", stays a path.
        const std::string replacement =
            base.back() == '"' && page[after] == '"' ? base + "/" : base;
        page.replace(at, needle.size(), replacement);
        at += replacement.size();
        ++moved;
    }
    return moved;
}

bool DuplicateKey(std::string& body, const std::string& key, std::string value, bool inEntry) {
    size_t close = std::string::npos;
    if (inEntry) {
        const size_t start = body.find(kEntryStart);
        if (start == std::string::npos) return false;
        // An entry ends with its mtime object: the first "}}" after its start.
        close = body.find("}}", start);
        if (close == std::string::npos) return false;
        ++close;
        // The id is read as the digits between {"id":" and the next quote, and it is written back
        // quoted with kRemovedLinBit set.
        if (value.empty() && key == "id") {
            const size_t idStart = start + std::string(kEntryStart).size();
            const size_t idEnd = body.find('"', idStart);
            const uint64_t id = std::stoull(body.substr(idStart, idEnd - idStart));
            value = "\"" + std::to_string(id | kRemovedLinBit) + "\"";
        }
    } else {
        // For the answer's object, the last non-whitespace character must be its closing '}'; the
        // member is inserted just before it.
        close = body.find_last_not_of(" \t\r\n");
        if (close == std::string::npos || body[close] != '}') return false;
    }
    if (value.empty()) value = "[]";
    std::string member = ",";
    AppendJsonString(member, key);
    member += ":" + value;
    body.insert(close, member);
    return true;
}

}  // namespace arraysim
