// Device number, type recognition, topics and version.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/device_id.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "platform/utf8.h"
#include "support/support.h"

using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

// Each device type that start-up hands to the set-up hook is recorded here, in call order; SetUp
// clears it so each test sees only its own calls.
std::vector<int> s_inits;
void record_init(int id) { s_inits.push_back(id); }

// Every test runs against a temporary directory used as the filesystem root, with the install
// directory under home/orangepi/car/master, a fresh identity state, and record_init in place of
// the real device set-up.
class Identity : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_t& s = settings_mutable();
        s.root = root.path();
        // Start-up waits are scaled down to a thousandth; the tests that watch the waiting raise
        // this to 0.01, which gives 10 ms retries for what the terminal calls a check every
        // second.
        s.startup_wait_scale = 0.001;
        fileroot_set(root.path());
        install = root.sub("home/orangepi/car/master");
        // This clears any number, topics or type left by an earlier test, because the identity
        // state outlives a single test.
        device_identity_reset_for_test();
        device_identity_set_device_init(record_init);
        s_inits.clear();
    }
    void TearDown() override
    {
        // The hook is removed so that no later test reaches record_init through the identity code.
        device_identity_set_device_init(nullptr);
        fileroot_set("");
    }
    // The file name is spelled as the code under test expects it.
    std::string number_file() const { return install + "/Deviceld.txt"; }
    // Writes deviceback/Deviceld.txt.<stamp>; the tests show that the newest digit stamp wins and
    // that a stamp that is not all digits is ignored.
    std::string backup(const std::string& stamp, const std::string& content) const
    {
        return root.file("home/orangepi/car/master/deviceback/Deviceld.txt." + stamp, content);
    }

    TempDir root;
    LogCapture log;
    std::string install;
};

struct TopicCase {
    const char* name;
    const char* file;        // content of Deviceld.txt
    const char* number;      // device_id_function()
    int init_type;           // type handed to the set-up, 0 = none
    const char* topic_no;    // number inside the topics
    // Only rows whose number is refused set this; when it is null the log is not checked for an
    // error line.
    const char* error = nullptr;  // a further error line
};

void PrintTo(const TopicCase& c, std::ostream* os) { *os << c.name; }

class IdentityTopics : public Identity, public ::testing::WithParamInterface<TopicCase> {};

// The number file is read first, then topic set-up checks the type code; a recognised code calls
// the set-up once with that type and puts the number into the topics, and anything else falls back
// to the placeholder 00000000000000.
TEST_P(IdentityTopics, NumberTypeAndTopics)
{
    const TopicCase& c = GetParam();
    testsupport::write_file(number_file(), c.file);
    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_STREQ(device_id_function(), c.number);
    ASSERT_EQ(device_mqtt_topic_init(), 0);

    // init_type 0 marks a row whose code is unrecognised or whose number is refused.
    if (c.init_type) {
        EXPECT_EQ(s_inits, std::vector<int>{c.init_type});
        EXPECT_FALSE(log.has_text("没有找到设备号"));
    } else {
        EXPECT_TRUE(s_inits.empty());
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "没有找到设备号,尝试启用备用mqtt,topic进行改名"));
    }
    // For example, topic_no "AB020212345678" gives "app2dev/AB020212345678",
    // "dev2app/AB020212345678", "ser2dev/AB020212345678" and the bare number.
    std::string no = c.topic_no;
    EXPECT_EQ(mqtt_topic_app2dev_number(), "app2dev/" + no);
    EXPECT_EQ(mqtt_topic_dev2app_number(), "dev2app/" + no);
    EXPECT_EQ(mqtt_topic_ser2dev_number(), "ser2dev/" + no);
    EXPECT_EQ(mqtt_topic_pure_number(), no);
    if (c.error) {
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.error));
        // one line says why, and the placeholder's line follows
        int about_number = 0;
        for (const auto& [level, line] : log.lines())
            about_number += line.find("设备号") != std::string::npos;
        EXPECT_EQ(about_number, 2);
        EXPECT_EQ(log.count(c.error), 1);
    }
    // the number's bytes are escaped in every line: the log is UTF-8 text
    for (const auto& [level, line] : log.lines())
        for (size_t i = 0; i < line.size();) {
            uint32_t cp = 0;
            // utf8_char returns the byte length of one decoded character, or 0 if the bytes are
            // not valid UTF-8, so each line has to decode to its end; a raw \xff in the number
            // must therefore be logged as the text \\xff.
            const size_t n = utf8_char(reinterpret_cast<const unsigned char*>(line.data()) + i, line.size() - i, &cp);
            ASSERT_NE(n, 0u) << line;
            i += n;
        }
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "判断成功了"));
    // The four topics are logged on one line in this order: app2dev, dev2app, the bare number,
    // ser2dev.
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "1:app2dev/" + no + ",2:dev2app/" + no + ",3:" + no + ",4:ser2dev/" + no));
}

