/*
 * Reads the array's JSON answers (snapshot pages, the created snapshot's id, the OneFS version,
 * changelist job type, job id and state, changelist root and pages, diff ranges, error bodies)
 * into the client's records with simdjson's on-demand parser. Every public reader first opens the
 * body through RootObject, then walks the root's fields in order through ForEachField or
 * KnownKeys, refusing any key given twice, and finishes with AtEnd so nothing may follow the
 * object. A body that is not valid UTF-8 is read through an escaped copy, and the thread-local
 * t_bytesEscaped tells GetText to decode each string read from it. Each reader returns false with
 * a readable `problem` text, and the body is grown in place so the parser may read past its end.
 */
#include "platform/manage_isilon_json.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <unordered_set>

namespace arrayjson {
namespace {

using simdjson::error_code;
namespace od = simdjson::ondemand;

// On-demand parsing reads past the text by up to SIMDJSON_PADDING bytes; growing
// the capacity keeps the body where it is for every later request that reuses it.
simdjson::simdjson_result<od::document> Iterate(od::parser& parser, std::string& body) {
    // reserve comes before data() is taken because it may move the text; after it, capacity() is
    // at least size plus the padding, and that is the length handed to iterate.
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    return parser.iterate(body.data(), body.size(), body.capacity());
}

// Names are byte strings and the array writes them into its answers as they
// are, so a string may hold bytes that are not UTF-8, and simdjson refuses the
// whole text for one of them. Such a text is read through a copy in which each
// of those bytes (inside strings only) becomes the marker U+F8FF followed by
// U+F700 + the byte, and a marker already there is doubled; every string read
// from the copy is decoded back, so each comes out byte for byte. Texts that
// are valid UTF-8 keep the direct path.
constexpr unsigned char kMarker[3] = {0xEF, 0xA3, 0xBF};  // U+F8FF
// At most this many bytes of copy (six for each such byte at worst): the copy,
// and the strings read from it, count against a page's memory.
constexpr size_t kMaxEscapedBytes = size_t(32) << 20;

// Whether strings of the document being read come from such a copy. Set by
// RootObject for the document it opens; the readers here read one document at
// a time per thread and never hold a string across documents.
thread_local bool t_bytesEscaped = false;
// The decoded form of the last string GetText had to decode; a view into it is overwritten by the
// next decoding string on this thread.
thread_local std::string t_decoded;

// Length of the well-formed UTF-8 sequence at text[at], 0 when there is none.
size_t Utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const size_t left = text.size() - at;
    const auto trail = [&](size_t i, unsigned char low, unsigned char high) {
        return at + i < text.size() && byte(at + i) >= low && byte(at + i) <= high;
    };
    // ASCII is one byte. The ranges below admit only shortest forms and no surrogates: "\xC3\xA9"
    // gives 2, while "\xC0\x80" gives 0 because C0 and C1 are never lead bytes.
    if (lead < 0x80) return 1;
    // Two-byte form: one trail byte in 80..BF. Here trail's own bound check is doubled by `left >=
    // 2`.
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && trail(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 needs A0..BF next (no overlong three-byte form) and ED needs 80..9F next (no
        // surrogates D800..DFFF); the other leads take 80..BF.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return trail(1, low, high) && trail(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 needs 90..BF next (no overlong form) and F4 needs 80..8F (nothing above U+10FFFF); F5
        // and higher fall through to 0.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return trail(1, low, high) && trail(2, 0x80, 0xBF) && trail(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Six bytes for one: the marker, then U+F700 + byte as three-byte UTF-8. Byte 0x80 gives F780,
// written EF 9E 80; byte 0xFF gives F7FF, written EF 9F BF. Only bytes of 0x80 and up reach here,
// so the middle byte is always 9E or 9F, which DecodeBytes relies on.
void AppendEscapedByte(std::string& out, unsigned char byte) {
    const unsigned codePoint = 0xF700u + byte;
    out.append(reinterpret_cast<const char*>(kMarker), 3);
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
}

bool IsMarkerEscape(std::string_view text, size_t at) {
    static const char kEscape[] = "f8ff";
    if (text.size() - at < 6 || text[at + 1] != 'u') return false;
    for (size_t i = 0; i < 4; ++i)
        if ((text[at + 2 + i] | 0x20) != kEscape[i]) return false;
    return true;
}

// The copy described above; false when it would exceed kMaxEscapedBytes.
bool EscapeBytes(std::string_view body, std::string& out) {
    out.clear();
    bool inString = false;
    for (size_t at = 0; at < body.size();) {
        // Checked before each step, so the copy can run over by at most one step (six bytes)
        // before it stops; the return below catches a last step that crosses the limit.
        if (out.size() > kMaxEscapedBytes) return false;
        const unsigned char c = static_cast<unsigned char>(body[at]);
        // Outside strings every byte is copied unchanged; a quote opens a string. Keys are strings
        // too, so they get the same treatment.
        if (!inString) {
            inString = c == '"';
            out += body[at++];
        } else if (c == '"') {
            inString = false;
            out += body[at++];
        } else if (c == '\\') {
            if (IsMarkerEscape(body, at)) {
                for (int i = 0; i < 2; ++i) out.append(reinterpret_cast<const char*>(kMarker), 3);
                at += 6;
            } else {
                out.append(body.substr(at, 2));  // the escaped character goes with it
                at += 2;
            }
        } else if (c < 0x80) {
            out += body[at++];
        } else if (size_t length = Utf8Length(body, at)) {
            if (body.compare(at, 3, reinterpret_cast<const char*>(kMarker), 3) == 0)
                out.append(reinterpret_cast<const char*>(kMarker), 3);
            out.append(body.substr(at, length));
            at += length;
        } else {
            // A byte starting no well-formed sequence (a stray continuation byte, a cut sequence,
            // C0, F5 and up) becomes marker plus its code point.
            AppendEscapedByte(out, c);
            ++at;
        }
    }
    return out.size() <= kMaxEscapedBytes;
}

// A string of an escaped copy back to its bytes.
void DecodeBytes(std::string_view text, std::string& out) {
    out.clear();
    const std::string_view marker(reinterpret_cast<const char*>(kMarker), 3);
    size_t at = 0;
    for (size_t found = text.find(marker); found != std::string_view::npos;
         found = text.find(marker, at)) {
        out.append(text.substr(at, found - at));
        at = found + 3;
        // Marker followed by marker: one literal marker, as EscapeBytes doubled it.
        if (text.compare(at, 3, marker) == 0) {
            out.append(marker);
            at += 3;
            continue;
        }
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
        // Marker followed by EF 9E xx or EF 9F xx is an escaped byte. Reversing AppendEscapedByte:
        // EF 9F BF gives 0x80 | (1 << 6) | 0x3F = 0xFF, and EF 9E 80 gives 0x80.
        if (text.size() - at >= 3 && byte(0) == 0xEF && (byte(1) == 0x9E || byte(1) == 0x9F) &&
            (byte(2) & 0xC0) == 0x80) {
            out += static_cast<char>(0x80 | ((byte(1) & 0x01) << 6) | (byte(2) & 0x3F));
            at += 3;
        } else {
            out.append(marker);  // not written by EscapeBytes: left as it stands
        }
    }
    out.append(text.substr(at));
}

// A string value, decoded when the document is an escaped copy. The view lasts
// until the next string is read.
error_code GetText(od::value& value, std::string_view& text) {
    // Without an escaped copy, or with no EF byte in the string (every marker starts with EF), the
    // view stays in the parser's string buffer and no copy is made.
    if (error_code e = value.get_string().get(text)) return e;
    if (t_bytesEscaped && text.find(static_cast<char>(kMarker[0])) != std::string_view::npos) {
        DecodeBytes(text, t_decoded);
        text = t_decoded;
    }
    return simdjson::SUCCESS;
}

// Always returns false, so a reader can write `return Fail(...)`. A simdjson error, when given, is
// appended in parentheses after the text.
bool Fail(std::string& problem, std::string text, error_code error = simdjson::SUCCESS) {
    problem = std::move(text);
    if (error != simdjson::SUCCESS) {
        problem += " (";
        problem += simdjson::error_message(error);
        problem += ")";
    }
    return false;
}

// Opens the document's root object, with a readable problem for the usual ways a
// body fails to be one: empty, HTML, other text, another JSON type.
// `escaped` holds the escaped copy when one is needed and must outlive the
// document; forceEscaped takes that path for any text (to compare the two).
bool RootObject(od::parser& parser, std::string& body, od::document& doc, od::object& root,
                std::string& problem, std::string& escaped, bool forceEscaped = false) {
    // Cleared first so that a document read directly is never decoded, even when the previous
    // document on this thread was an escaped copy.
    t_bytesEscaped = false;
    // Only blanks, tabs, CR and LF count as leading space here; a body of nothing else is reported
    // as empty before simdjson sees it, and a first '<' is taken as an HTML page.
    size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return Fail(problem, "the body is empty");
    if (body[first] == '<') return Fail(problem, "the body is an HTML page, not JSON");
    // Pretending a UTF-8 error sends any text down the escaped path, so both paths can be compared
    // on the same body.
    error_code e = forceEscaped ? simdjson::UTF8_ERROR : Iterate(parser, body).get(doc);
    if (e == simdjson::UTF8_ERROR) {
        if (!EscapeBytes(body, escaped))
            return Fail(problem, "the body holds too many bytes that are not UTF-8");
        // Set before iterating so every string read from this document, keys included where
        // GetText is used, is decoded.
        t_bytesEscaped = true;
        e = Iterate(parser, escaped).get(doc);
    }
    if (e) return Fail(problem, "the body is not JSON", e);
    if (error_code e = doc.get_object().get(root))
        return Fail(problem, "the body is not a JSON object", e);
    return true;
}

// A document whose root object was read to its end must have nothing after it;
// on-demand parsing does not look there by itself.
bool AtEnd(od::document& doc, std::string& problem) {
    // current_location yields a location only when unread text remains after the object; then the
    // body is refused.
    const char* location = nullptr;
    if (doc.current_location().get(location) == simdjson::SUCCESS)
        return Fail(problem, "the body has text after its JSON object");
    return true;
}

bool Key(od::field& field, std::string_view& key, std::string& problem) {
    if (error_code e = field.unescaped_key().get(key))
        return Fail(problem, "a key is malformed", e);
    return true;
}

// The keys of one object read so far. A key given twice is a malformed answer:
// readers disagree on which of the two counts (a later empty "lins" would hide
// a page, a later "id" turn an entry into a removal), so none is taken. The
// views point into the parser's string buffer, which lasts for the document.
class SeenKeys {
public:
    // False when `key` was seen before in this object.
    bool Add(std::string_view key) {
        // Up to kFew keys are kept in a vector and searched linearly, which is cheap for the usual
        // small objects. Adding the 17th key moves all 16 into the hash set, and from then on only
        // the set is used.
        if (m_many.empty()) {
            for (std::string_view seen : m_few)
                if (seen == key) return false;
            if (m_few.size() < kFew) {
                m_few.push_back(key);
                return true;
            }
            m_many.insert(m_few.begin(), m_few.end());
        }
        return m_many.insert(key).second;
    }

private:
    static constexpr size_t kFew = 16;
    std::vector<std::string_view> m_few;
    std::unordered_set<std::string_view> m_many;
};

bool Duplicate(std::string& problem, std::string_view key, std::string_view where) {
    return Fail(problem, std::string(where) + " has the key \"" + std::string(key) + "\" twice");
}

// Calls onField(key, field) for each field of `object` in order; false as soon
// as a field cannot be read (with `malformed` as the problem) or onField says so.
template <typename OnField>
bool ForEachField(od::object& object, const std::string& malformed, std::string& problem,
                  OnField&& onField) {
    // One SeenKeys per object walked, so the same key in two different objects is allowed.
    SeenKeys seen;
    for (auto result : object) {
        od::field field;
        if (error_code e = std::move(result).get(field)) return Fail(problem, malformed, e);
        std::string_view key;
        if (!Key(field, key, problem)) return false;
        if (!seen.Add(key)) return Duplicate(problem, key, "an object of the answer");
        if (!onField(key, field)) return false;
    }
    return true;
}

bool IsNull(od::value& value) {
    // A failed type test counts as not null, so the caller's typed read then reports the problem.
    bool null = false;
    return value.is_null().get(null) == simdjson::SUCCESS && null;
}

bool String(od::value& value, std::string_view name, std::string_view& out, std::string& problem) {
    if (error_code e = GetText(value, out))
        return Fail(problem, "\"" + std::string(name) + "\" is not a string", e);
    return true;
}

// A string field that may also be null (read as empty).
bool OptionalString(od::value& value, std::string_view name, std::string& out,
                    std::string& problem) {
    if (IsNull(value)) {
        out.clear();
        return true;
    }
    std::string_view text;
    if (!String(value, name, text, problem)) return false;
    out.assign(text.data(), text.size());
    return true;
}

// refuseNegative: a negative number is a malformed answer rather than 0.
bool Unsigned(od::value& value, std::string_view name, uint64_t& out, std::string& problem,
              bool refuseNegative = false) {
    // null reads as 0. Then an unsigned read, then a signed one: -5 gives 0, or a "negative"
    // problem with refuseNegative. A fraction or a string fails both reads and is "not a whole
    // number".
    if (IsNull(value)) {
        out = 0;
        return true;
    }
    if (value.get_uint64().get(out) == simdjson::SUCCESS) return true;
    int64_t negative = 0;
    if (value.get_int64().get(negative) == simdjson::SUCCESS) {
        if (refuseNegative) return Fail(problem, "\"" + std::string(name) + "\" is negative");
        out = 0;  // a snapshot's time before 1970 or a bogus size: not representable, not fatal
        return true;
    }
    return Fail(problem, "\"" + std::string(name) + "\" is not a whole number");
}

bool Signed(od::value& value, std::string_view name, int64_t& out, std::string& problem) {
    if (IsNull(value)) {
        out = 0;
        return true;
    }
    if (error_code e = value.get_int64().get(out))
        return Fail(problem, "\"" + std::string(name) + "\" is not a whole number", e);
    return true;
}

bool Bool(od::value& value, std::string_view name, bool& out, std::string& problem) {
    if (error_code e = value.get_bool().get(out))
        return Fail(problem, "\"" + std::string(name) + "\" is not true or false", e);
    return true;
}

// Whether a raw token is a whole JSON number. On-demand parsing only looks at
// a number's first byte to type it, and its raw token runs to the next comma or
// bracket: in a malformed body that takes in whatever follows the digits.
bool IsJsonNumber(std::string_view text) {
    // Examples: "12", "-0.5" and "3E+2" pass; "1.", "-", "1e" and "12abc" fail because a part
    // needs digits or bytes are left over.
    size_t at = 0;
    const auto digits = [&] {
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > from;
    };
    if (at < text.size() && text[at] == '-') ++at;
    if (!digits()) return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!digits()) return false;
    }
    return at == text.size();
}

// A number the array may send as JSON number or as decimal text (revision, ids).
bool NumberOrText(od::value& value, std::string_view name, std::string& out, std::string& problem) {
    od::json_type type;
    if (error_code e = value.type().get(type))
        return Fail(problem, "\"" + std::string(name) + "\" is malformed", e);
    std::string_view text;
    if (type == od::json_type::string) {
        if (!String(value, name, text, problem)) return false;
    } else if (type == od::json_type::number) {
        // The raw token may carry the blanks before the following comma or bracket; they are cut,
        // and the rest must be exactly one JSON number, e.g. "42 " becomes "42".
        text = value.raw_json_token();
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                                 text.back() == '\n'))
            text.remove_suffix(1);
        if (!IsJsonNumber(text))
            return Fail(problem, "\"" + std::string(name) + "\" is not a well-formed number");
    } else {
        return Fail(problem, "\"" + std::string(name) + "\" is neither a number nor a string");
    }
    // The text is kept as written, whether from a string or a number, so a number like 1.5e3
    // reaches the caller as "1.5e3".
    out.assign(text.data(), text.size());
    return true;
}

