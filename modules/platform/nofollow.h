// Files in a folder that another user can write (the install folder and its
// log folder belong to the desktop user, the controller runs as root).
//
// A folder is opened component by component without following a link that
// someone other than root could have planted; every name inside it is then
// opened, created or renamed relative to that folder's descriptor with
// O_NOFOLLOW. Only regular files are opened, and a FIFO or device at the
// name never blocks the caller (opened with O_NONBLOCK, checked with fstat,
// O_NONBLOCK cleared again). The one helper for every module that touches
// such a folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

// Why a name could not be opened.
enum class refusal_t {
    none,         // opened
    missing,      // nothing at the name (or a component of the folder)
    link,         // a symbolic link stands there: never followed
    not_regular,  // a FIFO, device, socket or folder where a file belongs
    hard_link,    // a file with a second name: it may be someone else's
    failed,       // another error (errno kept in `error`)
};

// "a link", "not a regular file", ...: for the warning line.
const char* refusal_text(refusal_t r);

struct folder_open_t {
    unique_fd fd;
    refusal_t refusal = refusal_t::failed;
    int error = 0;  // errno of the failing step
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// The folder at the absolute `path`. Each component is opened relative to
// the one before with O_NOFOLLOW; a link is followed only where the folder
// holding it belongs to root and nobody else may write it (root put the link
// there). With `create`, missing components are made with `mode` (before
// the umask), as "mkdir -p" would.
folder_open_t open_folder(const std::string& path, bool create = false, mode_t mode = 0755);

// The folder `name` inside `dirfd`, under the same rule for a link at its
// place; made with `mode` when missing and `create` is set.
folder_open_t open_subfolder(int dirfd, const char* name, bool create = false, mode_t mode = 0755);

// The regular file `name` inside `dirfd`. `flags` are open(2) flags
// (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...); O_NOFOLLOW, O_CLOEXEC
// are always added, and O_NONBLOCK only for the open itself. O_TRUNC is
// applied after the checks, so nothing but a regular file of ours is ever
// cut. A file with more than one name is refused when `single_name` is set
// (for files the controller writes or serves).
folder_open_t open_in_folder(int dirfd, const char* name, int flags, mode_t mode = 0644, bool single_name = false);

// What stands at `name` inside `dirfd` (the link itself, not its target):
// none for a regular file, else the refusal opening it would meet.
refusal_t entry_kind(int dirfd, const char* name);

// renameat within one folder descriptor (or between two): a link at either
// name is moved or replaced itself, its target is never touched. 0 or -1
// with errno set.
int rename_in_folder(int from_dir, const char* from, int to_dir, const char* to);

// Splits "/a/b/c" into "/a/b" and "c" ("/" and "c" for "/c").
void split_path(const std::string& path, std::string* folder, std::string* name);
