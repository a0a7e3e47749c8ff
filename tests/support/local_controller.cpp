/*
 * Runs the vehicle controller program against local fakes. The constructor replaces system
 * commands with stubs and gives the config server a default answer; start writes the files the
 * controller reads under root, a settings file that points every service at loopback (the broker,
 * the config server, or ports that refuse), then starts the program with VEHICLE_SETTINGS naming
 * that file and can wait for its MQTT connection in its log. The destructor stops the controller
 * and removes the browser stub's process entries.
 */
#include "support/local_controller.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_ca.h"

namespace testsupport {

namespace {

// {"a","b"} gives ["a","b"] and an empty list gives []; items go in as they stand, so they must
// hold no quote or backslash.
std::string json_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i ? ",\"" : "\"") + items[i] + "\"";
    return out + "]";
}

// A loopback URL at a port nothing listens on: a connection is refused at once.
std::string refused_url(const std::string& scheme, const std::string& path = "")
{
    return scheme + "://127.0.0.1:" + std::to_string(free_tcp_port()) + path;
}

// Points the controller's MQTT broker list at 127.0.0.1.
const char* const kConfigAnswer = R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
                                  R"("videoUrlForDevice":"https://localhost/live?dev=","moreInfo":{"language":"CN"}}})";

}  // namespace

// A dpkg status text: one stanza per package, separated by blank lines, each marked as installed.
std::string push_packages_status()
{
    const char* names[] = {"gstreamer1.0-nice", "gstreamer1.0-pulseaudio", "librockchip-mpp1",
                           "gstreamer1.0-rockchip1", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                           "gstreamer1.0-plugins-bad", "libgstreamer-plugins-bad1.0-0"};
    std::string text;
    for (const char* n : names)
        text += std::string("Package: ") + n + "\nStatus: install ok installed\nVersion: 1.0-test\n\n";
    return text;
}

LocalController::LocalController() : ns_(std::make_unique<NetNamespace>())
{
    // Never the machine's package tools, browser, process killers, network
    // manager or sound; the prompt download finds nothing.
    for (const char* name : {"sudo", "apt-get", "apt", "pkill", "killall", "kill", "xdotool", "pactl",
                             "paplay", "ffplay", "ffmpeg", "fswebcam", "zbarimg", "nmcli", "ping", "reboot",
                             "shutdown", "systemctl", "tailscale"})
        stubs.add(name);
    stubs.add("pidof", 1);
    stubs.add("wget", 8);
    // The stub accepts only the "su user -c command" form: a third argument other than -c exits 2,
    // otherwise the fourth argument runs under sh.
    stubs.add_script("su", "[ \"$3\" = \"-c\" ] || exit 2\nexec sh -c \"$4\"\n");
    // The browser enters itself in the root's process list and runs until
    // that entry goes (a minute at most).
    stubs.add_script("chromium-browser", "d='" + root.path() + "/proc'/$$\n"
                                         "mkdir -p \"$d\"\n"
                                         "printf '%s\\000' \"$0\" \"$@\" > \"$d/cmdline\"\n"
                                         "n=0\n"
                                         "while [ -d \"$d\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                                         "rm -rf \"$d\"\n");
    // Every config request gets this answer unless a test pushes others first.
    config.set_default({200, kConfigAnswer});
}

LocalController::~LocalController()
{
    controller.stop(SIGTERM, 5000);
    std::error_code ec;
    // Removing the entries ends any browser stub still looping, since each runs only while its
    // directory exists.
    for (const auto& e : std::filesystem::directory_iterator(root.path() + "/proc", ec))
        std::filesystem::remove_all(e.path(), ec);
}

