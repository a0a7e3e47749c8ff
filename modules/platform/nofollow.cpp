/*
 * Opens folders and the files inside them by descriptor, following no symbolic link unless it sits
 * in a folder owned by root that no group or other user may write. open_folder walks an absolute
 * path from "/" one component at a time through step_into, each step relative to the descriptor
 * before it, and each new descriptor replaces the previous one. open_subfolder is a single such
 * step. open_in_folder opens a name with O_NOFOLLOW and O_NONBLOCK, uses fstat to require a
 * regular file (with one name when asked), and only then restores blocking mode and truncates.
 * Every result is a folder_open_t holding either a descriptor or a refusal kind with its errno.
 */
#include "platform/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

folder_open_t refused(refusal_t r, int error)
{
    // The descriptor stays empty, so the result tests false.
    folder_open_t out;
    out.refusal = r;
    out.error = error;
    return out;
}

folder_open_t opened(unique_fd fd)
{
    folder_open_t out;
    out.fd = std::move(fd);
    out.refusal = refusal_t::none;
    return out;
}

// A folder that only root can change: a link in it was put there by root.
bool root_only(int dirfd)
{
    struct stat st;
    // A failed fstat counts as not root-only.
    return fstat(dirfd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

folder_open_t step_into(int dirfd, const char* name, bool create, mode_t mode, bool trust_root_links)
{
    // O_NOFOLLOW makes the open fail on a link instead of following it, and O_DIRECTORY makes it
    // fail on anything that is not a folder.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    unique_fd fd(openat(dirfd, name, kFlags));
    if (!fd && errno == ENOENT && create) {
        // EEXIST means the folder appeared between the open and mkdirat; the open is then tried
        // again.
        if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST)
            return refused(refusal_t::failed, errno);
        fd.reset(openat(dirfd, name, kFlags));
    }
    if (fd)
        return opened(std::move(fd));
    // Saved before fstatat can overwrite errno. It is reported only for a folder that still would
    // not open.
    const int err = errno;
    struct stat st;
    // Examines the entry itself, not a link's target, to tell why the open failed.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return refused(errno == ENOENT ? refusal_t::missing : refusal_t::failed, errno);
    if (S_ISLNK(st.st_mode)) {
        if (!trust_root_links || !root_only(dirfd))
            return refused(refusal_t::link, ELOOP);
        // This open has no O_NOFOLLOW, so the link is followed. A target that is not a folder
        // gives ENOTDIR, which maps to not_regular.
        fd.reset(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd)
            return opened(std::move(fd));
        return refused(errno == ENOENT ? refusal_t::missing : errno == ENOTDIR ? refusal_t::not_regular
                                                                               : refusal_t::failed,
                       errno);
    }
    if (!S_ISDIR(st.st_mode))
        return refused(refusal_t::not_regular, ENOTDIR);
    // A real folder that still failed to open, for example for lack of permission.
    return refused(refusal_t::failed, err);
}

}  // namespace

const char* refusal_text(refusal_t r)
{
    switch (r) {
    case refusal_t::none: return "opened";
    case refusal_t::missing: return "missing";
    case refusal_t::link: return "a link";
    case refusal_t::not_regular: return "not a regular file";
    case refusal_t::hard_link: return "a file with a second name";
    case refusal_t::failed: break;
    }
    // Reached for `failed` and for any value outside the enum.
    return "not opened";
}

folder_open_t open_folder(const std::string& path, bool create, mode_t mode)
{
    // An empty or relative path is refused with EINVAL before anything is opened.
    if (path.empty() || path[0] != '/')
        return refused(refusal_t::failed, EINVAL);
    folder_open_t cur = opened(unique_fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!cur.fd)
        return refused(refusal_t::failed, errno);
    size_t pos = 1;
    // `<=` lets the text after the last slash be handled. Example "/a//b/": the parts are "a", "",
    // "b" and "", and the two empty parts are skipped.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        // ".." is not skipped; it goes to step_into like any other name.
        if (part.empty() || part == ".")
            continue;
        folder_open_t next = step_into(cur.fd.get(), part.c_str(), create, mode, true);
        // Returns the first refusal; the descriptor reached so far closes with `cur`.
        if (!next)
            return next;
        cur = std::move(next);
    }
    return cur;
}

folder_open_t open_subfolder(int dirfd, const char* name, bool create, mode_t mode)
{
    return step_into(dirfd, name, create, mode, true);
}

refusal_t entry_kind(int dirfd, const char* name)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? refusal_t::missing : refusal_t::failed;
    if (S_ISLNK(st.st_mode))
        return refusal_t::link;
    if (!S_ISREG(st.st_mode))
        return refusal_t::not_regular;
    return refusal_t::none;
}

folder_open_t open_in_folder(int dirfd, const char* name, int flags, mode_t mode, bool single_name)
{
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_TRUNC is held back until the checks have passed. O_NONBLOCK stops a FIFO at the name from
    // blocking the open while it waits for a peer.
    const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    unique_fd fd(openat(dirfd, name, open_flags, mode));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT)
            return refused(refusal_t::missing, err);
        // ELOOP for a link; ENXIO for a FIFO opened to write without a
        // reader; EISDIR for a folder: name what stands there
        refusal_t kind = entry_kind(dirfd, name);
        // When the entry now looks like a regular file (for example after EACCES), the result is
        // `failed` with the original errno.
        return refused(kind == refusal_t::none ? refusal_t::failed : kind, err);
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return refused(refusal_t::failed, errno);
    // The check runs on the opened descriptor, so it applies to what was actually opened, whatever
    // the name points to now.
    if (!S_ISREG(st.st_mode))
        return refused(refusal_t::not_regular, EINVAL);
    if (single_name && st.st_nlink > 1)
        return refused(refusal_t::hard_link, EMLINK);
    int fl = fcntl(fd.get(), F_GETFL);
    // Clears O_NONBLOCK even when the caller passed it in `flags`.
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return refused(refusal_t::failed, errno);
    // On any refusal after the open, the descriptor closes when `fd` goes out of scope.
    if (truncate && ftruncate(fd.get(), 0) != 0)
        return refused(refusal_t::failed, errno);
    return opened(std::move(fd));
}

int rename_in_folder(int from_dir, const char* from, int to_dir, const char* to)
{
    return renameat(from_dir, from, to_dir, to);
}

void split_path(const std::string& path, std::string* folder, std::string* name)
{
    // Examples: "c" gives "." and "c"; "/c" gives "/" and "c"; "/a/b/" gives "/a/b" and "".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = path;
        return;
    }
    // "/" is the folder's first character: no copy from a literal, which
    // GCC 12 misreads as overlapping (-Wrestrict)
    folder->assign(path, 0, slash == 0 ? 1 : slash);
    name->assign(path, slash + 1);
}
