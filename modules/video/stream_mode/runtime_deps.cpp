/*
 * Decides at start-up whether this process streams video through the native WebRTC push or through
 * the browser page, and installs the Debian packages each path needs. runtime_deps_ensure reads
 * package tables from the settings and installs any missing rows with apt-get through
 * ensure_deb_list. It then probes the GStreamer plugins, elements and camera with
 * gst_check_required_plugins and records the outcome in the push verdict. When the push cannot
 * work it ensures the browser packages instead. browser_fallback is registered as the verdict's
 * fallback before any verdict is set, so a later revocation goes through the same browser package
 * path.
 */
#include "video/stream_mode/runtime_deps.h"

#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/settings.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "platform/command.h"
#include "platform/fileroot.h"
#include "video/push_verdict.h"
#include "video/sources/v4l2_capture.h"

namespace {

// -1 means the real effective user id decides, 0 forces "not root" and 1 forces "root";
// runtime_deps_set_root_for_test writes it.
std::atomic<int> s_root_for_test{-1};

// The name given to each throwaway element that need_ready creates and destroys.
constexpr const char* kProbeName = "runtime-deps-probe";

bool running_as_root()
{
    int forced = s_root_for_test.load();
    return forced < 0 ? geteuid() == 0 : forced == 1;
}

const char* pin_text(const deb_row_t& row) { return row.pin.empty() ? "(any)" : row.pin.c_str(); }

// "install ok installed", "hold ok installed" and the like: the package's
// files are there. "deinstall ok config-files" or "not-installed" are not.
bool status_is_installed(const std::string& status)
{
    // A status with fewer than three words leaves state empty, so it counts as not installed.
    std::istringstream words(status);
    std::string want, flag, state;
    words >> want >> flag >> state;
    return flag == "ok" && state == "installed";
}

// Runs one apt-get command the way every package command runs; its status.
int run_package_command(const std::vector<std::string>& apt_args)
{
    // Without root, argv starts with sudo and carries the DEBIAN_FRONTEND assignment itself; as
    // root, only the environment set below carries it. The log prefix keeps the two cases looking
    // alike.
    const bool root = running_as_root();
    std::vector<std::string> argv = runtime_deps_apt_argv(apt_args, root);
    std::string text = root ? "DEBIAN_FRONTEND=noninteractive" : "";
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    my_zlog_info("runtime_deps: %s", text.c_str());
    command_options_t o;
    o.extra_env = {"DEBIAN_FRONTEND=noninteractive"};
    return run_command(argv, o).status;
}

bool present(const deb_row_t& row, std::string* version)
{
    // Requires an installed stanza with a non-empty Version. The row's pin is not consulted, so
    // any installed version counts as present.
    return dpkg_installed_version(row.name, version) == 0 && !version->empty();
}

bool browser_binary_found()
{
    // Either of the two usual paths under the file root is enough, as long as it is executable.
    return access(root_path("/usr/bin/chromium-browser").c_str(), X_OK) == 0 ||
           access(root_path("/usr/bin/chromium").c_str(), X_OK) == 0;
}

void glib_log_handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    const char* d = domain ? domain : "?";
    const char* m = message ? message : "(null)";
    // Errors are logged as errors and critical messages and warnings as warnings; messages, info
    // and debug output are dropped.
    if (level & G_LOG_LEVEL_ERROR)
        my_zlog_error("glib/%s: %s", d, m);
    else if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        my_zlog_warn("glib/%s: %s", d, m);
}

void gst_ready()
{
    // gst_init and the handler are set up only once, however many probes call this.
    if (gst_is_initialized())
        return;
    gst_init(nullptr, nullptr);
    // Routes GLib messages that have no handler of their own into the module log through
    // glib_log_handler.
    g_log_set_default_handler(glib_log_handler, nullptr);
}

bool has_plugin(const char* name)
{
    GstPlugin* p = gst_registry_find_plugin(gst_registry_get(), name);
    if (!p)
        return false;
    gst_object_unref(p);
    return true;
}

bool has_factory(const char* name)
{
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f)
        return false;
    gst_object_unref(f);
    return true;
}

