// The settings file names what the root process writes and runs: a file
// that another user could have written, or one that is broken, stops the
// controller with its reason before anything of it (or of the built-in
// values, the board's own paths and services) is used.
#include <sys/stat.h>

#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

class SettingsFile;

struct settings_case_t {
    const char* name;
    // Turns the fixture's good settings file into the case's; returns the
    // path the controller is given.
    std::string (*prepare)(SettingsFile& t);
    // The reason on standard error; "@" stands for the temporary root.
    const char* reason;
};

inline void PrintTo(const settings_case_t& c, std::ostream* os) { *os << c.name; }

class SettingsFile : public Controller, public ::testing::WithParamInterface<settings_case_t> {
public:
    using Controller::root;
    using Controller::settings_file;

    // The good file with the value of `key` replaced by `value` (JSON text).
    std::string with_value(const std::string& key, const std::string& value)
    {
        std::string text = read_file(settings_file);
        const std::string at = "\"" + key + "\": ";
        size_t from = text.find(at);
        EXPECT_NE(from, std::string::npos) << key;
        if (from == std::string::npos)
            return settings_file;
        from += at.size();
        size_t to = text.find_first_of(",\n", from);
        text.replace(from, to - from, value);
        write_file(settings_file, text);
        return settings_file;
    }

    // The good file moved into `folder` (made with `mode` below the root).
    std::string moved_into(const std::string& folder, mode_t mode)
    {
        const std::string dir = root.sub(folder);
        const std::string to = dir + "/settings.json";
        EXPECT_EQ(rename(settings_file.c_str(), to.c_str()), 0);
        EXPECT_EQ(chmod(root.path().c_str(), 0755), 0);
        for (std::string d = dir; d != root.path(); d = d.substr(0, d.rfind('/')))
            EXPECT_EQ(chmod(d.c_str(), d == dir ? mode : 0755), 0) << d;
        return to;
    }
};

const settings_case_t kCases[] = {
    {"OwnedByAnotherUser",
     [](SettingsFile& t) {
         EXPECT_EQ(chown(t.settings_file.c_str(), 65534, 65534), 0);
         return t.settings_file;
     },
     "owned by user 65534 "},
    {"WritableByGroup",
     [](SettingsFile& t) {
         EXPECT_EQ(chmod(t.settings_file.c_str(), 0620), 0);
         return t.settings_file;
     },
     "writable by its group"},
    {"WritableByOthers",
     [](SettingsFile& t) {
         EXPECT_EQ(chmod(t.settings_file.c_str(), 0602), 0);
         return t.settings_file;
     },
     "writable by others"},
    {"ALink",
     [](SettingsFile& t) {
         // to a file that passes every check itself
         const std::string target = t.root.path() + "/real.json";
         EXPECT_EQ(rename(t.settings_file.c_str(), target.c_str()), 0);
         EXPECT_EQ(symlink(target.c_str(), t.settings_file.c_str()), 0);
         return t.settings_file;
     },
     "a link"},
    {"InAFolderOthersCanWrite",
     [](SettingsFile& t) { return t.moved_into("open", 0777); },
     "its folder @/open is writable by others"},
    {"InAFolderItsGroupCanWrite",
     [](SettingsFile& t) { return t.moved_into("shared", 0770); },
     "its folder @/shared is writable by its group"},
    // as /tmp is: others cannot replace the file, but they can add one
    // where it is missing
    {"InAStickyFolderOthersCanWrite",
     [](SettingsFile& t) { return t.moved_into("tmp-like", 01777); },
     "its folder @/tmp-like is writable by others"},
    // another user can put a folder of their own in place of "private"
    {"BelowAFolderOthersCanWrite",
     [](SettingsFile& t) {
         std::string to = t.moved_into("open/private", 0700);
         EXPECT_EQ(chmod((t.root.path() + "/open").c_str(), 0777), 0);
         return to;
     },
     "its folder @/open is writable by others"},
    {"Truncated",
     [](SettingsFile& t) {
         std::string text = read_file(t.settings_file);
         write_file(t.settings_file, text.substr(0, text.find("\"mqtt_port\"")));
         return t.settings_file;
     },
     "not JSON (at line 6)"},
    {"TooLarge",
     [](SettingsFile& t) {
         std::string text = read_file(t.settings_file);
         write_file(t.settings_file, text + std::string(3 << 20, ' '));
         return t.settings_file;
     },
     "larger than 1024 KiB"},
    {"PortAsText", [](SettingsFile& t) { return t.with_value("mqtt_port", "\"1883\""); },
     "\"mqtt_port\" must be a whole number"},
    {"PortZero", [](SettingsFile& t) { return t.with_value("agent_port", "0"); },
     "\"agent_port\" and \"log_port\" must be port numbers"},
    // a typo in VEHICLE_SETTINGS: the built-in values would be the board's
    // own paths, services, package installs and browser
    {"MisspeltPath",
     [](SettingsFile& t) { return t.root.path() + "/settngs.json"; },
     "not found"},
    {"MisspeltKey",
     [](SettingsFile& t) {
         std::string text = read_file(t.settings_file);
         text.replace(text.find("\"root\""), 6, "\"rot\"");
         write_file(t.settings_file, text);
         return t.settings_file;
     },
     "unknown key \"rot\""},
};

TEST_P(SettingsFile, IsRefusedWithItsReasonAndTheControllerStops)
{
    const settings_case_t& c = GetParam();
    write_settings(free_tcp_port(), "https://127.0.0.1:" + std::to_string(free_tcp_port()));
    ASSERT_EQ(chmod(settings_file.c_str(), 0600), 0);
    settings_file = c.prepare(*this);
    ASSERT_TRUE(start());
    const int status = controller.wait(10000);
    EXPECT_EQ(status, 78);
    if (status < 0)
        controller.kill_now();

    std::string reason = c.reason;
    for (size_t at; (at = reason.find('@')) != std::string::npos;)
        reason.replace(at, 1, root.path());
    const std::string err = read_file(root.path() + "/stderr.txt");
    const size_t line = err.find("[ERROR] settings file " + settings_file + " refused: " + reason);
    EXPECT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.find("; the controller stops (exit status 78)\n", line), std::string::npos) << err;
    // nothing of the file was used: no log in its root, no pin, no command
    EXPECT_FALSE(std::filesystem::exists(install + "/log"));
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/gpio.jsonl"));
    EXPECT_TRUE(stubs.calls("sudo").empty());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(stubs.dir(), ec))
        EXPECT_NE(e.path().extension(), ".calls") << "ran " << e.path().filename();
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
