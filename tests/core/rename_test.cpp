// Device rename: backup, new number, reboot; refusals and repeats.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/device_id.h"
#include "core/device_rename.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "support/support.h"

using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::StubCommands;
using testsupport::TempDir;

namespace {

// Two 14-character device numbers that differ only in the last digit. SetUp writes kOld into the
// number file with a trailing newline, and most tests rename to kNew.
constexpr const char* kOld = "AB020200000001";
constexpr const char* kNew = "AB020200000002";

// Each test gets a fresh temporary root, a number file holding kOld, cleared identity and rename
// state, and a stubbed sudo. A reboot is therefore recorded as a call to the stub and never run.
class Rename : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_mutable().startup_wait_scale = 0.001;
        // Every install path below is resolved under the temporary root from here on. TearDown
        // clears the root with an empty string.
        fileroot_set(root.path());
        install = root.sub("home/orangepi/car/master");
        // The trailing newline matters: a backup keeps it byte for byte, while a rename writes the
        // new number bare.
        testsupport::write_file(number_file(), std::string(kOld) + "\n");
        device_identity_reset_for_test();
        // Rename state from an earlier test must not carry over. Every test sends the same date
        // and number, and a repeat of those is shown further down to cause no second reboot.
        device_rename_reset_for_test();
        // Reading kOld from the number file must succeed before any rename runs.
        ASSERT_EQ(device_id_file_init(), 0);
        stubs.add("sudo");
    }
    void TearDown() override { fileroot_set(""); }
    std::string number_file() const { return install + "/Deviceld.txt"; }
    std::string backup_dir() const { return install + "/deviceback"; }
    // A reboot is issued as "sudo reboot", so counting calls to the sudo stub counts reboots.
    size_t reboots() const { return stubs.calls("sudo").size(); }

    TempDir root;
    LogCapture log;
    StubCommands stubs;
    std::string install;
};

TEST_F(Rename, BacksUpWritesAndReboots)
{
    // The date string becomes the suffix of the backup file's name.
    EXPECT_EQ(device_changename_back("202405061230", kNew), 0);
    EXPECT_EQ(read_file(backup_dir() + "/Deviceld.txt.202405061230"), std::string(kOld) + "\n");
    EXPECT_EQ(read_file(number_file()), kNew);  // exactly the number, no line end
    // No file with a ".new" suffix is left beside the number file.
    EXPECT_FALSE(testsupport::file_exists(number_file() + ".new"));
    struct stat st;
    ASSERT_EQ(stat(backup_dir().c_str(), &st), 0);
    // Only the permission bits are compared, so the backup folder must be exactly 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(reboots(), 1u);
    EXPECT_EQ(stubs.calls("sudo")[0], std::vector<std::string>{"reboot"});
    // the next start reads the new number, the backup holds the old one
    char* back = read_device_back_fail();
    // read_device_back_fail returns a heap string that the caller frees. It gives the number
    // without the newline the backup file holds.
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, kOld);
    free(back);
}

TEST_F(Rename, MissingNumberFileDoesNothing)
{
    // A missing number file is not an error. The call returns 0, logs a warning naming the path,
    // creates nothing and does not reboot.
    std::remove(number_file().c_str());
    EXPECT_EQ(device_changename_back("202405061230", kNew), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "设备文件不存在: " + number_file()));
    EXPECT_FALSE(testsupport::file_exists(number_file()));
    EXPECT_EQ(reboots(), 0u);
}

TEST_F(Rename, FailedRebootIsLogged)
{
    // When the reboot command exits with 1, an error is logged, the call still returns 0 and the
    // new number stays written.
    stubs.add("sudo", 1);
    EXPECT_EQ(device_changename_back("202405061230", kNew), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "reboot fail"));
    EXPECT_EQ(read_file(number_file()), kNew);
}

