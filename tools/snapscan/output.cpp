#include "tools/snapscan/output.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "host/LogWriter.h"
#include "tools/snapscan/operator_errors.h"

namespace snapscan {

namespace {

class ErrorLineRecorder final : public CLogWriterInterface {
public:
    explicit ErrorLineRecorder(boost::shared_ptr<CLogWriterInterface> next)
        : m_next(std::move(next)) {}

    void Write(int level, const char* function, int line, int reserved1, int reserved2,
               const char* format, ...) override __attribute__((format(printf, 7, 8))) {
        va_list args;
        va_start(args, format);
        va_list again;
        va_copy(again, args);
        const int size = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::vector<char> text(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
        if (size > 0) std::vsnprintf(text.data(), text.size(), format, again);
        va_end(again);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_observer) m_observer(text.data());
        }
        if (level < 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last.assign(text.data());
            if (m_all.size() == kKeptLines) m_all.erase(m_all.begin());
            m_all.push_back(m_last);
        }
        m_next->Write(level, function, line, reserved1, reserved2, "%s", text.data());
    }

    int GetLevel() override { return m_next->GetLevel(); }

    std::string Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string last;
        last.swap(m_last);
        return last;
    }

    std::vector<std::string> TakeAll() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> all;
        all.swap(m_all);
        m_last.clear();
        return all;
    }

    void Observe(std::function<void(const std::string&)> observer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_observer = std::move(observer);
    }

private:
    static constexpr size_t kKeptLines = 256;

    boost::shared_ptr<CLogWriterInterface> m_next;
    std::mutex m_mutex;
    std::string m_last;
    std::vector<std::string> m_all;
    std::function<void(const std::string&)> m_observer;
};

boost::shared_ptr<ErrorLineRecorder> g_recorder;

std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace

void CaptureLoggedErrors() {
    if (g_recorder || !g_ptrLogWriter) return;
    g_recorder = boost::make_shared<ErrorLineRecorder>(g_ptrLogWriter);
    g_ptrLogWriter = g_recorder;
}

std::string TakeLoggedError() { return g_recorder ? g_recorder->Take() : std::string(); }

std::vector<std::string> TakeLoggedErrors() {
    return g_recorder ? g_recorder->TakeAll() : std::vector<std::string>();
}

void ObserveLoggedLines(std::function<void(const std::string&)> observer) {
    if (g_recorder) g_recorder->Observe(std::move(observer));
}

std::string UtcTimestamp() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000L);
    return text;
}

std::string EpochToUtc(int64_t seconds) {
    if (seconds <= 0) return std::string();
    const time_t when = static_cast<time_t>(seconds);
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr) return std::string();
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string EscapeControl(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    AppendEscapedControl(escaped, text);
    return escaped;
}

namespace {

// Names are escaped for every item, so runs of bytes that need no escaping are
// passed over eight at a time. These are the classic tests for "some byte of the
// word is below n" (n at most 128) and "some byte is b", exact for any bytes.
constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool HasByteBelow(uint64_t word, uint64_t n) {
    return ((word - kEveryByte * n) & ~word & kHighBits) != 0;
}

bool HasByte(uint64_t word, unsigned char b) { return HasByteBelow(word ^ (kEveryByte * b), 1); }

uint64_t WordAt(const std::string& text, size_t i) {
    uint64_t word;
    memcpy(&word, text.data() + i, sizeof word);
    return word;
}

// Bytes a text line shows as they are: neither control bytes, DEL nor backslash.
bool PlainTextWord(uint64_t word) {
    return !HasByteBelow(word, 0x20) && !HasByte(word, 0x7f) && !HasByte(word, '\\');
}

// Bytes a JSON string holds as they are: ASCII, not control bytes, neither quote
// nor backslash.
bool PlainJsonWord(uint64_t word) {
    return (word & kHighBits) == 0 && !HasByteBelow(word, 0x20) && !HasByte(word, '"') &&
           !HasByte(word, '\\');
}

// Copies the words of `text` from `i` on that `plain` accepts to `at`, eight bytes at a time,
// up to the first word it does not or the last whole word; moves both on.
template <typename Plain>
void CopyPlainWords(char*& at, const std::string& text, size_t& i, Plain plain) {
    while (i + 8 <= text.size()) {
        const uint64_t word = WordAt(text, i);
        if (!plain(word)) return;
        memcpy(at, &word, sizeof word);
        at += sizeof word;
        i += sizeof word;
    }
}

// The most bytes PutEscapedControl may write for `text`: four for each byte.
size_t EscapedControlRoom(const std::string& text) { return 4 * text.size(); }

// `text` at `at`, which has room for EscapedControlRoom(text) bytes, with control bytes, DEL
// and backslash as \xNN; the end of it. Runs of plain bytes are copied eight at a time: this
// runs for the paths of every item.
char* PutEscapedControl(char* at, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    size_t i = 0;
    while (i < text.size()) {
        CopyPlainWords(at, text, i, PlainTextWord);
        if (i >= text.size()) break;
        const unsigned char byte = static_cast<unsigned char>(text[i++]);
        if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
            *at++ = static_cast<char>(byte);
            continue;
        }
        const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        memcpy(at, escape, sizeof escape);
        at += sizeof escape;
    }
    return at;
}

