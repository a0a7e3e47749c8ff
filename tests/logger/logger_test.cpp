#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "logger/logger.h"
#include "platform/fileroot.h"
#include "support/support.h"

using namespace testsupport;

namespace {

const char* kExpectedConf =
    "[global]\n"
    "strict init = true\n"
    "buffer min = 1024\n"
    "buffer max = 2MB\n"
    "default format = \"%d(%Y-%m-%d %H:%M:%S).%ms %-6V (%c:%F:%L) - %m%n\"\n"
    "file perms = 600\n"
    "\n"
    "[formats]\n"
    "millisecond = \"%d(%Y-%m-%d %H:%M:%S).%ms [%V] %m%n\"\n"
    "\n"
    "[rules]\n"
    "my_log.*    \"/x/log/log_2026-01-02.log\"; millisecond\n";

std::string dated_name(time_t t)
{
    struct tm tm_t;
    localtime_r(&t, &tm_t);
    char buf[64];
    snprintf(buf, sizeof buf, "log_%04d-%02d-%02d.log", tm_t.tm_year + 1900, tm_t.tm_mon + 1, tm_t.tm_mday);
    return buf;
}

void make_sparse(const std::string& path, off_t size)
{
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

}  // namespace

TEST(LoggerConfig, TwelveLinesByteForByte)
{
    EXPECT_EQ(logger_detail::config_text("/x/log/log_2026-01-02.log"), kExpectedConf);
}

TEST(LoggerInit, WritesConfigAndDatedLogInsideRoot)
{
    TempDir root;
    fileroot_set(root.path());
    {
        // silent before the library is open
        my_zlog_info("lost %d", 1);
    }
    ASSERT_EQ(mylog_init(), 0);
    my_zlog_warn("hello %s", "world");
    my_log_close();
    my_zlog_error("after close");

    std::string install = root.path() + "/home/orangepi/car/master";
    std::string conf = read_file(install + "/zlog.conf");
    std::string log_file = install + "/log/" + dated_name(time(nullptr));
    EXPECT_EQ(conf, logger_detail::config_text(log_file));
    EXPECT_EQ(std::string(logger_detail::log_file_path()), log_file);

    std::string log = read_file(log_file);
    EXPECT_NE(log.find("[INFO] ===== 系统启动 ====="), std::string::npos);
    EXPECT_NE(log.find("[INFO] 日志文件: " + log_file), std::string::npos);
    EXPECT_NE(log.find("[INFO] zlog.conf created"), std::string::npos);
    EXPECT_NE(log.find("[INFO] 日志初始化成功: " + log_file), std::string::npos);
    EXPECT_NE(log.find("[WARN] hello world\n"), std::string::npos);
    EXPECT_EQ(log.find("lost 1"), std::string::npos);
    EXPECT_EQ(log.find("after close"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(log_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat((install + "/zlog.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    fileroot_set("");
}

TEST(LoggerInit, UnwritableConfigFailsWithOne)
{
    TempDir root;
    // the install directory is a file, so nothing below it can be created
    root.file("home/orangepi/car/master", "not a folder");
    fileroot_set(root.path());
    EXPECT_EQ(mylog_init(), 1);
    fileroot_set("");
}

TEST(LoggerInit, DeferredWarningReachesTheLog)
{
    TempDir root;
    fileroot_set(root.path());
    mylog_defer_warn("settings file x is malformed");
    ASSERT_EQ(mylog_init(), 0);
    my_log_close();
    std::string log = read_file(logger_detail::log_file_path());
    EXPECT_NE(log.find("[WARN] settings file x is malformed"), std::string::npos);
    fileroot_set("");
}

TEST(LoggerPrune, DeletesOldOversizedAndFormerLog)
{
    TempDir dir;
    time_t now = time(nullptr);
    std::string today = dated_name(now);
    // local midnight 30 days ago, plus an hour: age just under 30 days
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    struct tm at30 = tm_now;
    at30.tm_mday -= 30;
    at30.tm_hour = 12;
    at30.tm_isdst = -1;
    time_t t30 = mktime(&at30);
    std::string thirty = dated_name(t30);
    struct tm at31 = tm_now;
    at31.tm_mday -= 31;
    at31.tm_hour = 12;
    at31.tm_isdst = -1;
    std::string thirty_one = dated_name(mktime(&at31));

    dir.file("log_2020-01-01.log", "old");
    dir.file(today, "today");
    dir.file(thirty, "thirty days");
    dir.file(thirty_one, "thirty-one days");
    dir.file("log.log", "former");
    dir.file("notes.txt", "unrelated");
    dir.file("log_2026-1-x.log", "not a date");
    std::string big = dir.path() + "/log_2099-01-01.log";  // future, but 201 MB
    make_sparse(big, 201LL * 1048576);
    std::string exact = dir.path() + "/log_2098-01-01.log";  // exactly 200 MB stays
    make_sparse(exact, 200LL * 1048576);

    // "now" a little after noon keeps the 30-day file at an age of 30.x days,
    // so measure from its own midnight + 30 days exactly instead
    struct tm mid30 = at30;
    mid30.tm_hour = 0;
    mid30.tm_min = 0;
    mid30.tm_sec = 0;
    mid30.tm_isdst = -1;
    time_t midnight30 = mktime(&mid30);
    long when = static_cast<long>(midnight30 + 30L * 86400);
    logger_detail::check_and_delete_log(dir.path(), when);

    struct Case {
        std::string name;
        bool stays;
    } cases[] = {
        {"log_2020-01-01.log", false}, {today, true},           {thirty, true},
        {thirty_one, false},           {"log.log", false},      {"notes.txt", true},
        {"log_2026-1-x.log", true},    {"log_2099-01-01.log", false}, {"log_2098-01-01.log", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_exists(dir.path() + "/" + c.name), c.stays) << c.name;
}

// A folder that is missing is not made, and a dated log where the folder
// should be is not taken for one and is left alone.
TEST(LoggerPrune, MissingDirectoryIsIgnored)
{
    TempDir dir;
    const long now = static_cast<long>(time(nullptr));
    const std::string missing = dir.path() + "/log";
    logger_detail::check_and_delete_log(missing, now);
    EXPECT_FALSE(file_exists(missing));
    const std::string file = dir.file("log_2020-01-01.log", "old");
    logger_detail::check_and_delete_log(file, now);
    EXPECT_EQ(read_file(file), "old");
}
