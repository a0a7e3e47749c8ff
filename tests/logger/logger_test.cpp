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

TEST(LogText, EscapesControlCharactersAndCutsLongText)
{
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"plain", 256, "plain"},
        {"two\nlines\r\n", 256, "two\\nlines\\r\\n"},
        {std::string("nul\0and esc\x1b[2J", 15), 256, "nul\\x00and esc\\x1b[2J"},
        {"tab\there\x7f", 256, "tab\\there\\x7f"},
        {std::string(300, 'a'), 10, "aaaaaaaaaa...(300 bytes)"},
        // an escape that would not fit is not cut in half
        {"abcdefgh\n", 9, "abcdefgh...(9 bytes)"},
        // a character of several bytes is kept whole or left out whole
        {"ab设备", 4, "ab...(8 bytes)"},
        {"ab设备", 5, "ab设...(8 bytes)"},
        // bytes that are no UTF-8 character are escaped, never written raw
        {"AB0202\xff\xfe" "345678", 256, "AB0202\\xff\\xfe345678"},
        {"cut \xe8\xae", 256, "cut \\xe8\\xae"},            // a character cut short
        {"long \xc0\xaf", 256, "long \\xc0\\xaf"},          // an overlong "/"
        {"half \xed\xa0\x80", 256, "half \\xed\\xa0\\x80"},  // a surrogate
        {"csi \xc2\x9b" "2J", 256, "csi \\xc2\\x9b2J"},      // a C1 control
        {"\xc2\xa0nbsp é 😀", 256, "\xc2\xa0nbsp é 😀"},  // well-formed: kept
        {"ab\xff", 5, "ab...(3 bytes)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(log_text(c.in, c.max), c.out) << c.in;
}

namespace {

struct LoggerRoot {
    TempDir root;
    std::string install = root.path() + "/home/orangepi/car/master";
    LoggerRoot() { fileroot_set(root.path()); }
    ~LoggerRoot()
    {
        my_log_close();
        logger_detail::set_bounds_for_test(0, 0);
        fileroot_set("");
    }
    std::string log() const { return read_file(logger_detail::log_file_path()); }
};

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

// The counts in the "left out" lines.
unsigned long left_out_total(const std::string& log)
{
    unsigned long total = 0;
    const std::string key = "[WARN] log: ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        unsigned long n = 0;
        if (sscanf(log.c_str() + at + key.size(), "%lu lines left out", &n) == 1)
            total += n;
    }
    return total;
}

void flood_line(int i) { my_zlog_warn("flood from one place %d", i); }

std::string base_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// A line written through the logger is one line of the file however many
// line breaks the outside text held, and is cut to the line bound.
TEST(LoggerBounds, OutsideTextCannotForgeLinesOrGrowLines)
{
    LoggerRoot r;
    ASSERT_EQ(mylog_init(), 0);
    my_zlog_warn("member %s", "x\n2026-01-01 00:00:00.000 [INFO] forged");
    my_zlog_warn("JSON parse error: %s\n", "trailing line break");
    my_zlog_warn("field %s", std::string(600000, 'v').c_str());
    std::string log = r.log();
    EXPECT_NE(log.find("[WARN] member x\\n2026-01-01 00:00:00.000 [INFO] forged\n"), std::string::npos);
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00.000 [INFO] forged"), std::string::npos);
    EXPECT_NE(log.find("[WARN] JSON parse error: trailing line break\n2026"), std::string::npos);
    size_t at = log.find("[WARN] field v");
    ASSERT_NE(at, std::string::npos);
    size_t end = log.find('\n', at);
    EXPECT_LT(end - at, kLogLineMax + 64);
    EXPECT_NE(log.find("...(600006 bytes)", at), std::string::npos);
}

