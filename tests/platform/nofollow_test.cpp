#include "platform/nofollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

using namespace testsupport;

namespace {

// A folder like the install folder: it belongs to another user, who can
// plant anything in it. Beside it a root-only file that must stay as it is.
struct Planted {
    TempDir root;
    std::string folder = root.sub("master");
    std::string secret = root.file("secret", "root only");

    Planted()
    {
        chmod(secret.c_str(), 0600);
        // the desktop user's folder (nobody stands in for that user)
        EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    unique_fd dir() const { return std::move(open_folder(folder).fd); }
    void link(const char* name, const std::string& to) const
    {
        ASSERT_EQ(symlink(to.c_str(), (folder + "/" + name).c_str()), 0);
    }
    void fifo(const char* name) const { ASSERT_EQ(mkfifo((folder + "/" + name).c_str(), 0666), 0); }
    void secret_unchanged() const
    {
        EXPECT_EQ(read_file(secret), "root only");
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
};

}  // namespace

// What stands at the name, and every way of opening it that the controller
// uses: a link, a FIFO (which would block an open or a read), a folder and
// a second name of the secret are refused, the secret is never touched.
TEST(NoFollowOpen, RefusesWhatIsNotARegularFileOfItsOwn)
{
    struct Case {
        const char* what;
        int flags;
    } opens[] = {
        {"read", O_RDONLY},
        {"append", O_WRONLY | O_CREAT | O_APPEND},
        {"truncate", O_WRONLY | O_CREAT | O_TRUNC},
    };
    struct Entry {
        const char* what;
        refusal_t refusal;
    } entries[] = {
        {"link", refusal_t::link},
        {"fifo", refusal_t::not_regular},
        {"folder", refusal_t::not_regular},
        {"hard link", refusal_t::hard_link},
    };
    for (const Entry& e : entries) {
        for (const Case& c : opens) {
            SCOPED_TRACE(std::string(e.what) + " / " + c.what);
            Planted p;
            const std::string what = e.what;
            if (what == "link")
                p.link("f", p.secret);
            else if (what == "fifo")
                p.fifo("f");
            else if (what == "folder")
                ASSERT_EQ(mkdir((p.folder + "/f").c_str(), 0755), 0);
            else
                ASSERT_EQ(link(p.secret.c_str(), (p.folder + "/f").c_str()), 0);
            unique_fd dir = p.dir();
            ASSERT_TRUE(dir);
            folder_open_t f = open_in_folder(dir.get(), "f", c.flags, 0644, true);
            EXPECT_FALSE(f);
            EXPECT_EQ(f.refusal, e.refusal) << refusal_text(f.refusal);
            p.secret_unchanged();
        }
    }
}

TEST(NoFollowOpen, RegularFilesOpenAndTruncateOnlyAfterTheCheck)
{
    Planted p;
    write_file(p.folder + "/f", "old text");
    unique_fd dir = p.dir();
    folder_open_t f = open_in_folder(dir.get(), "f", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(f) << refusal_text(f.refusal);
    EXPECT_EQ(write(f.fd.get(), "new", 3), 3);
    // the descriptor blocks again (O_NONBLOCK was only for the open)
    EXPECT_EQ(fcntl(f.fd.get(), F_GETFL) & O_NONBLOCK, 0);
    f.fd.reset();
    EXPECT_EQ(read_file(p.folder + "/f"), "new");

    folder_open_t missing = open_in_folder(dir.get(), "absent", O_RDONLY);
    EXPECT_EQ(missing.refusal, refusal_t::missing);
    folder_open_t made = open_in_folder(dir.get(), "made", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_TRUE(made);
    EXPECT_EQ(entry_kind(dir.get(), "made"), refusal_t::none);
}

// Components of the folder's own path: a link planted in a folder that
// someone other than root can write is never followed; one in a folder
// that only root can change was put there by root and is.
TEST(NoFollowFolder, FollowsOnlyLinksThatRootPlaced)
{
    Planted p;
    TempDir elsewhere;
    elsewhere.file("inside/x", "elsewhere");
    p.link("log", elsewhere.path() + "/inside");
    folder_open_t via_user = open_folder(p.folder + "/log");
    EXPECT_FALSE(via_user);
    EXPECT_EQ(via_user.refusal, refusal_t::link);
    // nor with create: the link stays a link, nothing is made behind it
    EXPECT_FALSE(open_folder(p.folder + "/log/sub", true));
    EXPECT_FALSE(file_exists(elsewhere.path() + "/inside/sub"));

    std::string trusted = p.root.sub("rootonly");
    chmod(trusted.c_str(), 0755);
    ASSERT_EQ(symlink((elsewhere.path() + "/inside").c_str(), (trusted + "/log").c_str()), 0);
    folder_open_t via_root = open_folder(trusted + "/log");
    ASSERT_TRUE(via_root) << refusal_text(via_root.refusal);
    EXPECT_EQ(entry_kind(via_root.fd.get(), "x"), refusal_t::none);

    // a file where a folder belongs
    write_file(p.folder + "/plain", "x");
    EXPECT_EQ(open_folder(p.folder + "/plain").refusal, refusal_t::not_regular);
    EXPECT_EQ(open_subfolder(p.dir().get(), "plain").refusal, refusal_t::not_regular);
}

TEST(NoFollowFolder, CreatesMissingComponents)
{
    TempDir root;
    folder_open_t made = open_folder(root.path() + "/a/b/c", true, 0750);
    ASSERT_TRUE(made) << refusal_text(made.refusal);
    struct stat st;
    ASSERT_EQ(stat((root.path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(open_folder(root.path() + "/x/y").refusal, refusal_t::missing);
}

// Renaming over a planted link replaces the link, not what it points to.
TEST(NoFollowRename, ReplacesALinkItself)
{
    Planted p;
    p.link("Deviceld.txt", p.secret);
    write_file(p.folder + "/Deviceld.txt.new", "0105");
    unique_fd dir = p.dir();
    ASSERT_EQ(rename_in_folder(dir.get(), "Deviceld.txt.new", dir.get(), "Deviceld.txt"), 0);
    EXPECT_EQ(entry_kind(dir.get(), "Deviceld.txt"), refusal_t::none);
    EXPECT_EQ(read_file(p.folder + "/Deviceld.txt"), "0105");
    p.secret_unchanged();
}

TEST(NoFollowPath, Split)
{
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    } cases[] = {{"/a/b/c", "/a/b", "c"}, {"/c", "/", "c"}, {"c", ".", "c"}};
    for (const Case& c : cases) {
        std::string folder, name;
        split_path(c.path, &folder, &name);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}