// An instance that goes to READY and back; false when it cannot be made
// (*made false) or the change to READY fails.
bool reaches_ready(const char* factory, const char* name, const char* device, bool* made = nullptr)
{
    GstElement* e = gst_element_factory_make(factory, name);
    if (made)
        *made = e != nullptr;
    if (!e)
        return false;
    // Takes ownership of the floating reference, so the single unref below frees the element.
    gst_object_ref_sink(e);
    if (device)
        g_object_set(e, "device", device, nullptr);
    // The result is taken before the element goes back to NULL, which GStreamer requires before
    // the last unref.
    bool ok = gst_element_set_state(e, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
    return ok;
}

bool need_plugin(const char* name)
{
    if (has_plugin(name))
        return true;
    my_zlog_warn("runtime_deps: missing GStreamer plugin %s", name);
    return false;
}

bool need_factory(const char* name)
{
    if (has_factory(name))
        return true;
    my_zlog_warn("runtime_deps: missing GStreamer element %s", name);
    return false;
}

bool need_ready(const char* factory, const char* device = nullptr)
{
    if (reaches_ready(factory, kProbeName, device))
        return true;
    my_zlog_warn("runtime_deps: element not ready %s", factory);
    return false;
}

// The camera the push will open, found the way the camera source finds it.
// Nothing for the test pattern, which needs no device.
std::optional<std::string> probe_camera_device(bool* test_pattern)
{
    // "test" selects the test pattern; an explicit path is used as given; empty or "auto" asks the
    // V4L2 picker, and nothing found yields an empty result.
    const std::string& cam = settings().camera_device;
    *test_pattern = cam == "test";
    if (*test_pattern)
        return std::nullopt;
    if (!cam.empty() && cam != "auto")
        return root_path(cam);
    if (std::optional<std::string> picked = pick_v4l2_capture_device())
        return root_path(*picked);
    return std::nullopt;
}

// A missing camera said as such before the element probe, which alone
// only says that v4l2src did not start; on the terminal too, since the
// vehicle then streams no picture. True when it was missing.
bool say_if_no_camera(const std::optional<std::string>& camera)
{
    // For example, camera_device "/dev/video2" with no such node makes stat fail, so the warning
    // names that path and the camera failure notice goes out.
    struct stat st;
    std::string text;
    if (!camera)
        text = "runtime_deps: no camera: no V4L2 capture device among " + root_path("/dev/video0") +
               " to video31 (camera_device auto)";
    else if (::stat(camera->c_str(), &st) != 0)
        text = "runtime_deps: no camera: " + *camera + " not found (camera_device)";
    if (text.empty())
        return false;
    my_zlog_warn("%s", text.c_str());
    notice_failure("camera", text);
    return true;
}

void push_ready()
{
    my_zlog_info("runtime_deps: libdatachannel native sender ready (MPP live encode)");
    // A positive verdict; the fallback registered in runtime_deps_ensure is not run.
    push_verdict_set(true);
    my_zlog_info("runtime_deps: WebRTC push ready");
}

// 1 browser packages in place with a browser binary, 0 installed without
// one, -1 the packages could not be installed.
int ensure_browser_packages()
{
    // A failed package install returns -1 before the binary is looked for.
    if (ensure_deb_list(runtime_deps_table(settings().browser_packages)) != 0)
        return -1;
    return browser_binary_found() ? 1 : 0;
}

// The push's way back to the browser page: its packages.
void browser_fallback()
{
    // Registered as the push verdict's fallback; a result of -1 gets only the warning, while 0
    // also logs the missing binary.
    int browser = ensure_browser_packages();
    if (browser == 1) {
        my_zlog_info("runtime_deps: browser stack OK");
        return;
    }
    if (browser == 0)
        my_zlog_error("runtime_deps: chromium binary not found after apt");
    my_zlog_warn("runtime_deps: browser deps install failed during fallback");
}

}  // namespace

std::vector<deb_row_t> runtime_deps_table(const std::vector<std::string>& entries)
{
    std::vector<deb_row_t> rows;
    for (const std::string& e : entries) {
        // The split is at the first '=': "foo=1.2" gives name foo and pin 1.2, "a=b=c" gives pin
        // "b=c", and "foo=" gives an empty pin that behaves as unpinned.
        size_t eq = e.find('=');
        if (eq == std::string::npos)
            rows.push_back({e, ""});
        else
            rows.push_back({e.substr(0, eq), e.substr(eq + 1)});
    }
    return rows;
}

