#pragma once

// Reading of the host's INI files (settings.ini, credentials.ini), shared by the
// services that read them and by the CLI's job files (tools/snapscan/job_file.h),
// so that every file an operator writes for snapscan reads by the same rules.
//
// The reader is strict on purpose: a line it cannot read exactly is an error
// naming the line, never skipped. A skipped line could be the one that says
// "back up only from snapshots", and guessing would turn it off silently.
//
//   [section]              ; a comment after a blank, or a line of its own (; or #)
//   key = value            ; blanks around key and value are not part of them
//   key = "a value; # kept" a value in double quotes is taken literally, comment
//                          ; characters and blanks included
// A UTF-8 byte order mark and CRLF line ends are accepted. A key outside any
// section, a section or key given twice, a line that is none of the above and a
// NUL byte are errors.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace snaphost {

struct IniValue {
    std::string text;
    size_t line = 0;  // where the file gives it, for messages
};

// Sections in file order, each with its keys.
struct IniTree {
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, IniValue>> sections;
    std::map<std::string, size_t> sectionLines;  // where each section begins

    bool empty() const { return order.empty(); }
    void clear() {
        order.clear();
        sections.clear();
        sectionLines.clear();
    }
};

namespace ini_detail {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

inline std::string Trim(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// The text before a comment that starts with ";" or "#" after a blank.
inline std::string BeforeComment(const std::string& text) {
    for (size_t i = 1; i < text.size(); ++i) {
        if ((text[i] == ';' || text[i] == '#') && IsBlank(text[i - 1])) return text.substr(0, i);
    }
    return text;
}

inline bool IsCommentOrBlank(const std::string& text) {
    const std::string trimmed = Trim(text);
    return trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#';
}

// The value part of "key = value": quoted literally, or up to a comment.
inline bool ParseValue(const std::string& raw, std::string& value, std::string& problem) {
    const std::string text = Trim(raw);
    if (text.empty() || text[0] != '"') {
        value = Trim(BeforeComment(text));
        return true;
    }
    const size_t close = text.rfind('"');
    if (close == 0) {
        problem = "a quoted value has no closing quote";
        return false;
    }
    if (!IsCommentOrBlank(text.substr(close + 1))) {
        problem = "text after a quoted value";
        return false;
    }
    value = text.substr(1, close - 1);
    return true;
}

}  // namespace ini_detail

// Reads INI text line by line with the rules above, handing each section
// header to `onSection(name, line, reason)` and each key to
// `onKey(section, key, value, line, reason)` ("" as the section of a key
// before any header); either returns false with a reason to stop there. The
// readers of the host's files and of the CLI's job files share these rules
// and differ only in what a section or a key may be. False with problem set
// ("line N: reason") at the first line that cannot be read exactly.
template <typename OnSection, typename OnKey>
bool ScanIni(const std::string& content, OnSection onSection, OnKey onKey, std::string& problem) {
    using namespace ini_detail;
    std::string text = content;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    const auto fail = [&](size_t line, const std::string& reason) {
        problem = "line " + std::to_string(line) + ": " + reason;
        return false;
    };
    std::string current;
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) return fail(number, "a NUL byte");
        if (IsCommentOrBlank(line)) continue;
        const std::string trimmed = Trim(line);
        std::string reason;
        if (trimmed[0] == '[') {
            const size_t close = trimmed.find(']');
            if (close == std::string::npos) return fail(number, "a section name has no closing ]");
            if (!IsCommentOrBlank(trimmed.substr(close + 1)))
                return fail(number, "text after a section name");
            current = Trim(trimmed.substr(1, close - 1));
            if (current.empty()) return fail(number, "an empty section name");
            if (!onSection(current, number, reason)) return fail(number, reason);
            continue;
        }
        const size_t equals = trimmed.find('=');
        if (equals == std::string::npos)
            return fail(number, "not a [section], a key = value or a comment");
        const std::string key = Trim(trimmed.substr(0, equals));
        if (key.empty()) return fail(number, "a value without a key");
        std::string value;
        if (!ParseValue(trimmed.substr(equals + 1), value, reason)) return fail(number, reason);
        if (!onKey(current, key, value, number, reason)) return fail(number, reason);
    }
    return true;
}

// Parses INI text. False with problem set ("line N: reason") when any line cannot
// be read exactly; the tree is then empty.
inline bool ParseIni(const std::string& content, IniTree& tree, std::string& problem) {
    tree.clear();
    const auto onSection = [&tree](const std::string& name, size_t line, std::string& reason) {
        if (tree.sections.count(name) != 0) {
            reason = "section [" + name + "] is given twice";
            return false;
        }
        tree.order.push_back(name);
        tree.sections[name];
        tree.sectionLines[name] = line;
        return true;
    };
    const auto onKey = [&tree](const std::string& section, const std::string& key,
                               const std::string& value, size_t line, std::string& reason) {
        if (tree.order.empty()) {
            reason = "key [" + key + "] is outside any section";
            return false;
        }
        auto& keys = tree.sections[section];
        if (keys.count(key) != 0) {
            reason = "key [" + key + "] is given twice in [" + section + "]";
            return false;
        }
        keys[key] = IniValue{value, line};
        return true;
    };
    if (ScanIni(content, onSection, onKey, problem)) return true;
    tree.clear();
    return false;
}

enum class IniFileState { kRead, kMissing, kMalformed };

inline IniFileState ReadIniFile(const std::string& path, IniTree& tree, std::string& problem) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) return IniFileState::kMissing;
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (in.bad()) {
        problem = "read error";
        return IniFileState::kMalformed;
    }
    return ParseIni(content, tree, problem) ? IniFileState::kRead : IniFileState::kMalformed;
}

// The value of key in section, looked up literally.
inline bool LookupIni(const IniTree& tree, const std::string& section, const std::string& key,
                      std::string& value) {
    const auto sectionIt = tree.sections.find(section);
    if (sectionIt == tree.sections.end()) return false;
    const auto keyIt = sectionIt->second.find(key);
    if (keyIt == sectionIt->second.end()) return false;
    value = keyIt->second.text;
    return true;
}

// A whole decimal integer within int's range: optional sign, digits, nothing else.
inline bool ParseIniInt(const std::string& text, int& value) {
    const size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (digits == text.size()) return false;
    for (size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

// The number of edits that turn one name into the other, letters compared
// without case: insertions, deletions, substitutions and swaps of two
// neighbouring letters (each swap one edit; no substring edited twice).
inline size_t EditDistanceNoCase(const std::string& a, const std::string& b) {
    const auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            size_t best =
                std::min(std::min(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + cost);
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                lower(a[i - 2]) == lower(b[j - 1]))
                best = std::min(best, d[i - 2][j - 2] + 1);
            d[i][j] = best;
        }
    }
    return d[a.size()][b.size()];
}

// The known name that `name` looks like a misspelling of: one that differs
// from it only in letter case, or by one or two edits. "" when `name` is known
// exactly or is like none of them. A name read this way would otherwise be
// ignored, and the setting it means silently left at its default.
inline std::string NearMiss(const std::string& name, const std::vector<std::string>& known) {
    std::string nearest;
    size_t nearestDistance = 3;
    for (const std::string& candidate : known) {
        if (candidate == name) return std::string();
        const size_t distance = EditDistanceNoCase(name, candidate);
        if (distance < nearestDistance) {
            nearest = candidate;
            nearestDistance = distance;
        }
    }
    return nearest;
}

}  // namespace snaphost