// Where a line is put together before it is appended at once: on the stack, unless its
// names are long.
class LineBuffer {
public:
    explicit LineBuffer(size_t room) {
        if (room > sizeof m_local) m_large.resize(room);
    }
    char* Begin() { return m_large.empty() ? m_local : m_large.data(); }

private:
    char m_local[4096];
    std::vector<char> m_large;
};

}  // namespace

void AppendEscapedControl(std::string& out, const std::string& text) {
    LineBuffer line(EscapedControlRoom(text));
    out.append(line.Begin(),
               static_cast<size_t>(PutEscapedControl(line.Begin(), text) - line.Begin()));
}

namespace {

// The length of the multi-byte UTF-8 sequence that starts at text[i] (a byte of 0x80 or more);
// 0 when none does.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07;
    } else
        return 0;
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10ffff)) ||
        (point >= 0xd800 && point <= 0xdfff))
        return 0;
    return length;
}

}  // namespace

bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

namespace {

// Milliseconds of the monotonic clock as of the last timer tick: a few ns to read
// against about 25 for the exact clock, and fine enough for a wait of 200 ms. It
// is read for every item.
int64_t CoarseMillis() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void UtcStamps::Append(std::string& out) {
    timespec tick;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &tick);
    const int64_t coarse = static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec;
    if (coarse == m_tick && m_reuses > 0) {
        --m_reuses;
        out.append(m_stamp, m_length);
        return;
    }
    m_tick = coarse;
    m_reuses = kReuses;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != m_second) {
        struct tm utc;
        gmtime_r(&now.tv_sec, &utc);
        m_prefixLength = std::strftime(m_stamp, sizeof m_stamp - 5, "%Y-%m-%dT%H:%M:%S", &utc);
        m_second = now.tv_sec;
    }
    const long millis = now.tv_nsec / 1000000L;
    const char fraction[5] = {'.', static_cast<char>('0' + millis / 100),
                              static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10), 'Z'};
    memcpy(m_stamp + m_prefixLength, fraction, sizeof fraction);
    m_length = m_prefixLength + sizeof fraction;
    out.append(m_stamp, m_length);
}

void Output::EmitItem(const std::string& share, const FileServerSnapshotCompareItem& item) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_json && Quiet()) return;
    const int64_t now = CoarseMillis();
    if (m_pending.empty()) m_pendingSince = now;
    if (m_json) {
        m_time.clear();
        m_timestamps.Append(m_time);
        AppendItemJsonLine(m_pending, share, item, m_time);
    } else {
        AppendItemText(m_pending, item);
        m_pending += '\n';
    }
    // Batches bound both the write calls per item and how long a reader of the stream waits.
    // Each hand-off wakes the writer thread: at 64 KiB, a listing of gigabytes made tens of
    // thousands of wake-ups a second on two processors that the readers of the database need.
    constexpr size_t kBatchBytes = 256 * 1024;
    constexpr int64_t kBatchWaitMillis = 200;
    if (m_pending.size() >= kBatchBytes || now - m_pendingSince >= kBatchWaitMillis)
        m_batches.HandOff(m_pending);
}