// {"sec":..,"nsec":..} as the array sends times of changelist entries; a bare
// number is taken as seconds. A negative time is refused: the entry would reach
// the agent with a time its unsigned field cannot hold.
bool Time(od::value& value, std::string_view name, uint64_t& seconds, std::string& problem) {
    od::json_type type;
    if (error_code e = value.type().get(type))
        return Fail(problem, "\"" + std::string(name) + "\" is malformed", e);
    // A bare number (or null, read as 0) goes through Unsigned with negatives refused; a string or
    // other type fails there as "not a whole number".
    if (type != od::json_type::object) return Unsigned(value, name, seconds, problem, true);
    od::object object;
    if (error_code e = value.get_object().get(object))
        return Fail(problem, "\"" + std::string(name) + "\" is malformed", e);
    // An object without "sec" leaves the time at 0; "nsec" and any other key are read only to
    // refuse duplicates.
    seconds = 0;
    // Three of these per changelist entry: the problem's text is made only for a problem.
    SeenKeys seen;
    for (auto result : object) {
        od::field field;
        if (error_code e = std::move(result).get(field))
            return Fail(problem, "\"" + std::string(name) + "\" is malformed", e);
        std::string_view key;
        if (!Key(field, key, problem)) return false;
        if (!seen.Add(key)) return Duplicate(problem, key, "\"" + std::string(name) + "\"");
        // The name passed is the literal "sec", so a problem with it does not say which of the
        // three times it was.
        if (key == "sec" && !Unsigned(field.value(), "sec", seconds, problem, true)) return false;
    }
    return true;
}