int dpkg_installed_version(const std::string& name, std::string* version)
{
    // Reads the status file under the file root, so tests can point it at a prepared tree.
    std::ifstream in(root_path("/var/lib/dpkg/status"));
    if (!in)
        return -1;
    // A package can have a stanza per architecture: the first installed one counts.
    bool wanted = false, installed = false, have_version = false;
    std::string found;
    // Called at each stanza boundary so that a match ends the scan before the next stanza
    // overwrites its fields.
    auto done = [&] {
        if (!(wanted && installed))
            return false;
        *version = found;
        return true;
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Package: ", 0) == 0) {
            if (done())
                return 0;
            // The whole remainder must equal name: "Package: foo-dev" does not match foo.
            wanted = line.compare(9, std::string::npos, name) == 0;
            installed = have_version = false;
            found.clear();
        } else if (line.empty()) {
            if (done())
                return 0;
            wanted = false;
        } else if (wanted && line.rfind("Status: ", 0) == 0) {
            // For example, "Status: install ok installed" followed by "Version: 1.2" and a blank
            // line returns 0 with *version "1.2". "deinstall ok config-files" keeps looking.
            installed = status_is_installed(line.substr(8));
        } else if (wanted && !have_version && line.rfind("Version: ", 0) == 0) {
            // Only the first Version line of a stanza is kept.
            found = line.substr(9);
            have_version = true;
        }
    }
    // Covers a last stanza that has no blank line after it.
    return done() ? 0 : -1;
}

std::vector<std::string> runtime_deps_apt_argv(const std::vector<std::string>& apt_args, bool as_root)
{
    std::vector<std::string> argv;
    // Example: {"install","-y","x"} as non-root becomes sudo -n DEBIAN_FRONTEND=noninteractive
    // apt-get install -y x; as root it is apt-get install -y x.
    if (!as_root)
        argv = {"sudo", "-n", "DEBIAN_FRONTEND=noninteractive"};
    argv.push_back("apt-get");
    argv.insert(argv.end(), apt_args.begin(), apt_args.end());
    return argv;
}

int apt_install_one(const deb_row_t& row)
{
    if (!row.pin.empty()) {
        // apt-get's name=version form, e.g. {foo, 1.2} becomes "foo=1.2"; if that fails, the
        // unpinned name is tried.
        std::string pinned = row.name + "=" + row.pin;
        if (run_package_command({"install", "-y", "--no-install-recommends", pinned}) == 0)
            return 0;
        my_zlog_warn("runtime_deps: pinned install failed %s, trying latest", pinned.c_str());
    }
    return run_package_command({"install", "-y", "--no-install-recommends", row.name});
}

int ensure_deb_list(const std::vector<deb_row_t>& table)
{
    // The first pass only logs what is missing, so nothing runs apt-get when every row is present.
    bool missing = false;
    for (const deb_row_t& row : table) {
        std::string version;
        if (present(row, &version))
            continue;
        missing = true;
        // A second lookup tells an absent package from an installed stanza that has no Version.
        if (dpkg_installed_version(row.name, &version) != 0)
            my_zlog_warn("runtime_deps: missing package %s (pin %s)", row.name.c_str(), pin_text(row));
        else
            my_zlog_warn("runtime_deps: %s installed=%s want=%s", row.name.c_str(), version.c_str(), pin_text(row));
    }
    if (!missing) {
        my_zlog_info("runtime_deps: deb packages OK");
        return 0;
    }
    // A failed index update is only logged; the installs are still tried.
    if (run_package_command({"update"}) != 0)
        my_zlog_warn("runtime_deps: apt-get update failed");
    for (const deb_row_t& row : table) {
        std::string version;
        // an earlier install may have brought it as a dependency
        if (present(row, &version))
            continue;
        // Stops at the first failure; rows installed before it stay installed.
        if (apt_install_one(row) != 0) {
            my_zlog_error("runtime_deps: failed to install %s", row.name.c_str());
            return -1;
        }
    }
    return 0;
}

