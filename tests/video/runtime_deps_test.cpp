// Runtime package checks: the dpkg status file, the package commands
// through recording stubs, the verdict, and the GStreamer probe over a
// chosen set of plugins in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/settings.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "support/support.h"
#include "video/stream_mode/runtime_deps.h"

using namespace testsupport;

namespace {

// Directory that probe_with links plugin libraries from, as <dir>/libgst<name>.so; the path is
// fixed, so the probe tests depend on this machine's GStreamer install.
const char* kPluginDir = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";

// What the probe child reported. result stays -1 when the child fails or prints no first line, so
// a broken run never matches the 0 or 1 the cases expect.
struct probe_outcome_t {
    int result = -1;
    std::string log;  // "<level> <text>" lines
};

// Runs the probe in a fresh process that sees only these plugin files.
probe_outcome_t probe_with(const std::vector<std::string>& plugins)
{
    // One new directory per call holds both the plugin links and the registry file, so each call
    // scans with its own registry and only the plugins chosen here.
    TempDir dir;
    std::string lib = dir.sub("plugins");
    // Each chosen plugin is linked under its library file name, so the child's plugin scan sees
    // exactly this set.
    for (const std::string& p : plugins)
        std::filesystem::create_symlink(std::string(kPluginDir) + "/libgst" + p + ".so", lib + "/libgst" + p + ".so");
    command_options_t o;
    // The system plugin path points at the links, both user plugin paths are blanked so no other
    // directory adds plugins, and the registry lives in the temp directory so the machine's cached
    // registry is not used. GST_REGISTRY_FORK=no makes the scan run inside the child itself.
    o.extra_env = {"GST_PLUGIN_SYSTEM_PATH_1_0=" + lib, "GST_PLUGIN_PATH_1_0=", "GST_PLUGIN_PATH=",
                   "GST_REGISTRY_1_0=" + dir.path() + "/registry.bin", "GST_REGISTRY_FORK=no"};
    // A full minute is allowed because the child builds a registry from scratch.
    o.timeout_ms = 60000;
    o.capture_output = true;
    // The child prints the probe result as an integer on its first line, then the captured log
    // lines.
    command_result_t r = run_command({std::string(VC_BINARY_DIR) + "/tests/video/video_probe_child"}, o);
    probe_outcome_t out;
    size_t nl = r.output.find('\n');
    // A non-zero exit or output without any newline counts as a failed run. ADD_FAILURE marks the
    // test failed but does not stop it, and the caller gets result -1.
    if (r.status != 0 || nl == std::string::npos) {
        ADD_FAILURE() << "probe child failed: " << r.status << " " << r.output;
        return out;
    }
    // For example, output "1\n<level> text\n" gives result 1 and log "<level> text\n". std::stoi
    // throws if the first line is not a number.
    out.result = std::stoi(r.output.substr(0, nl));
    out.log = r.output.substr(nl + 1);
    return out;
}

// The level is written as its number and the newline is part of the search, so the text must run
// to the end of a line. A message that is only the start of a longer one does not match.
bool has_line(const probe_outcome_t& o, int level, const std::string& text)
{
    return o.log.find(std::to_string(level) + " " + text + "\n") != std::string::npos;
}

// --- the package fixture ---------------------------------------------------

std::string stanza(const std::string& name, const std::string& version,
                   const std::string& status = "install ok installed")
{
    // Builds one dpkg status paragraph, with a Priority field between Status and Version and a
    // Description whose continuation lines start with a space. It ends in the blank line that
    // separates stanzas. For example, stanza("a", "1.0") gives Package, Status, Priority, then
    // "Version: 1.0".
    std::string s = "Package: " + name + "\nStatus: " + status + "\nPriority: optional\n";
    // An empty version leaves the Version field out entirely; the noversion stanzas use this.
    if (!version.empty())
        s += "Version: " + version + "\n";
    return s + "Description: a package\n .\n more text\n\n";
}

// Points settings and the file root at a temp directory, so the status file is read from
// <root>/var/lib/dpkg/status. apt-get and sudo are replaced by stubs that record their arguments.
class Packages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are copied whole here and restored whole in TearDown, so fields a test changes,
        // such as camera_device or push_packages, are undone.
        saved_ = settings();
        settings_mutable().root = root_.path();
        fileroot_set(root_.path());
        runtime_deps_reset_for_test();
        // The module state is reset first, then the root flag is forced to 1. With 1, package
        // commands go to apt-get directly; CommandsAsRootAndAsAnotherUser sets 0 to get the sudo
        // form.
        runtime_deps_set_root_for_test(1);
        stubs_.add("apt-get");
        stubs_.add("sudo");
    }
    void TearDown() override
    {
        settings_mutable() = saved_;
        fileroot_set("");
        // The forced root flag is cleared with -1 before the module state is reset again.
        runtime_deps_set_root_for_test(-1);
        runtime_deps_reset_for_test();
    }
    // Writes the whole status file. An empty string gives a file with no stanzas, which is not the
    // same as no file; StatusFileCases checks the no-file case separately.
    void status_file(const std::string& text) { root_.file("var/lib/dpkg/status", text); }
    std::vector<std::vector<std::string>> apt_calls() const { return stubs_.calls("apt-get"); }

    settings_t saved_;
    TempDir root_;
    StubCommands stubs_;
    LogCapture log_;
};