Output::~Output() { Flush(); }

void Output::WritePending() {
    m_batches.Drain();
    if (m_pending.empty()) return;
    m_out.write(m_pending.data(), static_cast<std::streamsize>(m_pending.size()));
    m_pending.clear();
}

void Output::Flush() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    WritePending();
    m_out.flush();
}

void Output::Write(const nlohmann::json& record, const std::string& text, bool always) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    WritePending();
    if (m_json) {
        if (record.is_null()) {
            m_out.flush();
            return;
        }
        nlohmann::json stamped = record;
        std::string time;
        m_timestamps.Append(time);
        stamped["time"] = time;
        // Paths are byte strings: a name that is not valid UTF-8 must not end the
        // run, so invalid bytes are replaced (items carry the exact bytes in hex).
        m_out << stamped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else if (!Quiet() || always) {
        m_out << text << '\n';
    }
    m_out.flush();
}

void Output::Emit(const nlohmann::json& record, const std::string& text) {
    Write(record, text, false);
}

void Output::Problem(const nlohmann::json& record, const std::string& text) {
    Write(record, text, true);
}

void Output::Progress(const std::string& text, bool newline) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // On a shared terminal, lines on the error stream come after the items written before them.
    Flush();
    m_err << text;
    if (newline) m_err << '\n';
    m_err.flush();
}

void Output::Error(const std::string& phase, const std::string& detail, const std::string& cause,
                   uint32_t code, const std::string& message) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Flush();
    // The operator's line is the line of a reason made by WithDetail; any
    // other failure is told by its phase and its one-line cause.
    const bool split = cause.empty() && detail.find('\n') != std::string::npos;
    const std::string details = split ? DetailOf(detail) : detail;
    const std::string line = EscapeControl(split ? LineOf(detail) : cause.empty() ? detail : cause);
    const std::string shown = split ? line : phase + " failed: " + line;
    const std::string escapedDetail = EscapeControl(details);
    m_err << "snapscan: " << shown << '\n';
    // The details are there for whoever asks for them: --verbose and the log.
    if (m_verbosity == Verbosity::kVerbose) {
        if (code != 0) {
            const std::string said = EscapeControl(message);
            m_err << "  code " << code << (said.empty() || said == line ? "" : ": " + said) << '\n';
        }
        if (escapedDetail != line) m_err << "  " << escapedDetail << '\n';
    }
    m_err.flush();
    SNAP_LOG(-1, "%s failed: %s | %s", phase.c_str(), shown.c_str(), escapedDetail.c_str());
    const uint32_t shownCode = code != 0 ? code : kCliFailureCode;
    if (!m_failed) {
        m_failed = true;
        m_failedPhase = phase;
        m_failedCause = line;
        m_failedCode = shownCode;
    }
    if (!m_json) return;
    nlohmann::json record = {{"event", "error"},
                             {"phase", phase},
                             {"cause", line},
                             {"message", escapedDetail},
                             {"code", shownCode}};
    if (code != 0) record["pluginMessage"] = message;
    Emit(record, "");
}

void Output::Done(int status, nlohmann::json fields) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_done) return;
    m_done = true;
    if (OutputLost()) {
        m_err << "snapscan: writing the standard output failed: what it lists is incomplete\n";
        m_err.flush();
        return;  // neither a closing record nor a closing line would arrive
    }
    if (!m_json) {
        // The failure's line is on the error stream already: the closing line
        // gives the outcome without saying it again.
        if (status != 0 && !m_closed)
            SayClosing("snapscan: failed (exit " + std::to_string(status) + ")");
        return;
    }
    nlohmann::json record = {{"event", "done"}, {"status", status}};
    for (auto& [key, value] : fields.items()) record[key] = value;
    if (m_failed) {
        record["phase"] = m_failedPhase;
        record["cause"] = m_failedCause;
        record["code"] = m_failedCode;
    }
    Emit(record, "");
}