int gst_check_required_plugins()
{
    gst_ready();
    // The checks short-circuit, so only the first missing piece in each chain is logged and 0 is
    // returned at once.
    if (!need_plugin("nice") || !need_plugin("webrtc") || !need_factory("webrtcbin") || !need_ready("webrtcbin"))
        return 0;
    if (!need_plugin("video4linux2") || !need_factory("v4l2src"))
        return 0;
    bool test_pattern = false;
    std::optional<std::string> camera = probe_camera_device(&test_pattern);
    // With the test pattern no device is checked. Otherwise missing is true whenever camera is
    // empty, so the failure notice below only dereferences a camera that has a value.
    const bool missing = !test_pattern && say_if_no_camera(camera);
    if (!test_pattern && !need_ready("v4l2src", camera ? camera->c_str() : nullptr)) {
        if (!missing)
            notice_failure("camera", "runtime_deps: element not ready v4l2src: camera " + *camera + " cannot be opened");
        return 0;
    }
    if (!need_plugin("opus") || !need_factory("opusenc") || !need_ready("opusenc"))
        return 0;

    bool made = false;
    // mpph264enc must actually reach READY. When its factory is missing (made false), the code
    // goes to x264enc without a warning.
    if (reaches_ready("mpph264enc", "runtime-deps-mpp", nullptr, &made)) {
        my_zlog_info("runtime_deps: H.264 encoder mpph264enc OK");
    } else {
        if (made)
            my_zlog_warn("runtime_deps: mpph264enc probe failed, checking x264enc");
        // The software encoder is only looked up, not started.
        if (!has_factory("x264enc")) {
            my_zlog_error("runtime_deps: no mpph264enc or x264enc");
            return 0;
        }
        my_zlog_info("runtime_deps: H.264 encoder x264enc available (software fallback)");
    }
    // alsasrc is required; pulsesrc is optional and only changes the log line.
    if (!has_plugin("alsa") || !has_factory("alsasrc")) {
        my_zlog_error("runtime_deps: alsasrc missing");
        return 0;
    }
    if (has_plugin("pulseaudio") && has_factory("pulsesrc"))
        my_zlog_info("runtime_deps: mic capture pulsesrc+alsasrc (pulsesrc may need user Pulse at runtime)");
    else
        my_zlog_info("runtime_deps: mic capture alsasrc only (no pulse plugin)");
    return 1;
}

int runtime_deps_ensure()
{
    // Registered before any verdict is set, so a later revocation can reach the browser packages.
    push_verdict_set_fallback(browser_fallback);
    my_zlog_info("runtime_deps: try libdatachannel WebRTC (WEBRTCPUSH_USE_MPP=1)");
    // Only a warning: the package and element checks still decide the verdict.
    if (access(root_path("/dev/mpp_service").c_str(), R_OK) != 0)
        my_zlog_warn("runtime_deps: /dev/mpp_service missing (kernel VPU driver?)");

    const std::vector<deb_row_t> push = runtime_deps_table(settings().push_packages);
    if (ensure_deb_list(push) == 0) {
        gst_ready();
        if (gst_check_required_plugins()) {
            my_zlog_info("runtime_deps: GStreamer plugins OK");
            push_ready();
            return 0;
        }
        // The package list is checked again, and then the plugin registry is rescanned so that
        // plugins installed in this run are found by the second probe.
        if (ensure_deb_list(push) == 0) {
            gst_update_registry();
            if (gst_check_required_plugins()) {
                my_zlog_info("runtime_deps: GStreamer plugins OK after install");
                push_ready();
                return 0;
            }
            my_zlog_error("runtime_deps: GStreamer check failed after install");
        }
    }

    my_zlog_warn("runtime_deps: WebRTC stack failed, will use Chromium browser");
    // Recorded before the browser packages are tried, so the verdict is negative even when those
    // installs fail.
    push_verdict_set(false);
    int browser = ensure_browser_packages();
    if (browser == 1) {
        my_zlog_info("runtime_deps: browser stack OK");
    } else {
        if (browser == 0)
            my_zlog_error("runtime_deps: chromium binary not found after apt");
        my_zlog_warn("runtime_deps: browser stack also incomplete");
    }
    // The browser path's outcome is only logged; start-up goes on either way.
    return 0;
}

// Reads the shared verdict, which the supervisor thread also consults.
bool runtime_deps_use_webrtc_push() { return push_verdict_usable(); }

void runtime_deps_disable_webrtc_push()
{
    // Registers the fallback first, because the setter may run before runtime_deps_ensure ever
    // did.
    push_verdict_set_fallback(browser_fallback);
    push_verdict_revoke();
}

void runtime_deps_set_push_ok(bool ok)
{
    // Same order as above: the fallback is in place before the verdict changes.
    push_verdict_set_fallback(browser_fallback);
    push_verdict_set(ok);
}

void runtime_deps_reset_for_test() { push_verdict_reset_for_test(); }

// Takes -1, 0 or 1 as running_as_root reads them.
void runtime_deps_set_root_for_test(int as_root) { s_root_for_test.store(as_root); }