TEST_F(Packages, StatusFileCases)
{
    status_file(stanza("libfoo", "1.0") +                                     // other version than any pin
                stanza("gone", "2.0", "deinstall ok config-files") +          // removed, config left
                stanza("half", "2.0", "install reinstreq half-installed") +   // broken install
                stanza("held", "3.1", "hold ok installed") +                  // held: installed
                stanza("noversion", "") +                                     // installed, no Version
                stanza("longname-extra", "9.9") +                             // only starts like "longname"
                stanza("multi", "1.0", "deinstall ok config-files") +         // first arch removed,
                stanza("multi", "1.1") +                                      // second installed
                "Package: last\nStatus: install ok installed\nVersion: 7.7");  // no blank line, no newline
    struct Case {
        const char* name;
        int rc;
        const char* version;
    } cases[] = {
        {"libfoo", 0, "1.0"},  {"gone", -1, ""},      {"half", -1, ""},     {"held", 0, "3.1"},
        {"noversion", 0, ""},  {"longname", -1, ""},  {"multi", 0, "1.1"},  {"last", 0, "7.7"},
        {"absent", -1, ""},    {"libfo", -1, ""},
    };
    // Each case gives the expected return, 0 for installed and -1 otherwise, and on 0 the version
    // written out. noversion expects "" from a start of "untouched", so a hit writes the output
    // even without a Version field. longname and libfo show that names must match whole. multi
    // shows that a later installed stanza wins over an earlier removed one.
    for (const Case& c : cases) {
        std::string v = "untouched";
        EXPECT_EQ(dpkg_installed_version(c.name, &v), c.rc) << c.name;
        // On a miss the output value is not checked.
        if (c.rc == 0) {
            EXPECT_EQ(v, c.version) << c.name;
        }
    }
    // With the status file gone, the lookup answers -1 like any absent package.
    std::remove((root_.path() + "/var/lib/dpkg/status").c_str());
    std::string v;
    EXPECT_EQ(dpkg_installed_version("libfoo", &v), -1);
}

TEST_F(Packages, TableEntries)
{
    // Entries are split at '='. "a=1:2.0-1~x" keeps the epoch colon and the tilde in the pin. "b"
    // has no pin, and "c=" gives an empty pin, the same as none.
    std::vector<deb_row_t> t = runtime_deps_table({"a=1:2.0-1~x", "b", "c="});
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].name, "a");
    EXPECT_EQ(t[0].pin, "1:2.0-1~x");
    EXPECT_EQ(t[1].name, "b");
    EXPECT_EQ(t[1].pin, "");
    EXPECT_EQ(t[2].pin, "");
    // the built-in tables are the board's, every row pinned
    EXPECT_EQ(runtime_deps_table(settings_builtin().push_packages).size(), 8u);
    for (const deb_row_t& r : runtime_deps_table(settings_builtin().browser_packages))
        EXPECT_FALSE(r.pin.empty()) << r.name;
}

TEST_F(Packages, AllPresentAtOtherVersionsInstallsNothing)
{
    // Presence at any version satisfies a pinned row: a is at 0.1 and b at 5, against pins 1.0 and
    // 2.0, and no apt-get call is made.
    status_file(stanza("a", "0.1") + stanza("b", "5"));
    EXPECT_EQ(ensure_deb_list(runtime_deps_table({"a=1.0", "b=2.0"})), 0);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "runtime_deps: deb packages OK"));
    EXPECT_TRUE(apt_calls().empty());
}