bool Output::OutputLost() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Flush();
    if (m_out.fail()) m_outputLost = true;
    return m_outputLost;
}

const char* ItemKindName(int32_t kind) {
    switch (kind) {
        case 2:
            return "changed";
        case 3:
            return "renamed";
        case 4:
            return "removed";
        case 5:
            return "end";
        case 6:
            return "error";
        default:
            return "unknown";
    }
}

nlohmann::json ItemRecord(const std::string& share, const FileServerSnapshotCompareItem& item) {
    nlohmann::json record = {
        {"event", "item"},
        {"share", share},
        {"kind", item.type},
        {"kindName", ItemKindName(item.type)},
        {"path", item.path},
        {"inode", item.info.inode},
        {"mode", item.info.mode},
        {"size", item.info.size},
        {"atime", item.info.accessTime},
        {"mtime", item.info.modifiedTime},
        {"ctime", item.info.changeTime},
    };
    if (!item.oldPath.empty()) record["oldPath"] = item.oldPath;
    if (!IsUtf8(item.path)) record["pathHex"] = Hex(item.path);
    if (!item.oldPath.empty() && !IsUtf8(item.oldPath)) record["oldPathHex"] = Hex(item.oldPath);
    return record;
}

std::string ItemText(const FileServerSnapshotCompareItem& item) {
    std::string line;
    AppendItemText(line, item);
    return line;
}

namespace {

// The decimal digits of a number at `at`, which has room for 21 bytes; the end of them.
template <typename Number>
char* PutNumber(char* at, Number value) {
    static_assert(sizeof(Number) <= 8, "at most 20 digits and a sign");
    return std::to_chars(at, at + 21, value).ptr;
}

// A literal's bytes at `at`, without its NUL; the end of them.
template <size_t N>
char* Put(char* at, const char (&text)[N]) {
    memcpy(at, text, N - 1);
    return at + N - 1;
}

// The name of an item's kind at `at`, which has room for 8 bytes; the end of it.
char* PutKindName(char* at, int32_t kind) {
    const char* name = ItemKindName(kind);
    const size_t length = strlen(name);
    memcpy(at, name, length);
    return at + length;
}

// The most bytes PutJsonString may write for `text`: quotes, and six for a control byte.
size_t JsonStringRoom(const std::string& text) { return 6 * text.size() + 2; }

// A JSON string of UTF-8 text at `at`, escaped as the JSON library's dump escapes it
// (ensure_ascii off): quote, backslash and the short forms of five control bytes, \u00xx
// for the others. `at` has room for JsonStringRoom(text) bytes. The end of it, or nullptr
// when the text is not UTF-8; checked in the same pass. Runs of plain bytes are copied
// eight at a time: this runs for the paths of every item.
char* PutJsonString(char* at, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    *at++ = '"';
    size_t i = 0;
    while (i < text.size()) {
        CopyPlainWords(at, text, i, PlainJsonWord);
        if (i >= text.size()) break;
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const size_t length = Utf8SequenceLength(text, i);
            if (length == 0) return nullptr;
            memcpy(at, text.data() + i, length);
            at += length;
            i += length;
            continue;
        }
        ++i;
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            *at++ = static_cast<char>(byte);
            continue;
        }
        *at++ = '\\';
        switch (byte) {
            case '"':
            case '\\':
                *at++ = static_cast<char>(byte);
                break;
            case '\b':
                *at++ = 'b';
                break;
            case '\f':
                *at++ = 'f';
                break;
            case '\n':
                *at++ = 'n';
                break;
            case '\r':
                *at++ = 'r';
                break;
            case '\t':
                *at++ = 't';
                break;
            default: {
                const char escape[5] = {'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
                memcpy(at, escape, sizeof escape);
                at += sizeof escape;
            }
        }
    }
    *at++ = '"';
    return at;
}

}  // namespace