// Lines from one place beyond the burst of a second are left out and
// counted; a later line reports the count. Every line is either written or
// counted, however fast the machine is.
TEST(LoggerBounds, RepeatedLinesFromOnePlaceAreCounted)
{
    LoggerRoot r;
    logger_detail::set_bounds_for_test(5, 0);
    ASSERT_EQ(mylog_init(), 0);
    const int kLines = 2000;
    for (int i = 0; i < kLines; i++)
        flood_line(i);
    bool all_told = eventually(
        [&] {
            my_zlog_info("another place");
            std::string log = r.log();
            return count_of(log, "] flood from one place ") + left_out_total(log) == kLines;
        },
        120000);
    std::string log = r.log();
    EXPECT_TRUE(all_told) << log.substr(0, 4000);
    EXPECT_NE(log.find("[WARN] flood from one place 0\n"), std::string::npos);
    EXPECT_LT(count_of(log, "] flood from one place "), static_cast<size_t>(kLines));
    EXPECT_NE(log.find("from one place: \"flood from one place %d\""), std::string::npos);
}

// After the day's allowance one line says logging pauses, and nothing more
// is written.
TEST(LoggerBounds, DayCapPausesLogging)
{
    LoggerRoot r;
    logger_detail::set_bounds_for_test(1000000, 8192);
    ASSERT_EQ(mylog_init(), 0);
    const std::string filler(100, 'f');
    for (int i = 0; i < 1000; i++)
        my_zlog_info("%d %s", i, filler.c_str());
    std::string log = r.log();
    EXPECT_LE(log.size(), 8192u + 256u);
    EXPECT_EQ(count_of(log, "logging is paused until the next day or the next start"), 1u);
    EXPECT_NE(log.find("[INFO] 0 fff"), std::string::npos);
    EXPECT_EQ(log.find("[INFO] 999 fff"), std::string::npos);
}