// The first object of the array named `name` in the root object.
template <typename OnEntry>
bool ForFirstOf(od::object& root, std::string_view name, OnEntry&& onEntry, std::string& problem) {
    bool found = false;
    const bool fieldsRead = ForEachField(
        root, "the body is malformed", problem, [&](std::string_view key, od::field& field) {
            // Keys other than `name` are passed over; their values are skipped by the on-demand
            // walk.
            if (key != name || found) return true;
            od::array entries;
            if (error_code e = field.value().get_array().get(entries))
                return Fail(problem, "\"" + std::string(name) + "\" is not an array", e);
            // Every entry is still checked to be an object, but onEntry sees only the first; a
            // later non-object entry fails the whole read.
            for (auto entryResult : entries) {
                od::object entry;
                if (error_code e = entryResult.get_object().get(entry))
                    return Fail(problem,
                                "an entry of \"" + std::string(name) + "\" is not an object", e);
                if (!found) {
                    found = true;
                    if (!onEntry(entry)) return false;
                }
            }
            // An empty array counts as a failure, not as no entries.
            if (!found) return Fail(problem, "\"" + std::string(name) + "\" is empty");
            return true;
        });
    if (!fieldsRead) return false;
    if (!found) return Fail(problem, "the body has no \"" + std::string(name) + "\"");
    return true;
}