void AppendItemText(std::string& out, const FileServerSnapshotCompareItem& item) {
    // The words and spaces take 45 bytes, a kind name at most 8 and five numbers at most 20
    // each; the names take EscapedControlRoom. The line is put together in one buffer and
    // appended at once: this runs for every item.
    constexpr size_t kFixed = 256;
    LineBuffer line(kFixed + EscapedControlRoom(item.path) + EscapedControlRoom(item.oldPath));
    char* at = Put(line.Begin(), "  ");
    at = PutKindName(at, item.type);
    *at++ = ' ';
    at = PutEscapedControl(at, item.path);
    if (!item.oldPath.empty()) {
        at = Put(at, " (was ");
        at = PutEscapedControl(at, item.oldPath);
        *at++ = ')';
    }
    at = Put(at, "  inode=");
    at = PutNumber(at, item.info.inode);
    at = Put(at, " size=");
    at = PutNumber(at, item.info.size);
    at = Put(at, " mtime=");
    at = PutNumber(at, item.info.modifiedTime);
    at = Put(at, " ctime=");
    at = PutNumber(at, item.info.changeTime);
    at = Put(at, " atime=");
    at = PutNumber(at, item.info.accessTime);
    out.append(line.Begin(), static_cast<size_t>(at - line.Begin()));
}

void AppendItemJsonLine(std::string& out, const std::string& share,
                        const FileServerSnapshotCompareItem& item, const std::string& time) {
    // The keys in the order of the JSON library's objects, which sort them. The line is put
    // together in one buffer and appended at once: this runs for every item.
    // The keys and their punctuation take 145 bytes, a kind name at most 8 and seven numbers
    // at most 20 each; the names take JsonStringRoom.
    constexpr size_t kFixed = 512;
    const size_t room = kFixed + JsonStringRoom(item.oldPath) + JsonStringRoom(item.path) +
                        JsonStringRoom(share) + JsonStringRoom(time);
    LineBuffer buffer(room);
    char* const line = buffer.Begin();
    char* at = line;
    // The three times are often equal: their digits are then written once and copied.
    at = Put(at, "{\"atime\":");
    char* const accessDigits = at;
    at = PutNumber(at, item.info.accessTime);
    const size_t accessLength = static_cast<size_t>(at - accessDigits);
    const auto putTime = [&](char* where, uint64_t seconds) {
        if (seconds != item.info.accessTime) return PutNumber(where, seconds);
        memcpy(where, accessDigits, accessLength);
        return where + accessLength;
    };
    at = Put(at, ",\"ctime\":");
    at = putTime(at, item.info.changeTime);
    at = Put(at, ",\"event\":\"item\",\"inode\":");
    at = PutNumber(at, item.info.inode);
    at = Put(at, ",\"kind\":");
    at = PutNumber(at, static_cast<int64_t>(item.type));
    at = Put(at, ",\"kindName\":\"");
    at = PutKindName(at, item.type);
    at = Put(at, "\",\"mode\":");
    at = PutNumber(at, static_cast<uint64_t>(item.info.mode));
    at = Put(at, ",\"mtime\":");
    at = putTime(at, item.info.modifiedTime);
    if (!item.oldPath.empty()) {
        at = Put(at, ",\"oldPath\":");
        at = PutJsonString(at, item.oldPath);
    }
    if (at != nullptr) {
        at = Put(at, ",\"path\":");
        at = PutJsonString(at, item.path);
    }
    if (at != nullptr) {
        at = Put(at, ",\"share\":");
        at = PutJsonString(at, share);
    }
    if (at != nullptr) {
        at = Put(at, ",\"size\":");
        at = PutNumber(at, item.info.size);
        at = Put(at, ",\"time\":");
        at = PutJsonString(at, time);
    }
    if (at == nullptr) {
        // A name that is not UTF-8: the JSON library replaces its bad bytes.
        nlohmann::json stamped = ItemRecord(share, item);
        stamped["time"] = time;
        out += stamped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += '\n';
        return;
    }
    at = Put(at, "}\n");
    out.append(line, static_cast<size_t>(at - line));
}

}  // namespace snapscan