bool LocalController::start(const LocalControllerOptions& o, std::string* error)
{
    // The directory tree the controller expects under root, with the device number and a thermal
    // reading in it.
    install_ = root.sub("home/orangepi/car/master");
    root.sub("tmp");
    root.sub("proc");
    root.sub("home/orangepi/audio");
    write_file(install_ + "/Deviceld.txt", o.number + "\n");
    root.file("sys/class/thermal/thermal_zone0/temp", "41250\n");
    if (o.push_installed)
        root.file("var/lib/dpkg/status", push_packages_status());
    std::vector<std::string> ice = o.ice_local_addresses;
    // With no addresses given, ICE uses the namespace's address when confined and loopback
    // otherwise.
    if (ice.empty())
        ice = {confined() ? NetNamespace::kAddress0 : "127.0.0.1"};
    // Without a signaling URL the controller gets a ws URL at a port that refuses, so its attempts
    // fail at once.
    const std::string signaling = o.signaling_url.empty() ? refused_url("ws") : o.signaling_url;
    // extra_settings is pasted before the closing brace, so it must start with a comma, e.g.
    // ",\"x\":1".
    settings_ = root.file(
        "settings.json",
        "{\"root\":\"" + root.path() + "\",\"gpio_backend\":\"sim\",\"i2c_backend\":\"sim\"," +
            "\"gpio_trace\":\"" + root.path() + "/gpio.jsonl\",\"startup_wait_scale\":" + std::to_string(o.startup_wait_scale) + "," +
            "\"mqtt_port\":" + std::to_string(broker.port()) + ",\"default_broker\":\"127.0.0.1\"," +
            "\"config_base_url\":\"" + config.base_url() + "\",\"ca_file\":\"" + test_ca().ca_cert + "\"," +
            // every other service on loopback too: nothing looks up or
            // reaches an outside host
            "\"default_stream_url\":\"https://localhost/live?dev=\"," +
            "\"device_param_url\":\"" + refused_url("https") + "\"," +
            "\"prompt_base_url\":\"" + refused_url("https", "/car/audio/") + "\"," +
            "\"tts_base_url\":\"" + refused_url("https") + "\"," +
            "\"vpn_installer_url\":\"" + refused_url("https", "/install.sh") + "\"," +
            "\"signaling_url\":\"" + signaling + "\",\"signaling_origin_host\":\"localhost\"," +
            "\"ice_stun_host\":\"127.0.0.1\",\"ice_turn_host\":\"127.0.0.1\",\"ice_public_stun_host\":\"127.0.0.1\"," +
            "\"ice_public_stun_host2\":\"127.0.0.1\",\"ice_local_addresses\":" + json_list(ice) + "," +
            "\"connectivity_targets\":[\"127.0.0.1\"],\"camera_device\":\"test\",\"microphone_device\":\"test\"," +
            "\"agent_port\":" + std::to_string(free_udp_port()) + ",\"log_port\":" + std::to_string(free_tcp_port()) +
            o.extra_settings + "}\n");
    // root's alone, as the controller requires of it
    chmod(settings_.c_str(), 0600);
    // An explicit program wins, then the VC_BINARY_DIR environment variable, then the built-in
    // VC_BINARY_DIR.
    std::string program = o.program;
    if (program.empty()) {
        const char* bin = std::getenv("VC_BINARY_DIR");
        program = std::string(bin ? bin : VC_BINARY_DIR) + "/vehicle-controller";
    }
    if (!controller.start({program},
                          {.env = {"VEHICLE_SETTINGS=" + settings_}, .output_file = root.path() + "/stderr.txt"})) {
        *error = "cannot start the controller";
        return false;
    }
    // The connection counts as made once the log names the broker's address and port.
    if (o.wait_connected && !log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) {
        std::string log = log_text();
        // Only the last 4000 characters go into the error, after "...".
        if (log.size() > 4000)
            log = "..." + log.substr(log.size() - 4000);
        *error = "the controller did not connect within two minutes; its log:\n" + log;
        return false;
    }
    return true;
}

// Every file in the log directory, in the order the directory lists them; a missing directory
// gives an empty string.
std::string LocalController::log_text() const
{
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(install_ + "/log", ec))
        all += read_file(e.path());
    return all;
}

// Rereads every log file on each poll until the text shows up or timeout_ms runs out.
bool LocalController::log_has(const std::string& text, int timeout_ms) const
{
    return eventually([&] { return log_text().find(text) != std::string::npos; }, timeout_ms);
}

}  // namespace testsupport
