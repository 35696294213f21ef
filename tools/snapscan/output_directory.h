#pragma once

// The directory the CLI writes a file for others into: the map file, the
// changes lists, the metrics file. Such a directory may be one where another
// local user could plant a link, a FIFO or a file of their own under the name
// root is about to write; so the directory is opened once, judged on its open
// handle, and every file in it is reached through that handle, never by path,
// never through a link, never blocking on something that is not a regular file.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace snapscan {

// The directory part and the last component of a file's path ("." for a bare
// name; "/" for a file in the root).
void SplitFilePath(const std::string& path, std::string& directory, std::string& name);

// Why a directory, as fstat describes it, is no place for root's files, or ""
// when it is one: it must be owned by the user running or by root, and group
// and others must not write it unless it is sticky (like /tmp, where nobody
// can rename or remove another user's files).
std::string DistrustOutputDirectory(const struct stat& info);

class OutputDirectory {
public:
    OutputDirectory() = default;
    ~OutputDirectory();
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;

    // Opens `directory` and checks it. False with a one-line reason naming it
    // when it cannot be opened or is not trustworthy.
    bool Open(const std::string& directory, std::string& error);
    bool IsOpen() const { return m_fd >= 0; }
    // The path of a file of this directory, for messages.
    std::string PathOf(const std::string& name) const;

    // Opens the regular file `name` for writing, creating it with `mode`; an
    // existing file must belong to the user running, and is given `mode` and
    // emptied. -1 with a reason on failure.
    int OpenForWriting(const std::string& name, mode_t mode, std::string& error) const;
    // Opens the regular file `name` for reading. -1 with an empty error when
    // it does not exist, with a reason when it cannot be read or is no regular
    // file.
    int OpenForReading(const std::string& name, std::string& error) const;
    // Creates a new file whose name starts with `prefix` and has a random
    // tail, with exactly `mode`. -1 with a reason on failure.
    int CreateTemporary(const std::string& prefix, mode_t mode, std::string& name,
                        std::string& error) const;
    // Renames `from` to `to`, both in this directory; flushes the directory.
    bool Rename(const std::string& from, const std::string& to, std::string& error) const;
    // Removes `name` (`what` names it in the reason); a name that is not there
    // is no failure.
    bool Remove(const std::string& name, std::string& error, const std::string& what = "") const;

private:
    std::string m_path;
    int m_fd = -1;
};

}  // namespace snapscan