// Characters 3 to 6 of a 14-character number are the type code, so "AB020212345678" gives 0202 and
// init_type 202, while 0201 and 9999 are not on the list; refused numbers report their byte count,
// for example "AB02" gives 4.
const TopicCase kTopicCases[] = {
    {"Tank0202", "AB020212345678\n", "AB020212345678", 202, "AB020212345678"},
    {"CrLfStripped", "AB010712345678\r\n", "AB010712345678", 107, "AB010712345678"},
    {"NoLineEnd", "AB050212345678", "AB050212345678", 502, "AB050212345678"},
    {"Code0201Unknown", "AB020112345678\n", "AB020112345678", 0, "00000000000000"},
    {"CodeOutsideList", "AB999912345678\n", "AB999912345678", 0, "00000000000000"},
    // a device number is 14 characters: others are no number, whatever
    // their type code
    {"TooShortForACode", "AB02\n", "AB02", 0, "00000000000000", "设备号须为 14 个字符 (4 个字节): AB02"},
    {"SixCharacters", "AB0202\n", "AB0202", 0, "00000000000000", "设备号须为 14 个字符 (6 个字节): AB0202"},
    {"ThirteenCharacters", "AB02021234567\n", "AB02021234567", 0, "00000000000000",
     "设备号须为 14 个字符 (13 个字节): AB02021234567"},
    {"LongerThanTopicsHold", "AB0202123456789\n", "AB0202123456789", 0, "00000000000000",
     "设备号须为 14 个字符 (15 个字节): AB0202123456789"},
    {"OnlyFirstLine", "AB030212345678\nsecond line\n", "AB030212345678", 302, "AB030212345678"},
    // a known code, but the number would make the topics wildcards, add a
    // level to them or be refused by the broker: the device would hear and
    // send nothing
    {"PlusWildcard", "AB0202+2345678\n", "AB0202+2345678", 0, "00000000000000",
     "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202+2345678"},
    {"HashWildcard", "AB0202123456#\n", "AB0202123456#", 0, "00000000000000",
     "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202123456#"},
    {"SlashAddsALevel", "AB0202/2345678\n", "AB0202/2345678", 0, "00000000000000",
     "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202/2345678"},
    {"ControlCharacter", "AB0202\x1b[31m45\n", "AB0202\x1b[31m45", 0, "00000000000000",
     "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202\\x1b[31m45"},
    {"TabInside", "AB0202\t2345678\n", "AB0202\t2345678", 0, "00000000000000",
     "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202\\t2345678"},
    {"NotUtf8", "AB0202\xff\xfe" "345678\n", "AB0202\xff\xfe" "345678", 0, "00000000000000",
     "设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202\\xff\\xfe345678"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IdentityTopics, ::testing::ValuesIn(kTopicCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 202401021530 is newer than 202312312359, so its number is used, with CR LF stripped, and nothing
// waits because a backup was found.
TEST_F(Identity, MissingFileUsesTheNewestBackupWithoutWaiting)
{
    backup("202401021530", "AB020400000002\r\n");
    backup("202312312359", "AB020300000001\n");
    backup("2024abc", "AB010100000009\n");  // not a stamp: ignored
    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_STREQ(device_id_function(), "AB020400000002");
    EXPECT_FALSE(log.has_text("等待中"));
}

TEST_F(Identity, NumberFileWinsOverBackup)
{
    backup("202401021530", "AB020400000002\n");
    testsupport::write_file(number_file(), "AB020600000003\n");
    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_STREQ(device_id_function(), "AB020600000003");
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "读取到文件内容: AB020600000003"));
}

// An empty number file is treated like a missing one, so the backup supplies the number.
TEST_F(Identity, EmptyNumberFileFallsBackToBackup)
{
    backup("202401021530", "AB020400000002\n");
    testsupport::write_file(number_file(), "");
    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_STREQ(device_id_function(), "AB020400000002");
}

// With neither a file nor a backup, start-up blocks, so it runs on its own thread while the test
// changes the file under it.
TEST_F(Identity, WithoutFileOrBackupWaitsUntilTheFileAppears)
{
    settings_mutable().startup_wait_scale = 0.01;  // 10 ms retries
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStderr();
    std::thread reader([&] {
        device_id_file_init();
        done = true;
    });
    const std::string waiting = "文件 " + number_file() + " 打开失败，等待中...";
    // At least three "open failed" lines show that the wait keeps retrying rather than giving up.
    ASSERT_TRUE(testsupport::eventually([&] { return log.count(waiting) >= 3; }));
    testsupport::write_file(number_file(), "");
    ASSERT_TRUE(testsupport::eventually([&] { return log.has(LOG_LEVEL_INFO, "文件为空，等待中..."); }));
    // An empty file logs its own waiting line but does not end the wait; only a readable first
    // line does.
    EXPECT_FALSE(done.load());
    testsupport::write_file(number_file(), "AB010200000004\n");
    reader.join();
    // the terminal is told once what start-up waits for, however long it waits
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "waiting for the device number: " + number_file() + " cannot be opened and no backup in " + install +
                  "/deviceback; start-up keeps waiting (checked every second) until its first line can be read\n");
    EXPECT_STREQ(device_id_function(), "AB010200000004");
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, waiting));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "无法打开目录: " + install + "/deviceback"));
}

