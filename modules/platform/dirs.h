// Folders made the way "mkdir -p" makes them: the one helper for every
// module that needs a folder tree (log folder, rename backups, deployment).
#pragma once

#include <sys/types.h>

#include <string>

// Creates each missing component of path in turn, with mode (before the
// umask); components that exist are left as they are. 0, or -1 with errno
// set and *failed (when given) the partial path that could not be made.
int make_directories(const std::string& path, mode_t mode, std::string* failed = nullptr);

// Flushes a folder's entries to disk, so that a file just renamed or made
// there survives a power cut. Failures are not reported (best effort).
void sync_directory(const std::string& dir);
