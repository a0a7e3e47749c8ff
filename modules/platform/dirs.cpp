/*
 * Creates a folder path one component at a time, as mkdir -p does, and flushes a folder's entries
 * with fsync.
 */
#include "platform/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

int make_directories(const std::string& path, mode_t mode, std::string* failed)
{
    std::string full(path);
    if (full.empty() || full.back() != '/')
        full += '/';
    // pos starts at 1 so a leading slash never yields an empty component; "a/b" becomes "a/b/" and
    // is made as "a", then "a/b".
    for (size_t pos = 1; pos < full.size(); pos++) {
        if (full[pos] != '/')
            continue;
        std::string part = full.substr(0, pos);
        struct stat st;
        if (stat(part.c_str(), &st) == 0)
            continue;
        // EEXIST counts as success, since the folder can appear between stat and mkdir.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            if (failed)
                *failed = part;
            return -1;
        }
    }
    return 0;
}

void sync_directory(const std::string& dir)
{
    unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        fsync(fd.get());
}