// A link at the number file is never followed: start-up waits as for a
// missing file, and the terminal is told that a link stands there.
TEST_F(Identity, LinkAtTheNumberFileIsNamedAndNotFollowed)
{
    settings_mutable().startup_wait_scale = 0.01;  // 10 ms retries
    const std::string target = root.file("elsewhere.txt", "AB020200000001\n");
    // The link points at a valid number file; reading it through the link would end the wait at
    // once.
    ASSERT_EQ(symlink(target.c_str(), number_file().c_str()), 0);
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStderr();
    std::thread reader([&] {
        device_id_file_init();
        done = true;
    });
    const std::string waiting = "文件 " + number_file() + " 打开失败，等待中...";
    const bool waited = testsupport::eventually([&] { return log.count(waiting) >= 3; });
    EXPECT_FALSE(done.load());
    // The link is removed first, so the path holds a plain file and not the link's target.
    std::remove(number_file().c_str());
    testsupport::write_file(number_file(), "AB010200000004\n");
    reader.join();
    // This is checked only after join, so a failure cannot leave the reader thread joinable while
    // the test returns.
    EXPECT_TRUE(waited);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "waiting for the device number: " + number_file() +
                  " is a link (never followed: put the file itself there) and no backup in " + install +
                  "/deviceback; start-up keeps waiting (checked every second) until its first line can be read\n");
    EXPECT_EQ(log.count(number_file() + " is a link, not read"), 1);
    EXPECT_STREQ(device_id_function(), "AB010200000004");
}

// A blank first line is a number that was read: "" is unrecognised, so the
// device comes up under the placeholder (and can be renamed) instead of
// waiting for ever. The backup stands in only for a missing or empty file.
struct BlankCase {
    const char* name;
    const char* file;    // Deviceld.txt, null: missing
    const char* backup;  // newest backup, null: none
};

void PrintTo(const BlankCase& c, std::ostream* os) { *os << c.name; }

class IdentityBlank : public Identity, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(IdentityBlank, BlankLineIsAnUnrecognisedNumber)
{
    const BlankCase& c = GetParam();
    settings_mutable().startup_wait_scale = 0.01;
    if (c.file)
        testsupport::write_file(number_file(), c.file);
    if (c.backup)
        backup("202401021530", c.backup);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        device_id_file_init();
        done = true;
    });
    // If start-up is still waiting after 5 s, writing a number ends the wait so that join can
    // finish before the assertion reports the failure.
    bool returned = testsupport::eventually([&] { return done.load(); }, 5000);
    if (!returned)
        testsupport::write_file(number_file(), "AB999900000000\n");  // let the wait end
    reader.join();
    ASSERT_TRUE(returned) << "start-up waited on a readable number file";
    // The blank line was read as the number, so the type check finds no code and the topics use
    // the placeholder.
    EXPECT_STREQ(device_id_function(), "");
    EXPECT_FALSE(log.has_text("等待中"));
    ASSERT_EQ(device_mqtt_topic_init(), 0);
    EXPECT_TRUE(s_inits.empty());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "没有找到设备号,尝试启用备用mqtt,topic进行改名"));
    EXPECT_STREQ(mqtt_topic_pure_number(), "00000000000000");
    EXPECT_STREQ(mqtt_topic_app2dev_number(), "app2dev/00000000000000");
}

// The backup is used only when the file is missing: a blank first line wins over a number on the
// second line and over a valid backup, and a blank backup gives an empty number.
const BlankCase kBlankCases[] = {
    {"BlankFirstLine", "\nAB020212345678\n", nullptr},
    {"CrLfOnly", "\r\n", nullptr},
    {"BlankLineBesideABackup", "\n", "AB020400000002\n"},
    {"MissingFileBlankBackup", nullptr, "\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, IdentityBlank, ::testing::ValuesIn(kBlankCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no version.conf the version reads "unknown"; each call re-reads the file and strips CR LF,
// and once the file is removed the last value read is still returned.
TEST_F(Identity, VersionIsReReadOnEveryCall)
{
    EXPECT_STREQ(program_version(), "unknown");
    testsupport::write_file(install + "/version.conf", "v1.2.3\n");
    EXPECT_STREQ(program_version(), "v1.2.3");
    testsupport::write_file(install + "/version.conf", "v1.2.4\n");
    EXPECT_STREQ(program_version(), "v1.2.4");
    testsupport::write_file(install + "/version.conf", "v1.2.5\r\n");  // edited elsewhere
    EXPECT_STREQ(program_version(), "v1.2.5");
    std::remove((install + "/version.conf").c_str());
    EXPECT_STREQ(program_version(), "v1.2.5");  // the last one read
}

}  // namespace