bool ParseSnapshot(od::object& object, _IsilonSnapInfo& snapshot, std::string& problem) {
    // "id" and "name" are required; "path", "state" and "alias" may be null (read as empty);
    // "created" and "size" may be null or negative (read as 0). Other keys are ignored.
    bool hasId = false, hasName = false;
    const bool fieldsRead = ForEachField(
        object, "a snapshot is malformed", problem, [&](std::string_view key, od::field& field) {
            od::value value = field.value();
            std::string_view text;
            if (key == "id") {
                int64_t id = 0;
                if (!Signed(value, key, id, problem)) return false;
                // The id is read as 64 bits and refused outside int32 range, e.g. 2147483648 fails
                // with "does not fit 32 bits".
                if (id < std::numeric_limits<int32_t>::min() ||
                    id > std::numeric_limits<int32_t>::max())
                    return Fail(problem,
                                "snapshot id " + std::to_string(id) + " does not fit 32 bits");
                snapshot.id = static_cast<int32_t>(id);
                hasId = true;
            } else if (key == "name") {
                if (!String(value, key, text, problem)) return false;
                snapshot.name.assign(text.data(), text.size());
                hasName = true;
            } else if (key == "path") {
                if (!OptionalString(value, key, snapshot.path, problem)) return false;
            } else if (key == "created") {
                // "created" goes into value3 and "size" into value7; "state" and "alias" go into
                // text4 and text6 above and below.
                if (!Unsigned(value, key, snapshot.value3, problem)) return false;
            } else if (key == "state") {
                if (!OptionalString(value, key, snapshot.text4, problem)) return false;
            } else if (key == "alias") {
                if (!OptionalString(value, key, snapshot.text6, problem)) return false;
            } else if (key == "size") {
                if (!Unsigned(value, key, snapshot.value7, problem)) return false;
            }
            return true;
        });
    if (!fieldsRead) return false;
    if (!hasId || !hasName) return Fail(problem, "a snapshot has no \"id\" or no \"name\"");
    return true;
}

}  // namespace

// Examples with root "/ifs/data/": "/ifs/data/a/b" gives "/a/b", "/ifs/data" gives "/", and
// "/ifs/database" is refused because the byte after the root is 'b', not '/'. A root of "/" trims
// to empty, so any path starting with '/' comes back whole.
bool RelativeToRoot(std::string_view path, std::string_view rootPath, std::string_view& relative) {
    // "/ifs/data/" names the same directory as "/ifs/data": without this every entry below a
    // root given with a trailing slash would look like it lies outside the share.
    while (!rootPath.empty() && rootPath.back() == '/') rootPath.remove_suffix(1);
    // The path must start with the trimmed root, byte for byte.
    if (path.size() < rootPath.size() || path.compare(0, rootPath.size(), rootPath) != 0)
        return false;
    if (path.size() == rootPath.size()) {
        relative = "/";
        return true;
    }
    // The match must end at a path separator, so a sibling whose name merely begins with the
    // root's last component is outside.
    if (path[rootPath.size()] != '/') return false;
    relative = path.substr(rootPath.size());
    return true;
}

// On any failure only `description` is set and isJson stays false; on success the first entry of
// "errors" supplies "code" and "message". Unlike the other readers, text after the object is not
// checked.
ErrorBody ParseErrorBody(od::parser& parser, std::string& body) {
    ErrorBody result;
    od::document doc;
    od::object root;
    std::string problem;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) {
        result.description = problem;
        return result;
    }
    bool ok = ForFirstOf(
        root, "errors",
        [&](od::object& entry) {
            SeenKeys seen;
            for (auto fieldResult : entry) {
                od::field field;
                // A field that cannot be read stops the entry; `problem` is not set on this path.
                if (std::move(fieldResult).get(field)) return false;
                std::string_view key, text;
                if (!Key(field, key, problem)) return false;
                if (!seen.Add(key)) return Duplicate(problem, key, "the error");
                if (key == "code" || key == "message") {
                    od::value value = field.value();
                    if (GetText(value, text)) continue;  // a mistyped entry reads as absent
                    if (key == "code") {
                        result.code.assign(text.data(), text.size());
                        // An empty code counts as no code, so hasCode is true only for a non-empty
                        // string.
                        result.hasCode = !result.code.empty();
                    } else {
                        result.message.assign(text.data(), text.size());
                    }
                }
            }
            return true;
        },
        problem);
    // Everything read before the failure is dropped, so a caller never gets a code or message from
    // a body that was not a whole error answer.
    if (!ok) {
        result = ErrorBody();
        result.description = "the body is not an error answer: " + problem;
        return result;
    }
    result.isJson = true;
    return result;
}