TEST_F(Rename, BackupFolderOnAnotherFileSystem)
{
    struct stat here, shm;
    // The test needs the backup folder on a different device than the number file. It skips when
    // /dev/shm is missing or shares the root's file system.
    if (stat(root.path().c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char tmpl[] = "/dev/shm/vc-rename-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string other = tmpl;
    // With the backup folder a symlink onto the other file system, rename() fails with EXDEV. That
    // failure is logged as a warning, and the backup still lands in the other folder with the old
    // content.
    ASSERT_EQ(symlink(other.c_str(), backup_dir().c_str()), 0);

    EXPECT_EQ(device_changename_back("202405061230", kNew), 0);
    std::string target = backup_dir() + "/Deviceld.txt.202405061230";
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN,
                        "rename()失败: " + number_file() + " -> " + target + ", 错误: " + strerror(EXDEV)));
    EXPECT_EQ(read_file(other + "/Deviceld.txt.202405061230"), std::string(kOld) + "\n");
    EXPECT_EQ(read_file(number_file()), kNew);
    EXPECT_EQ(reboots(), 1u);
    // /dev/shm lies outside TempDir, so its file and folder are removed by hand.
    std::remove((other + "/Deviceld.txt.202405061230").c_str());
    rmdir(other.c_str());
}

struct Refusal {
    const char* name;
    const char* date;
    const char* number;
};

// Only the case name is printed, so failure output never shows raw parameter bytes such as the
// non-ASCII number.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RenameRefused : public Rename, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RenameRefused, NothingMoves)
{
    const Refusal& c = GetParam();
    // A refused input returns -1 before any change. The number file keeps kOld with its newline,
    // the backup folder is not even created, and no reboot happens.
    EXPECT_EQ(device_changename_back(c.date, c.number), -1);
    EXPECT_EQ(read_file(number_file()), std::string(kOld) + "\n");
    EXPECT_FALSE(testsupport::file_exists(backup_dir()));
    EXPECT_EQ(reboots(), 0u);
}

// Dates with a slash, ".", ".." or empty are refused. Numbers are refused unless they have exactly
// 14 characters, and also when they hold a slash, plus, hash, blank, newline or non-ASCII byte.
const Refusal kRefusals[] = {
    {"DateWithSlash", "2024/05061230", kNew},
    {"DateDot", ".", kNew},
    {"DateDotDot", "..", kNew},
    {"DateEmpty", "", kNew},
    {"NumberEmpty", "202405061230", ""},
    {"NumberOf15", "202405061230", "AB0202000000012"},
    {"NumberWithSlash", "202405061230", "AB0202/0000001"},
    {"NumberWithPlus", "202405061230", "AB0202+"},
    {"NumberWithHash", "202405061230", "AB0202#"},
    {"NumberWithBlank", "202405061230", "AB0202 01"},
    {"NumberWithNewline", "202405061230", "AB0202\n"},
    {"NumberNotAscii", "202405061230", "AB0202\xc3\xa9"},
    // a device number is 14 characters
    {"NumberOf1", "202405061230", "1"},
    {"NumberOf6", "202405061230", "AB0202"},
    {"NumberOf13", "202405061230", "AB02020000000"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RenameRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rename, AcceptedNumbers)
{
    // Acceptance is wider than upper-case letters and digits: lower case and the characters -_.~!
    // pass at 14 characters.
    EXPECT_TRUE(device_number_acceptable("AB020200000002"));
    EXPECT_TRUE(device_number_acceptable("ab-02_02.x~!AB"));
}

// A device that runs from its backup because the number file is empty is
// repaired by a rename to the number it already has.
TEST_F(Rename, SameNumberRepairsAnEmptyNumberFile)
{
    // With the number file empty and an older backup holding kOld, initialisation takes kOld from
    // the backup. Renaming to that same number still writes the file and reboots; it is not
    // treated as a no-op.
    root.file("home/orangepi/car/master/deviceback/Deviceld.txt.202401010000", std::string(kOld) + "\n");
    testsupport::write_file(number_file(), "");
    device_identity_reset_for_test();
    ASSERT_EQ(device_id_file_init(), 0);
    ASSERT_STREQ(device_id_function(), kOld);
    EXPECT_EQ(device_changename_back("202405061230", kOld), 0);
    EXPECT_EQ(read_file(number_file()), kOld);
    EXPECT_EQ(reboots(), 1u);
}

// A number file that holds no device number is replaced without a backup:
// kept as the newest backup it would hide the older good one, the number
// a start without number file falls back to.
TEST_F(Rename, NoDeviceNumberIsKeptAsABackup)
{
    struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"Empty", ""},
        {"BlankLine", "\n"},
        {"SixCharacters", "AB0202\n"},
        {"WithSlash", "AB0202/2345678\n"},
        {"NotUtf8", "AB0202\xff" "2345678\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so backups written by earlier cases cannot be picked up.
        // install is reassigned because number_file() and backup_dir() are built on it.
        TempDir fresh;
        fileroot_set(fresh.path());
        install = fresh.sub("home/orangepi/car/master");
        fresh.file("home/orangepi/car/master/deviceback/Deviceld.txt.202401010000", std::string(kOld) + "\n");
        testsupport::write_file(number_file(), c.content);
        device_rename_reset_for_test();
        // All cases share one sudo stub, so reboots are compared with the count taken before the
        // case.
        const size_t reboots_before = reboots();
        log.clear();
        EXPECT_EQ(device_changename_back("202405061230", kNew), 0);
        EXPECT_EQ(read_file(number_file()), kNew);
        EXPECT_EQ(reboots(), reboots_before + 1);
        // No backup is made under the new stamp. The older kOld backup therefore stays the newest
        // one found.
        EXPECT_FALSE(testsupport::file_exists(backup_dir() + "/Deviceld.txt.202405061230"));
        EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "设备文件不含有效设备号，不作备份: " + number_file()));
        char* back = read_device_back_fail();
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back, kOld);
        free(back);
    }
}