TEST_F(Packages, CommandsAsRootAndAsAnotherUser)
{
    status_file(stanza("a", "1.0"));
    // Only b is missing, so apt-get runs update once and then installs b as name=pin.
    EXPECT_EQ(ensure_deb_list(runtime_deps_table({"a=1.0", "b=2.0"})), 0);
    EXPECT_EQ(apt_calls(), (std::vector<std::vector<std::string>>{
                               {"update"}, {"install", "-y", "--no-install-recommends", "b=2.0"}}));
    EXPECT_TRUE(stubs_.calls("sudo").empty());
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: missing package b (pin 2.0)"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "runtime_deps: DEBIAN_FRONTEND=noninteractive apt-get update"));

    // With the root flag at 0, each command goes through sudo -n with
    // DEBIAN_FRONTEND=noninteractive as an argument, followed by the same apt-get words. A row
    // with no pin installs by bare name and logs its pin as (any).
    runtime_deps_set_root_for_test(0);
    EXPECT_EQ(ensure_deb_list(runtime_deps_table({"c"})), 0);
    EXPECT_EQ(stubs_.calls("sudo"),
              (std::vector<std::vector<std::string>>{
                  {"-n", "DEBIAN_FRONTEND=noninteractive", "apt-get", "update"},
                  {"-n", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "--no-install-recommends", "c"}}));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: missing package c (pin (any))"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO,
                         "runtime_deps: sudo -n DEBIAN_FRONTEND=noninteractive apt-get install -y "
                         "--no-install-recommends c"));
}

TEST_F(Packages, PinnedInstallFallsBackToTheNewest)
{
    // the repository no longer has the pinned version
    stubs_.add_script("apt-get", "for a in \"$@\"; do case \"$a\" in *=*) exit 100;; esac; done\nexit 0\n");
    status_file(stanza("noversion", ""));
    EXPECT_EQ(ensure_deb_list(runtime_deps_table({"noversion=1.0"})), 0);
    // An installed stanza with no Version does not satisfy a pin. The warning shows the empty
    // installed version, and the install is tried pinned, then by bare name after the pinned
    // attempt fails; the list still returns 0.
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: noversion installed= want=1.0"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: pinned install failed noversion=1.0, trying latest"));
    EXPECT_EQ(apt_calls(), (std::vector<std::vector<std::string>>{
                               {"update"},
                               {"install", "-y", "--no-install-recommends", "noversion=1.0"},
                               {"install", "-y", "--no-install-recommends", "noversion"}}));
}

TEST_F(Packages, FirstFailingRowEndsTheList)
{
    // update fails too: only a warning
    stubs_.add_script("apt-get", "case \"$*\" in *update*) exit 1;; *second*) exit 100;; esac\nexit 0\n");
    status_file("");
    // A failed update only warns and the rows still run. first installs, second fails, and the
    // list stops there with -1.
    EXPECT_EQ(ensure_deb_list(runtime_deps_table({"first", "second", "third"})), -1);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: apt-get update failed"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "runtime_deps: failed to install second"));
    std::vector<std::vector<std::string>> calls = apt_calls();
    // Three calls in order: update, first, second.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].back(), "second");  // third never tried
}

TEST_F(Packages, RowInstalledByAnEarlierOneIsSkipped)
{
    // installing "a" brings "b" along
    std::string status = root_.path() + "/var/lib/dpkg/status";
    // Each install appends an installed stanza for b to the status file. The test expects b to be
    // checked again after a is installed, so only update and a are called.
    stubs_.add_script("apt-get", "case \"$*\" in *install*) printf 'Package: b\\nStatus: install ok installed\\n"
                                 "Version: 1\\n\\n' >> '" + status + "';; esac\nexit 0\n");
    status_file("");
    EXPECT_EQ(ensure_deb_list(runtime_deps_table({"a", "b"})), 0);
    EXPECT_EQ(apt_calls().size(), 2u);  // update, a
}

TEST_F(Packages, VerdictIsOneWay)
{
    // The verdict starts false after the fixture's reset and turns true once push is reported OK.
    EXPECT_FALSE(runtime_deps_use_webrtc_push());
    runtime_deps_set_push_ok(true);
    EXPECT_TRUE(runtime_deps_use_webrtc_push());

    // browser packages present, the binary missing
    status_file(stanza("chromium-browser", "1") + stanza("xdotool", "1"));
    // Disabling also checks the browser table. Both packages are present, so nothing is installed,
    // but with no browser binary under the root the fallback logs failure and the verdict is
    // false.
    runtime_deps_disable_webrtc_push();
    EXPECT_FALSE(runtime_deps_use_webrtc_push());
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: disable WebRTC push, fallback to Chromium"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "runtime_deps: chromium binary not found after apt"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: browser deps install failed during fallback"));

    // A second disable adds no log lines, and reporting push OK afterwards leaves the verdict
    // false.
    size_t lines = log_.lines().size();
    runtime_deps_disable_webrtc_push();
    EXPECT_EQ(log_.lines().size(), lines);
    runtime_deps_set_push_ok(true);
    EXPECT_FALSE(runtime_deps_use_webrtc_push());
}