// Parsed snapshots are appended after whatever `snapshots` already holds; on failure those
// appended before the bad entry remain.
bool ParseSnapshotPage(od::parser& parser, std::string& body,
                       std::vector<_IsilonSnapInfo>& snapshots, std::string& resume,
                       std::string& problem) {
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    bool hasList = false;
    // Cleared up front so a page without "resume", or with a null one, reports no further page.
    resume.clear();
    const bool fieldsRead = ForEachField(
        root, "the body is malformed", problem, [&](std::string_view key, od::field& field) {
            if (key == "snapshots") {
                od::array entries;
                if (error_code e = field.value().get_array().get(entries))
                    return Fail(problem, "\"snapshots\" is not an array", e);
                for (auto entryResult : entries) {
                    od::object entry;
                    if (error_code e = entryResult.get_object().get(entry))
                        return Fail(problem, "an entry of \"snapshots\" is not an object", e);
                    _IsilonSnapInfo snapshot;
                    if (!ParseSnapshot(entry, snapshot, problem)) return false;
                    snapshots.push_back(std::move(snapshot));
                }
                hasList = true;
            } else if (key == "resume") {
                if (!OptionalString(field.value(), key, resume, problem)) return false;
            }
            return true;
        });
    if (!fieldsRead) return false;
    if (!hasList) return Fail(problem, "the body has no \"snapshots\"");
    // "snapshots" must be present, possibly empty, and nothing may follow the root object.
    return AtEnd(doc, problem);
}

// Reads only the root's "id", refusing values outside int32 range; every other key is skipped.
bool ParseCreatedSnapshotId(od::parser& parser, std::string& body, int& id, std::string& problem) {
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    _IsilonSnapInfo snapshot;
    bool hasId = false;
    const bool fieldsRead = ForEachField(
        root, "the body is malformed", problem, [&](std::string_view key, od::field& field) {
            if (key != "id") return true;
            int64_t value = 0;
            if (!Signed(field.value(), key, value, problem)) return false;
            if (value < std::numeric_limits<int32_t>::min() ||
                value > std::numeric_limits<int32_t>::max())
                return Fail(problem,
                            "snapshot id " + std::to_string(value) + " does not fit 32 bits");
            // `id` is written as soon as the key is read, before AtEnd has checked the rest of the
            // body.
            id = static_cast<int>(value);
            hasId = true;
            return true;
        });
    if (!fieldsRead) return false;
    if (!hasId) return Fail(problem, "the body has no \"id\"");
    return AtEnd(doc, problem);
}

bool ParseVersion(od::parser& parser, std::string& body, _IsilonVersionInfo& version,
                  std::string& problem) {
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    // Reset so fields missing from this answer read as empty or 0 rather than as values from an
    // earlier call.
    version = _IsilonVersionInfo();
    bool hasRelease = false, hasVersion = false;
    const bool fieldsRead = ForEachField(
        root, "the body is malformed", problem, [&](std::string_view key, od::field& field) {
            if (key == "name") {
                // The root's "name" goes into text3; it may be null or absent.
                if (!OptionalString(field.value(), key, version.text3, problem)) return false;
                return true;
            }
            if (key != "onefs_version") return true;
            od::object object;
            if (error_code e = field.value().get_object().get(object))
                return Fail(problem, "\"onefs_version\" is not an object", e);
            hasVersion = true;
            SeenKeys seen;
            for (auto inner : object) {
                od::field versionField;
                if (error_code e = std::move(inner).get(versionField))
                    return Fail(problem, "\"onefs_version\" is malformed", e);
                // The inner key is written into the lambda's own `key` parameter; the outer field
                // is already chosen, so nothing else reads it afterwards.
                if (!Key(versionField, key, problem)) return false;
                if (!seen.Add(key)) return Duplicate(problem, key, "\"onefs_version\"");
                od::value value = versionField.value();
                if (key == "release") {
                    if (!OptionalString(value, key, version.release, problem)) return false;
                    hasRelease = true;
                } else if (key == "build") {
                    if (!OptionalString(value, key, version.text0, problem)) return false;
                } else if (key == "type") {
                    if (!OptionalString(value, key, version.text1, problem)) return false;
                } else if (key == "version") {
                    if (!OptionalString(value, key, version.text2, problem)) return false;
                } else if (key == "revision") {
                    std::string text;
                    if (!NumberOrText(value, key, text, problem)) return false;
                    // strtoull reads the leading decimal digits of the kept text: "123" gives 123,
                    // and text with no leading digit gives 0.
                    version.value0 = std::strtoull(text.c_str(), nullptr, 10);
                }
            }
            return true;
        });
    if (!fieldsRead) return false;
    if (!hasVersion) return Fail(problem, "the body has no \"onefs_version\"");
    if (!hasRelease) return Fail(problem, "\"onefs_version\" has no \"release\"");
    return AtEnd(doc, problem);
}