// The same 2002 arrives once per broker, at the same moment.
TEST_F(Rename, RepeatedMessageKeepsTheOldNumberInTheBackup)
{
    // Four simultaneous calls plus one later call must produce one backup holding kOld and one
    // reboot. A second rename running after kNew was written would have overwritten the same-stamp
    // backup with kNew.
    std::vector<std::thread> brokers;
    for (int i = 0; i < 4; i++)
        brokers.emplace_back([] { device_changename_back("202405061230", kNew); });
    for (std::thread& t : brokers)
        t.join();
    // and once more later, while the reboot is pending
    EXPECT_EQ(device_changename_back("202405061230", kNew), 0);
    EXPECT_EQ(read_file(backup_dir() + "/Deviceld.txt.202405061230"), std::string(kOld) + "\n");
    EXPECT_EQ(read_file(number_file()), kNew);
    EXPECT_EQ(reboots(), 1u);
}

TEST_F(Rename, NewestBackupByStamp)
{
    // find_latest_file compares 12-digit stamps, and 202401021530 beats 202312312359. It ignores a
    // non-digit suffix, a 13-digit suffix and a folder, even one whose stamp is later. The
    // returned name is heap-allocated and freed by the caller.
    root.file("home/orangepi/car/master/deviceback/Deviceld.txt.202312312359", "old\n");
    root.file("home/orangepi/car/master/deviceback/Deviceld.txt.202401021530", "new\n");
    root.file("home/orangepi/car/master/deviceback/Deviceld.txt.notastamp", "x\n");
    root.file("home/orangepi/car/master/deviceback/Deviceld.txt.2024010215301", "x\n");
    root.sub("home/orangepi/car/master/deviceback/dir.202501010000");
    char* name = find_latest_file(backup_dir().c_str());
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Deviceld.txt.202401021530");
    free(name);
}

TEST_F(Rename, EmptyBackupFolder)
{
    root.sub("home/orangepi/car/master/deviceback");
    // An empty backup folder yields nullptr and a warning instead of a number.
    EXPECT_EQ(read_device_back_fail(), nullptr);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "未找到任何备份文件"));
}

TEST_F(Rename, TooLongDirectoryIsRefused)
{
    // A path of 1101 characters exceeds the accepted length. It is refused with -1 and an error
    // log before any folder is made.
    std::string path = "/" + std::string(1100, 'a');
    EXPECT_EQ(create_directory_if_not_exists(path.c_str()), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "路径过长: " + path));
}

}  // namespace