TEST_F(Packages, DisablingWithTheBrowserInPlace)
{
    status_file(stanza("chromium-browser", "1") + stanza("xdotool", "1"));
    // An executable file at the browser binary path under the root makes the browser check pass.
    // Since the packages are already listed, no apt-get call is made.
    std::string bin = root_.file("usr/bin/chromium", "#!/bin/sh\n");
    chmod(bin.c_str(), 0755);
    runtime_deps_set_push_ok(true);
    runtime_deps_disable_webrtc_push();
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "runtime_deps: browser stack OK"));
    EXPECT_TRUE(apt_calls().empty());
}

// The start-up step on this machine's GStreamer, with the camera as the test
// pattern (no camera here) and the package tables named for the fixture.
TEST_F(Packages, StepWithPushPackagesPresent)
{
    // The test pattern needs no camera node. Both push rows are installed at versions other than
    // any pin, so nothing is installed.
    settings_mutable().camera_device = "test";
    settings_mutable().push_packages = {"gstreamer1.0-nice=0.1.18-2", "gstreamer1.0-plugins-bad"};
    status_file(stanza("gstreamer1.0-nice", "0.1.21-1") + stanza("gstreamer1.0-plugins-bad", "1.22.0-3"));
    // The step returns 0, and the verdict is checked on its own; if it is false, the failure
    // message prints every captured log line.
    EXPECT_EQ(runtime_deps_ensure(), 0);
    EXPECT_TRUE(runtime_deps_use_webrtc_push()) << [&] {
        std::string all;
        for (auto& l : log_.lines())
            all += l.second + "\n";
        return all;
    }();
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "runtime_deps: try libdatachannel WebRTC (WEBRTCPUSH_USE_MPP=1)"));
    // The missing VPU service node only warns; the step still ends with push ready.
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: /dev/mpp_service missing (kernel VPU driver?)"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "runtime_deps: GStreamer plugins OK"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "runtime_deps: WebRTC push ready"));
    EXPECT_TRUE(apt_calls().empty());
}

TEST_F(Packages, StepWithAPackageThatCannotBeInstalled)
{
    // Every apt-get call exits 100, so any missing row fails to install.
    stubs_.add("apt-get", 100);
    settings_mutable().camera_device = "test";
    settings_mutable().push_packages = {"gstreamer1.0-nice", "gstreamer1.0-rockchip1=1.14-4"};
    status_file(stanza("gstreamer1.0-nice", "0.1.21-1"));
    // The step still returns 0 when both tables fail; only the verdict and the log show it.
    EXPECT_EQ(runtime_deps_ensure(), 0);
    EXPECT_FALSE(runtime_deps_use_webrtc_push());
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "runtime_deps: failed to install gstreamer1.0-rockchip1"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: WebRTC stack failed, will use Chromium browser"));
    // then the browser table: chromium-browser fails, xdotool is not tried
    EXPECT_TRUE(log_.has(LOG_LEVEL_ERROR, "runtime_deps: failed to install chromium-browser"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: browser stack also incomplete"));
    // rfind(x, 0) tests for a prefix. No call's last argument may start with xdotool, so the
    // browser table stopped at its first failed row.
    for (const auto& c : apt_calls())
        EXPECT_NE(c.back().rfind("xdotool", 0), 0u);
    // The plugin probe is not reached once the push table has failed.
    EXPECT_FALSE(log_.has_text("GStreamer plugins OK"));
}

// The probe looks for the camera the way the source does, and a missing one
// is said as such, with where it was looked for, in the log and on the
// terminal; one that is there but cannot be opened on the terminal too.
struct MissingCameraCase {
    const char* name;
    const char* setting;  // camera_device
    bool node;            // <root>/dev/video0 is there (a file, not a device)
    const char* before;   // the warning around the root ("": none)
    // Text after the root in the warning. The expected log line is before + root + after, for
    // example "runtime_deps: no camera: " + root + "/dev/video7 not found (camera_device)".
    const char* after;
    const char* said_before;  // standard error around the root
    const char* said_after;
};

// gtest prints a parameter through this, so failures name the case rather than dumping the
// struct's bytes.
void PrintTo(const MissingCameraCase& c, std::ostream* os) { *os << c.name; }

// Carries the whole package fixture, so the camera path is looked up under the temp root.
class MissingCamera : public Packages, public ::testing::WithParamInterface<MissingCameraCase> {};

TEST_P(MissingCamera, SaysWhichDeviceWasLookedFor)
{
    const MissingCameraCase& c = GetParam();
    settings_mutable().camera_device = c.setting;
    // A plain file makes the path exist without being a capture device.
    if (c.node)
        root_.file("dev/video0", "not a device");
    // Earlier notices are cleared before standard error is captured.
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gst_check_required_plugins(), 0);
    // Standard error must hold exactly one line: said_before + root + said_after.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.said_before) + root_.path() + c.said_after + "\n");
    // An empty before means no warning line is checked. DeviceThatCannotBeOpened reports only on
    // standard error and through the element line.
    if (*c.before) {
        EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, std::string(c.before) + root_.path() + c.after));
    }
    // v4l2src cannot reach READY without it
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "runtime_deps: element not ready v4l2src"));
}