bool ParseChangelistJobType(od::parser& parser, std::string& body, _ChangeListCreateJobInfo& info,
                            std::string& problem) {
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    // Read into a local first, so `info` keeps its earlier content unless the whole body, trailing
    // text included, is accepted.
    _ChangeListCreateJobInfo read;
    bool hasEnabled = false;
    bool ok = ForFirstOf(
        root, "types",
        [&](od::object& entry) {
            const bool fieldsRead =
                ForEachField(entry, "the job type is malformed", problem,
                             [&](std::string_view key, od::field& field) {
                                 od::value value = field.value();
                                 if (key == "enabled") {
                                     if (!Bool(value, key, read.enabled, problem)) return false;
                                     hasEnabled = true;
                                 } else if (key == "allow_multiple_instances") {
                                     // A null "allow_multiple_instances" leaves flag0 at its
                                     // default instead of failing as a non-boolean would.
                                     if (!IsNull(value) && !Bool(value, key, read.flag0, problem))
                                         return false;
                                 } else if (key == "priority") {
                                     uint64_t priority = 0;
                                     if (!Unsigned(value, key, priority, problem)) return false;
                                     // Priority comes in as 64 bits (null or negative as 0) and
                                     // must fit 32 bits, e.g. 4294967296 is refused.
                                     if (priority > std::numeric_limits<uint32_t>::max())
                                         return Fail(problem, "\"priority\" is out of range");
                                     read.number0 = static_cast<uint32_t>(priority);
                                 } else if (key == "policy") {
                                     if (!OptionalString(value, key, read.text0, problem))
                                         return false;
                                 }
                                 return true;
                             });
            if (!fieldsRead) return false;
            return true;
        },
        problem);
    if (!ok) return false;
    if (!hasEnabled) return Fail(problem, "the job type has no \"enabled\"");
    if (!AtEnd(doc, problem)) return false;
    info = read;
    return true;
}

// "id" must be a non-negative whole number that fits 64 bits; null, text or a fraction is refused.
bool ParseJobId(od::parser& parser, std::string& body, uint64_t& jobId, std::string& problem) {
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    bool hasId = false;
    const bool fieldsRead = ForEachField(
        root, "the body is malformed", problem, [&](std::string_view key, od::field& field) {
            if (key != "id") return true;
            if (error_code e = field.value().get_uint64().get(jobId))
                return Fail(problem, "\"id\" is not a job number", e);
            hasId = true;
            return true;
        });
    if (!fieldsRead) return false;
    if (!hasId) return Fail(problem, "the body has no \"id\"");
    return AtEnd(doc, problem);
}

bool ParseJobState(od::parser& parser, std::string& body, std::string& state,
                   std::string& problem) {
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    bool hasState = false;
    bool ok = ForFirstOf(
        root, "jobs",
        [&](od::object& entry) {
            const bool fieldsRead = ForEachField(entry, "the job is malformed", problem,
                                                 [&](std::string_view key, od::field& field) {
                                                     std::string_view text;
                                                     // Only "state" of the first entry of "jobs" is read,
                                                     // and it must be a string, not null.
                                                     if (key != "state") return true;
                                                     if (!String(field.value(), key, text, problem))
                                                         return false;
                                                     state.assign(text.data(), text.size());
                                                     hasState = true;
                                                     return true;
                                                 });
            if (!fieldsRead) return false;
            return true;
        },
        problem);
    if (!ok) return false;
    if (!hasState) return Fail(problem, "the job has no \"state\"");
    return AtEnd(doc, problem);
}

bool ParseChangelistRoot(od::parser& parser, std::string& body, std::string& rootPath,
                         std::string& problem, uint64_t* numEntries) {
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    bool hasRoot = false;
    uint64_t entries = kUnknownEntries;
    const bool fieldsRead = ForEachField(
        root, "the body is malformed", problem, [&](std::string_view key, od::field& field) {
            std::string_view text;
            if (key == "num_entries") {
                // Only a bound on the pages to follow: a count that is not one leaves it unknown.
                if (field.value().get_uint64().get(entries) != simdjson::SUCCESS)
                    entries = kUnknownEntries;
                return true;
            }
            if (key != "root_path") return true;
            if (!String(field.value(), key, text, problem)) return false;
            while (!text.empty() && text.back() == '/') text.remove_suffix(1);
            // Trailing slashes are trimmed before storing: "/ifs/data/" is kept as "/ifs/data",
            // and "/" becomes empty.
            rootPath.assign(text.data(), text.size());
            hasRoot = true;
            return true;
        });
    if (!fieldsRead) return false;
    if (!hasRoot) return Fail(problem, "the changelist has no \"root_path\"");
    if (!AtEnd(doc, problem)) return false;
    // The count is written only on success, and only when the caller asked for it.
    if (numEntries) *numEntries = entries;
    return true;
}

namespace {

// The keys a reader looks up by their plain text, and a bit for each. A key not
// written plainly is unescaped first: "\u0069d" is "id" to any other reader.
template <size_t N>
class KnownKeys {
public:
    // Only a reference to the names array is kept, so the array must outlive the KnownKeys; here
    // both are static or constant.
    explicit KnownKeys(const char* const (&names)[N]) : m_names(names) {}

    // Which of the names the field's key is (N: none), false when it was seen
    // before in this object (key then says which).
    bool Next(od::field& field, size_t& which, std::string_view& key, std::string& problem) {
        // Fast path: the raw key is compared against each plain name without unescaping;
        // unsafe_is_equal expects a name without quotes or escapes, which all the names here are.
        od::raw_json_string raw = field.key();
        for (which = 0; which < N; ++which)
            if (raw.unsafe_is_equal(m_names[which])) break;
        if (which == N) {
            if (!Key(field, key, problem)) return false;
            for (which = 0; which < N; ++which)
                if (key == m_names[which]) break;
            if (which == N) return m_others.Add(key) || Duplicate(problem, key, m_where);
        }
        key = m_names[which];
        // One bit of m_seen per name index, so a known name given twice, in any spelling, is
        // refused.
        if (m_seen & (1u << which)) return Duplicate(problem, key, m_where);
        m_seen |= 1u << which;
        return true;
    }

