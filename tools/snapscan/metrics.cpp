/*
 * Collects metric samples grouped into named families and renders them in the text exposition
 * format: a HELP line, a TYPE line and the samples for each family, in the order the families were
 * first added. Write places that text in a file for a collector through an OutputDirectory
 * temporary file, which it makes readable by all, syncs and renames into place. ReadPreviousFile
 * and FindSample read an earlier file back and pull one sample's value out of it by name and
 * labels.
 */
#include "tools/snapscan/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/snapscan/output.h"
#include "tools/snapscan/output_directory.h"

namespace snapscan {

namespace {

// The first character must be a letter, an underscore or, when allowed, a colon, and digits may
// follow; "x2" passes while "2x" and "" fail.
bool ValidName(const std::string& name, bool colons) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':');
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A sample value as the format reads it: shortest exact form, or NaN/+Inf/-Inf.
std::string FormatValue(double value) {
    // to_chars gives the shortest text that reads back to the same double; for example 0.1 gives
    // "0.1" and 1e21 gives "1e+21".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string RenderLabels(const MetricLabels& labels) {
    // Labels appear in MetricLabels' iteration order, and FindSample relies on rendering them the
    // same way; for example share=a gives {share="a"}.
    if (labels.empty()) return std::string();
    std::string text = "{";
    for (const auto& [name, value] : labels) {
        // A size above 1 means a label is already in the text and needs a separating comma.
        if (text.size() > 1) text += ',';
        text += name + "=\"" + EscapeLabelValue(value) + '"';
    }
    return text + '}';
}

// HELP text escapes backslash and newline only.
std::string EscapeHelp(const std::string& help) {
    std::string text;
    for (const char c : help) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

}  // namespace

std::string EscapeLabelValue(const std::string& value) {
    std::string text;
    text.reserve(value.size());
    size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        // Bytes below 0x80 are escaped one at a time below; higher bytes go through the UTF-8
        // check here.
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The longest well-formed sequence starting here, else one bad byte.
            size_t length = 0;
            // Tries lengths 4, 3 and 2 in turn and keeps the first one IsUtf8 accepts that fits
            // before the end.
            for (size_t n = 4; n >= 2 && length == 0; --n) {
                if (i + n <= value.size() && IsUtf8(value.substr(i, n))) length = n;
            }
            if (length == 0) {
                // A byte that starts no accepted sequence becomes these three replacement bytes
                // and only that one byte is consumed, so the next byte is examined afresh.
                text += "\xef\xbf\xbd";
                ++i;
            } else {
                text.append(value, i, length);
                i += length;
            }
            continue;
        }
        if (c == '\\')
            text += "\\\\";
        else if (c == '"')
            text += "\\\"";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
        ++i;
    }
    return text;
}

bool MetricsFile::Add(const std::string& name, Type type, const std::string& help,
                      const MetricLabels& labels, double value) {
    // A counter's name must end in _total and a gauge's must not; "jobs_total" as a gauge is
    // refused.
    if (!ValidName(name, true) || EndsWith(name, "_total") != (type == Type::kCounter))
        return false;
    for (const auto& label : labels) {
        // Label names take no colons, and names starting with "__" are refused.
        if (!ValidName(label.first, false) || label.first.rfind("__", 0) == 0) return false;
    }
    Family* family = nullptr;
    for (Family& known : m_families) {
        if (known.name == name) family = &known;
    }
    // A family keeps its first type and HELP text; a later Add with another type is refused, and
    // its help is ignored.
    if (family && family->type != type) return false;
    if (!family) {
        m_families.push_back(Family{name, type, help, {}});
        family = &m_families.back();
    }
    // The sample line is stored already rendered, so Text only joins the lines.
    family->samples.push_back(name + RenderLabels(labels) + ' ' + FormatValue(value));
    return true;
}

std::string MetricsFile::Text() const {
    std::string text;
    for (const Family& family : m_families) {
        text += "# HELP " + family.name + ' ' + EscapeHelp(family.help) + '\n';
        text += "# TYPE " + family.name + (family.type == Type::kCounter ? " counter" : " gauge") +
                '\n';
        for (const std::string& sample : family.samples) text += sample + '\n';
    }
    return text;
}

bool MetricsFile::Write(const std::string& path, std::string& error) const {
    const std::string text = Text();
    std::string directoryPath;
    std::string name;
    SplitFilePath(path, directoryPath, name);
    OutputDirectory directory;
    if (!directory.Open(directoryPath, error)) return false;
    // The collector reads *.prom files only, so the temporary name never ends so.
    std::string temporary;
    // The temporary name contains ".tmp.", so it does not end in ".prom" while it is being
    // written.
    const int fd = directory.CreateTemporary(name + ".tmp.", 0600, temporary, error);
    if (fd < 0) return false;
    bool ok = true;
    // Only the first failure is kept in error; later ones just keep ok false.
    const auto fail = [&](const char* what) {
        if (ok) error = what + directory.PathOf(temporary) + ": " + std::strerror(errno);
        ok = false;
    };
    size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes is reported as EIO so the message has a cause.
            if (n == 0) errno = EIO;
            fail("cannot write ");
        } else {
            written += static_cast<size_t>(n);
        }
    }
    // The collector runs as another user: the metrics are for everyone to read.
    if (ok && ::fchmod(fd, 0644) != 0) fail("cannot set the mode of ");
    if (ok && ::fsync(fd) != 0) fail("cannot write ");
    // close runs even after a failure so the descriptor is never left open.
    if (::close(fd) != 0) fail("cannot write ");
    if (ok && !directory.Rename(temporary, name, error)) ok = false;
    // On any failure the temporary file is removed, and an error from that removal is dropped in
    // favour of the first one.
    if (!ok) {
        std::string ignored;
        directory.Remove(temporary, ignored);
    }
    return ok;
}

bool ReadPreviousFile(const std::string& path, size_t limit, std::string& text,
                      std::string& error) {
    text.clear();
    std::string directoryPath;
    std::string name;
    SplitFilePath(path, directoryPath, name);
    OutputDirectory directory;
    if (!directory.Open(directoryPath, error)) return false;
    const int fd = directory.OpenForReading(name, error);
    // A negative descriptor with no error text counts as success with empty text.
    if (fd < 0) return error.empty();
    char buffer[65536];
    bool ok = true;
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<size_t>(n) > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            ok = false;
        } else {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // On failure text is cleared, so callers never see a partial file.
    if (!ok) text.clear();
    return ok;
}

bool FindSample(const std::string& text, const std::string& name, const MetricLabels& labels,
                double& value) {
    // The trailing space keeps "jobs" from matching "jobs_total" or a longer label set.
    const std::string key = name + RenderLabels(labels) + ' ';
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Comment lines begin with "#" and never match; the line must also hold something after
        // the key.
        if (text.compare(start, key.size(), key) == 0 && end - start > key.size()) {
            const std::string number = text.substr(start + key.size(), end - start - key.size());
            char* stop = nullptr;
            errno = 0;
            const double parsed = std::strtod(number.c_str(), &stop);
            // The number must fill the rest of the line, so "x 1.5" gives 1.5 while "x 1.5 123" is
            // skipped; strtod also reads NaN, +Inf and -Inf.
            if (errno == 0 && stop != number.c_str() && *stop == '\0') {
                value = parsed;
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

}  // namespace snapscan