// auto searches video0 to video31 under the root and, with no node, finds none. A named absent
// device is reported with its path under the root. An existing plain-file node is found, but
// v4l2src cannot open it.
const MissingCameraCase kMissingCameras[] = {
    {"NamedDeviceAbsent", "/dev/video7", true, "runtime_deps: no camera: ", "/dev/video7 not found (camera_device)",
     "runtime_deps: no camera: ", "/dev/video7 not found (camera_device)"},
    {"AutoFindsNone", "auto", false, "runtime_deps: no camera: no V4L2 capture device among ",
     "/dev/video0 to video31 (camera_device auto)", "runtime_deps: no camera: no V4L2 capture device among ",
     "/dev/video0 to video31 (camera_device auto)"},
    {"DeviceThatCannotBeOpened", "/dev/video0", true, "", "", "runtime_deps: element not ready v4l2src: camera ",
     "/dev/video0 cannot be opened"},
};

// The fourth argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, MissingCamera, ::testing::ValuesIn(kMissingCameras),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the probe over chosen plugins ------------------------------------------

const std::vector<std::string> kAllPlugins = {"coreelements", "nice", "webrtc", "dtls", "srtp", "sctp",
                                               "rtpmanager", "video4linux2", "opus", "x264", "alsa", "pulseaudio"};

// All plugins but one, in kAllPlugins order; a name not in the list gives back the full set.
std::vector<std::string> without(const std::string& name)
{
    std::vector<std::string> v;
    for (const std::string& p : kAllPlugins)
        if (p != name)
            v.push_back(p);
    return v;
}

TEST(Probe, ChosenPluginSets)
{
    // result is 1 when the probe passes and 0 when it fails. Missing nice, webrtc, video4linux2 or
    // opus warns and fails, missing x264 or alsa logs an error and fails, and missing pulseaudio
    // still passes with alsasrc alone.
    struct Case {
        std::string left_out;
        int result;
        int level;
        std::string line;
    } cases[] = {
        {"", 1, LOG_LEVEL_INFO, "runtime_deps: mic capture pulsesrc+alsasrc (pulsesrc may need user Pulse at runtime)"},
        {"nice", 0, LOG_LEVEL_WARN, "runtime_deps: missing GStreamer plugin nice"},
        {"webrtc", 0, LOG_LEVEL_WARN, "runtime_deps: missing GStreamer plugin webrtc"},
        {"video4linux2", 0, LOG_LEVEL_WARN, "runtime_deps: missing GStreamer plugin video4linux2"},
        {"opus", 0, LOG_LEVEL_WARN, "runtime_deps: missing GStreamer plugin opus"},
        {"x264", 0, LOG_LEVEL_ERROR, "runtime_deps: no mpph264enc or x264enc"},
        {"alsa", 0, LOG_LEVEL_ERROR, "runtime_deps: alsasrc missing"},
        {"pulseaudio", 1, LOG_LEVEL_INFO, "runtime_deps: mic capture alsasrc only (no pulse plugin)"},
    };
    for (const Case& c : cases) {
        // Each case runs in its own child with its own registry, so no scan result carries over
        // between cases.
        probe_outcome_t o = probe_with(c.left_out.empty() ? kAllPlugins : without(c.left_out));
        EXPECT_EQ(o.result, c.result) << "without " << c.left_out << "\n" << o.log;
        EXPECT_TRUE(has_line(o, c.level, c.line)) << "without " << c.left_out << "\n" << o.log;
        // Whenever the probe passes, the software H.264 line must also be there, since no
        // mpph264enc plugin is ever linked.
        if (c.result == 1) {
            EXPECT_TRUE(has_line(o, LOG_LEVEL_INFO, "runtime_deps: H.264 encoder x264enc available (software fallback)"))
                << o.log;
        }
    }
}

}  // namespace