    // `where` must outlive this object (a literal): an entry's keys are read
    // millions of times a changelist, so no string is made for it.
    void Where(std::string_view where) { m_where = where; }

private:
    const char* const (&m_names)[N];
    unsigned m_seen = 0;
    SeenKeys m_others;
    std::string_view m_where = "an object of the answer";
};

// The enum's values are the indices into kLinKeys, and the two lists must stay in the same order.
enum LinKey : size_t { kLinId, kLinPath, kLinType, kLinSize, kLinAtime, kLinMtime, kLinCtime };
constexpr const char* kLinKeys[] = {"id", "path", "type", "size", "atime", "mtime", "ctime"};

// One entry of a /lins page into a reused record: strings are assigned in place
// so that their buffers from the previous page serve again.
bool ParseLin(od::object& object, std::string_view rootPath, _IsilonChangeListItem& item,
              size_t index, std::string& problem) {
    // The record is reused from the previous page: fields an entry may omit are reset here, while
    // "id" and "path" are required and always written.
    item.accessTime = item.modifiedTime = item.changeTime = 0;
    item.size = 0;
    item.changeType.clear();
    bool hasId = false, hasPath = false;
    // A fresh KnownKeys per entry, so duplicate checks never span entries.
    KnownKeys<std::size(kLinKeys)> keys(kLinKeys);
    for (auto result : object) {
        od::field field;
        if (error_code e = std::move(result).get(field))
            return Fail(problem, "entry " + std::to_string(index) + " is malformed", e);
        size_t which = 0;
        std::string_view key;
        if (!keys.Next(field, which, key, problem)) {
            // Every problem inside an entry gets the entry's index first, e.g. "entry 3: "size" is
            // negative".
            problem = "entry " + std::to_string(index) + ": " + problem;
            return false;
        }
        od::value value = field.value();
        std::string_view text;
        bool ok = true;
        if (which == kLinId) {
            ok = NumberOrText(value, "id", item.inode, problem);
            hasId = true;
        } else if (which == kLinPath) {
            ok = String(value, "path", text, problem);
            std::string_view relative;
            // A path outside the changelist's root fails the page at once; the stored path is the
            // part below the root, starting with '/'.
            if (ok && !RelativeToRoot(text, rootPath, relative))
                return Fail(problem, "entry path \"" + std::string(text) +
                                         "\" is not below the changelist's root path \"" +
                                         std::string(rootPath) + "\"");
            if (ok) item.path.assign(relative.data(), relative.size());
            hasPath = true;
        } else if (which == kLinType) {
            ok = OptionalString(value, "type", item.changeType, problem);
        } else if (which == kLinSize) {
            ok = Signed(value, "size", item.size, problem);
            // Size is read signed, null as 0, and a negative value is refused rather than turned
            // into 0.
            if (ok && item.size < 0) ok = Fail(problem, "\"size\" is negative");
        } else if (which == kLinAtime) {
            ok = Time(value, "atime", item.accessTime, problem);
        } else if (which == kLinMtime) {
            ok = Time(value, "mtime", item.modifiedTime, problem);
        } else if (which == kLinCtime) {
            ok = Time(value, "ctime", item.changeTime, problem);
        }
        if (!ok) {
            problem = "entry " + std::to_string(index) + ": " + problem;
            return false;
        }
    }
    // "id" and "path" are both required for every entry.
    if (!hasId || !hasPath)
        return Fail(problem, "entry " + std::to_string(index) + " has no \"id\" or no \"path\"");
    return true;
}

bool ParseLinsInto(od::parser& parser, std::string& body, std::string_view rootPath,
                   _IsilonChangeListInfo& page, std::string& resume, std::string& problem,
                   bool byteExactPath) {
    od::document doc;
    od::object root;
    std::string escaped;
    // byteExactPath is passed as forceEscaped, so the escaped-copy path is taken for every body
    // when it is set.
    if (!RootObject(parser, body, doc, root, problem, escaped, byteExactPath)) return false;
    bool hasLins = false;
    resume.clear();
    // Index 0 is "lins" and index 1 is "resume", as the branches below test.
    static constexpr const char* kPageKeys[] = {"lins", "resume"};
    KnownKeys<std::size(kPageKeys)> keys(kPageKeys);
    keys.Where("the page");
    for (auto result : root) {
        od::field field;
        if (error_code e = std::move(result).get(field))
            return Fail(problem, "the body is malformed", e);
        size_t which = 0;
        std::string_view key;
        if (!keys.Next(field, which, key, problem)) return false;
        if (which == 0) {
            od::array entries;
            if (error_code e = field.value().get_array().get(entries))
                return Fail(problem, "\"lins\" is not an array", e);
            // Items left from the previous page are overwritten in order; more are added at the
            // end only when the page is longer, and leftovers are erased after the loop.
            auto next = page.items.begin();
            size_t index = 0;
            for (auto entryResult : entries) {
                od::object entry;
                if (error_code e = entryResult.get_object().get(entry))
                    return Fail(problem, "entry " + std::to_string(index) + " is not an object", e);
                // Checked before an entry is parsed: a page of exactly kMaxPageEntries entries
                // passes, and one more fails.
                if (index == kMaxPageEntries)
                    return Fail(problem, "the page holds more than " +
                                             std::to_string(kMaxPageEntries) + " entries");
                // emplace returns the new item's position, so `next` is valid again even if adding
                // moved the items.
                if (next == page.items.end()) next = page.items.emplace(page.items.end());
                _IsilonChangeListItem& item = *next++;
                if (!ParseLin(entry, rootPath, item, index, problem)) return false;
                ++index;
            }
            page.items.erase(next, page.items.end());
            hasLins = true;
        } else if (which == 1) {
            if (!OptionalString(field.value(), "resume", resume, problem)) return false;
        }
    }
    if (!hasLins) return Fail(problem, "the body has no \"lins\"");
    return AtEnd(doc, problem);
}

}  // namespace

