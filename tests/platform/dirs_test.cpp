/*
 * Tests make_directories inside a scratch TempDir. It must create every missing level of a path
 * with the given mode, and succeed on a path that already exists without changing its mode. On
 * failure it must return -1, set errno, and write the component that failed into the optional
 * out-string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/dirs.h"
#include "support/support.h"

using testsupport::TempDir;

namespace {

mode_t mode_of(const std::string& path)
{
    struct stat st;
    // Gives only the permission bits, and 0 for a missing path or a non-folder, so a plain file
    // where a folder is expected fails any mode check.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_mode & 0777 : 0;
}

}  // namespace

TEST(MakeDirectories, MakesEveryMissingComponent)
{
    TempDir root;
    const std::string deep = root.path() + "/a/b/c";
    EXPECT_EQ(make_directories(deep, 0755), 0);
    EXPECT_EQ(mode_of(root.path() + "/a"), 0755u);
    EXPECT_EQ(mode_of(deep), 0755u);
    // again, with a trailing slash: nothing to do
    EXPECT_EQ(make_directories(deep + "/", 0700), 0);
    EXPECT_EQ(mode_of(deep), 0755u);
}

TEST(MakeDirectories, NamesTheComponentThatFailed)
{
    TempDir root;
    const std::string blocker = root.file("plain", "not a folder");
    std::string failed;
    errno = 0;
    EXPECT_EQ(make_directories(blocker + "/x/y", 0755, &failed), -1);
    EXPECT_EQ(failed, blocker + "/x");
    EXPECT_EQ(errno, ENOTDIR);
}