// The install and log folders belong to the desktop user: a link planted at
// the configuration, at today's file or at the log folder is not followed.
// The file it points to keeps its content and mode, the warning is logged.
TEST(LoggerFiles, PlantedLinksAreNotFollowed)
{
    struct Case {
        const char* what;
        std::string at;  // below the install folder
    } cases[] = {
        {"configuration", "zlog.conf"},
        {"today's file", "log/" + dated_name(time(nullptr))},
        {"log folder", "log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoggerRoot r;
        TempDir outside;
        std::string secret = outside.file("secret", "root only\n");
        chmod(secret.c_str(), 0600);
        r.root.sub("home/orangepi/car/master/log");
        ASSERT_EQ(chown(r.install.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((r.install + "/log").c_str(), 65534, 65534), 0);
        std::string at = r.install + "/" + c.at;
        if (c.at == "log") {
            ASSERT_EQ(rmdir(at.c_str()), 0);
            ASSERT_EQ(symlink(outside.path().c_str(), at.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(secret.c_str(), at.c_str()), 0);
        }
        ASSERT_EQ(mylog_init(), 0);
        my_zlog_warn("written after start");
        EXPECT_EQ(read_file(secret), "root only\n");
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string log = r.log();
        EXPECT_NE(log.find("is a link, not used: removed and made anew"), std::string::npos) << log;
        EXPECT_NE(log.find("[WARN] written after start"), std::string::npos);
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_FALSE(S_ISLNK(st.st_mode));
    }
}

// A restart on a day whose file is full gets an allowance of its own: its
// first lines land, then its flood is cut again. The runs of one day
// together stay within the file's bound for the day, except for the first
// lines of each start.
TEST(LoggerBounds, RestartOnACappedDayLogsAgain)
{
    LoggerRoot r;
    // room in the file's bound for two whole runs and a start
    const long long kRun = 8192, kStart = 1024, kFile = 2 * kRun + kStart;
    logger_detail::set_bounds_for_test(1000000, kRun, kFile, kStart);
    const std::string filler(100, 'f');
    const char* run_paused = "this run reached its limit of 8192 bytes for today; logging is paused until the next "
                             "day or the next start";
    const std::string file_paused = "the day's file " + dated_name(time(nullptr)) +
                                    " took its limit of 17408 bytes; logging is paused until a start on a later day\n";
    size_t before = 0;
    for (int run = 1; run <= 4; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(mylog_init(), 0);
        for (int i = 0; i < 300; i++)
            my_zlog_info("run %d line %d %s", run, i, filler.c_str());
        my_log_close();
        std::string log = r.log();
        std::string mine = log.substr(before);
        before = log.size();
        EXPECT_NE(mine.find("[INFO] ===== 系统启动 ====="), std::string::npos) << mine;
        EXPECT_NE(mine.find("[INFO] 日志初始化成功: "), std::string::npos) << mine;
        EXPECT_NE(mine.find("] run " + std::to_string(run) + " line 0 fff"), std::string::npos) << mine;
        EXPECT_EQ(mine.find("] run " + std::to_string(run) + " line 299 fff"), std::string::npos);
        // runs 1 and 2 each have their whole allowance; 3 and 4 find the
        // day's file full and keep only their start
        if (run <= 2) {
            EXPECT_EQ(count_of(mine, run_paused), 1u) << mine;
            EXPECT_GT(mine.size(), static_cast<size_t>(kRun - 256));
            EXPECT_LE(mine.size(), static_cast<size_t>(kRun + 512));
        } else {
            EXPECT_EQ(count_of(mine, file_paused), 1u) << mine;
            EXPECT_LE(mine.size(), static_cast<size_t>(kStart + 512));
        }
    }
    EXPECT_LE(r.log().size(), static_cast<size_t>(kFile + 2 * (kStart + 512)));
}

namespace {

time_t s_fake_now = 0;
time_t fake_now() { return s_fake_now; }

}  // namespace

// A run that goes on for days writes the file of its start day to its end
// (one file per run): a new day renews the run's own allowance, but the
// file's bound counts everything that file holds, so the days of one run
// cannot grow it past its bound.
TEST(LoggerBounds, FileBoundHoldsAcrossMidnight)
{
    LoggerRoot r;
    // the file's bound is reached on the second day, before the run's
    const long long kRun = 8192, kStart = 1024, kFile = kRun + kRun / 2;
    logger_detail::set_bounds_for_test(1000000, kRun, kFile, kStart);
    time_t real = time(nullptr);
    struct tm noon;
    localtime_r(&real, &noon);
    noon.tm_hour = 12;
    noon.tm_min = noon.tm_sec = 0;
    noon.tm_isdst = -1;
    s_fake_now = mktime(&noon);
    logger_detail::set_clock_for_test(fake_now);
    ASSERT_EQ(mylog_init(), 0);
    const std::string first_day_file = logger_detail::log_file_path();
    const std::string filler(100, 'f');
    std::vector<size_t> sizes;
    for (int day = 0; day < 4; day++) {
        for (int i = 0; i < 300; i++)
            my_zlog_info("day %d line %d %s", day, i, filler.c_str());
        sizes.push_back(read_file(first_day_file).size());
        s_fake_now += 86400;  // noon of the next day
    }
    logger_detail::set_clock_for_test(nullptr);
    const std::string log = read_file(first_day_file);
    SCOPED_TRACE("sizes " + std::to_string(sizes[0]) + " " + std::to_string(sizes[1]) + " " +
                 std::to_string(sizes[2]) + " " + std::to_string(sizes[3]));
    EXPECT_EQ(logger_detail::log_file_path(), first_day_file);
    // the first day: the run's allowance; the second: the rest of the file's
    EXPECT_GT(sizes[0], static_cast<size_t>(kRun - 256));
    EXPECT_LE(sizes[0], static_cast<size_t>(kRun + 256));
    EXPECT_GT(sizes[1], sizes[0] + 2048);
    EXPECT_LE(sizes[1], static_cast<size_t>(kFile + 256));
    EXPECT_EQ(sizes[2], sizes[1]);
    EXPECT_EQ(sizes[3], sizes[1]);
    EXPECT_NE(log.find("] day 1 line 0 fff"), std::string::npos);
    EXPECT_EQ(log.find("] day 2 line"), std::string::npos);
    EXPECT_EQ(count_of(log, "this run reached its limit of 8192 bytes for today; logging is paused until the next "
                            "day or the next start\n"),
              1u);
    EXPECT_EQ(count_of(log, "the day's file " + base_name_of(first_day_file) +
                                " took its limit of 12288 bytes; logging is paused until a start on a later day\n"),
              1u)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}