bool ParseChangelistPage(od::parser& parser, std::string& body, std::string_view rootPath,
                         _IsilonChangeListInfo& page, std::string& problem, bool byteExactPath) {
    std::string resume;
    if (!ParseLinsInto(parser, body, rootPath, page, resume, problem, byteExactPath)) {
        // On failure the items are cleared so a partly overwritten page is never used, and the
        // resume token is left as it was.
        page.items.clear();
        return false;
    }
    // The token is swapped in only after the whole page was accepted.
    page.resumeToken.swap(resume);
    return true;
}

namespace {

// A number of a range: present, a whole number, not negative. null is no number
// here: a range of unknown place or length is not a range.
bool RangeNumber(od::value& value, const char* name, uint64_t& out, std::string& problem) {
    // Unlike Unsigned, null is refused here, and a string is refused by the type test below.
    if (IsNull(value)) return Fail(problem, std::string("\"") + name + "\" of a range is null");
    od::json_type type;
    if (error_code e = value.type().get(type))
        return Fail(problem, std::string("\"") + name + "\" of a range is malformed", e);
    if (type != od::json_type::number)
        return Fail(problem, std::string("\"") + name + "\" of a range is not a number");
    // Unsigned with negatives refused; then the raw token, trailing blanks cut, must be plain
    // digits, so 4096 passes and anything with a sign, point or exponent is refused.
    if (!Unsigned(value, name, out, problem, true)) return false;
    std::string_view raw = value.raw_json_token();
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r' || raw.back() == '\n'))
        raw.remove_suffix(1);
    if (raw.find_first_not_of("0123456789") != std::string_view::npos)
        return Fail(problem, std::string("\"") + name + "\" of a range is not a whole number");
    return true;
}

bool ParseRegion(od::object& object, DiffRegion& region, std::string& problem) {
    bool hasStart = false, hasCount = false;
    // Reset so a range never keeps values of another; "region_type", when absent, stays at its
    // default.
    region = DiffRegion();
    const bool fieldsRead = ForEachField(
        object, "a range is malformed", problem, [&](std::string_view key, od::field& field) {
            if (key == "start_offset") {
                hasStart = true;
                return RangeNumber(field.value(), "start_offset", region.start, problem);
            }
            if (key == "byte_count") {
                hasCount = true;
                return RangeNumber(field.value(), "byte_count", region.count, problem);
            }
            if (key == "region_type") {
                uint64_t type = 0;
                if (!RangeNumber(field.value(), "region_type", type, problem)) return false;
                // The type must fit 32 bits, e.g. 4294967296 is refused.
                if (type > UINT32_MAX)
                    return Fail(problem, "\"region_type\" of a range is past 32 bits");
                region.type = static_cast<uint32_t>(type);
            }
            return true;
        });
    if (!fieldsRead) return false;
    if (!hasStart || !hasCount)
        return Fail(problem, "a range has no \"start_offset\" or no \"byte_count\"");
    return true;
}

}  // namespace

bool ParseDiffRegionsPage(od::parser& parser, std::string& body, std::vector<DiffRegion>& regions,
                          bool& hasLin, uint64_t& lin, std::string& resume, std::string& problem) {
    // All outputs are reset before reading, so an early failure leaves no regions and no file
    // number.
    regions.clear();
    hasLin = false;
    lin = 0;
    od::document doc;
    od::object root;
    std::string escaped;
    if (!RootObject(parser, body, doc, root, problem, escaped)) return false;
    bool hasList = false;
    std::string nextResume;
    const bool fieldsRead = ForEachField(
        root, "the body is malformed", problem, [&](std::string_view key, od::field& field) {
            if (key == "diff_regions") {
                od::array entries;
                if (error_code e = field.value().get_array().get(entries))
                    return Fail(problem, "\"diff_regions\" is not an array", e);
                for (auto entryResult : entries) {
                    od::object entry;
                    if (error_code e = entryResult.get_object().get(entry))
                        return Fail(problem, "a range of \"diff_regions\" is not an object", e);
                    if (regions.size() == kMaxPageRegions)
                        return Fail(problem, "the page holds more than " +
                                                 std::to_string(kMaxPageRegions) + " ranges");
                    regions.emplace_back();
                    if (!ParseRegion(entry, regions.back(), problem)) return false;
                }
                hasList = true;
            } else if (key == "lin" || key == "id") {
                std::string text;
                if (!NumberOrText(field.value(), key, text, problem)) return false;
                uint64_t value = 0;
                const char* end = text.data() + text.size();
                // from_chars must take the whole text as an unsigned decimal: "123" passes, while
                // "1e3" (stopped at 'e'), "-1" or empty text is refused.
                auto parsed = std::from_chars(text.data(), end, value);
                if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end)
                    return Fail(problem, "\"" + std::string(key) + "\" is not a file's number");
                if (hasLin && value != lin) return Fail(problem, "the answer names two files");
                hasLin = true;
                lin = value;
            } else if (key == "resume") {
                if (!OptionalString(field.value(), key, nextResume, problem)) return false;
            }
            return true;
        });
    // Any failure empties the regions; the missing-list problem is set only when the fields were
    // all read, since otherwise `problem` already says what went wrong.
    if (!fieldsRead || !hasList || !AtEnd(doc, problem)) {
        if (fieldsRead && !hasList) Fail(problem, "the body has no \"diff_regions\"");
        regions.clear();
        return false;
    }
    // The next token is swapped in only after the whole page was accepted; on failure `resume`
    // keeps what the caller had.
    resume.swap(nextResume);
    return true;
}

}  // namespace arrayjson
