/*
 * Encodes each added row into an in-memory buffer and, once the buffer reaches the bound, appends
 * it to an unnamed temporary file. Reading first flushes what remains to that file, so rows come
 * back in one order; it then decodes rows from a window that Ensure refills from the file. With no
 * file, the buffer itself is the window. Add and Rewind end any reading, so the next Next starts
 * again at the first row.
 */
#include "snapclient/LinkRowSpill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/rules/change_row.h"

namespace snapclient {

namespace {

// Reads errno at once, so it must be called right after the failing call, before anything else can
// change errno.
std::string Errno(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

LinkRowSpill::LinkRowSpill(size_t memoryBytes) : m_memoryBytes(memoryBytes) {}

LinkRowSpill::~LinkRowSpill() {
    if (m_fd >= 0) ::close(m_fd);
}

void LinkRowSpill::Reset(const std::string& directory) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_directory = directory;
    m_fileBytes = 0;
    m_rows = 0;
    m_buffer.clear();
    m_reading = false;
    m_readAt = 0;
    m_fileReadAt = 0;
}

// The row is encoded in place after the buffered bytes. With the 1 MiB default, an Add that brings
// the buffer to 1,048,600 bytes flushes it all, leaving the buffer empty and the file that much
// longer.
bool LinkRowSpill::Add(const _ChangeEventItem& row, std::string& error) {
    StopReading();
    const rules::ChangeRowHeader header = rules::HeaderOf(row);
    const size_t at = m_buffer.size();
    m_buffer.resize(at + rules::ChangeRowBytes(header));
    rules::PutChangeRow(header, rules::TextsOf(row), m_buffer.data() + at);
    ++m_rows;
    return m_buffer.size() < m_memoryBytes || WriteOut(error);
}

// The file is made only on the first flush and unlinked at once, so closing the descriptor frees
// its space.
bool LinkRowSpill::WriteOut(std::string& error) {
    if (m_fd < 0) {
        std::string pattern = m_directory + "/linkrows-XXXXXX";
        m_fd = ::mkstemp(pattern.data());  // owner-only
        if (m_fd < 0) {
            error = Errno("cannot create", pattern);
            return false;
        }
        ::unlink(pattern.c_str());
        ::fchmod(m_fd, 0600);
    }
    // pwrite may write only part, so the loop continues at the file's end plus what is done; EINTR
    // is retried and a zero write counts as failure so the loop cannot spin.
    size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t wrote = ::pwrite(m_fd, m_buffer.data() + done, m_buffer.size() - done,
                                       static_cast<off_t>(m_fileBytes + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            error = Errno("cannot write the kept change rows in", m_directory);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    // Advanced only after a full write; on failure the buffer still holds the rows.
    m_fileBytes += m_buffer.size();
    m_buffer.clear();
    return true;
}

void LinkRowSpill::Rewind() { StopReading(); }

void LinkRowSpill::StopReading() {
    // With a file, every row is in it and the buffer is only the read window.
    if (m_reading && m_fd >= 0) m_buffer.clear();
    m_reading = false;
}

// At least `bytes` unread bytes in the window, from the file when there is one.
bool LinkRowSpill::Ensure(size_t bytes, std::string& error) {
    if (m_buffer.size() - m_readAt >= bytes) return true;
    if (m_fd < 0) {
        error = "the kept change rows end within a row";
        return false;
    }
    // Drops the consumed bytes so the unread bytes start the window.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_readAt));
    m_readAt = 0;
    // At least `bytes`, so a row larger than the bound can still be read whole.
    const size_t want = std::max(bytes, m_memoryBytes);
    while (m_buffer.size() < bytes && m_fileReadAt < m_fileBytes) {
        const size_t have = m_buffer.size();
        const size_t chunk =
            static_cast<size_t>(std::min<uint64_t>(want - have, m_fileBytes - m_fileReadAt));
        m_buffer.resize(have + chunk);
        const ssize_t got =
            ::pread(m_fd, m_buffer.data() + have, chunk, static_cast<off_t>(m_fileReadAt));
        if (got < 0 && errno == EINTR) {
            m_buffer.resize(have);
            continue;
        }
        if (got <= 0) {
            m_buffer.resize(have);
            error = Errno("cannot read the kept change rows in", m_directory);
            return false;
        }
        m_buffer.resize(have + static_cast<size_t>(got));
        m_fileReadAt += static_cast<uint64_t>(got);
    }
    // The file ran out before the row's bytes did.
    if (m_buffer.size() < bytes) {
        error = "the kept change rows end within a row";
        return false;
    }
    return true;
}

int LinkRowSpill::Next(_ChangeEventItem& row, std::string& error) {
    if (!m_reading) {
        // Everything goes to the file first when there is one, so that it is read in one order.
        if (m_fd >= 0 && !m_buffer.empty() && !WriteOut(error)) return -1;
        m_reading = true;
        m_readAt = 0;
        m_fileReadAt = 0;
    }
    // With no file both file counters stay 0, so only the window decides the end.
    if (m_readAt == m_buffer.size() && m_fileReadAt == m_fileBytes) return 0;
    size_t bytes = 0;
    for (;;) {
        switch (rules::ReadChangeRow(m_buffer.data() + m_readAt, m_buffer.size() - m_readAt, row,
                                     bytes)) {
            case rules::ChangeRowRead::kRow:
                m_readAt += bytes;
                return 1;
            case rules::ChangeRowRead::kDamaged:
                error = "the kept change rows hold a damaged row";
                return -1;
            // Loads the byte count reported in `bytes`, then decodes again.
            case rules::ChangeRowRead::kIncomplete:
                if (!Ensure(bytes, error)) return -1;
                break;
        }
    }
}

}  // namespace snapclient
