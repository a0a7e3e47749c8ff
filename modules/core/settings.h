// The controller's settings: one record holding the built-in values, read
// once at start-up from a JSON file that is root's, since it names files
// that root writes and programs that root runs. A missing file at the
// default place keeps every built-in value and a missing key its own; a
// file that is not root's (or the process user's) alone, is malformed, or
// was named by VEHICLE_SETTINGS and is not there, is refused and the
// controller stops.
#pragma once

#include <string>
#include <vector>

struct settings_t {
    // Prefix for every fixed absolute path ("" on the board).
    std::string root;
    // "board" or "sim"; built-in "board" where the board library was found.
    std::string gpio_backend;
    // JSON-lines trace of the sim GPIO ("" = none).
    std::string gpio_trace;
    // Factor on the fixed start-up waits and retry pauses.
    double startup_wait_scale = 1.0;

    // --- device control (modules/control) ---
    // I2C bus: "board" (Linux i2c-dev) or "sim" (a simulated ADS1115);
    // built-in like gpio_backend.
    std::string i2c_backend;
    // The converter's bus device, reached through the file root.
    std::string i2c_device = "/dev/i2c-2";
    // Volts on the sim converter's channels 0 to 3 (battery, current sense,
    // turret angle); missing channels read 0.
    std::vector<double> i2c_sim_volts = {4.2, 4.3, 2.525, 0.0};

    // --- cloud messaging (modules/mqtt) ---
    int mqtt_port = 1883;
    // Factor on the broker reconnect back-off (2 s growing to 10 s); tests
    // shorten it, 1 keeps it.
    double mqtt_backoff_scale = 1.0;
    // Broker user name and password: one text for both. Secret.
    std::string mqtt_credential = "qeltu";
    // Device-configuration service: scheme and host, no trailing path.
    std::string config_base_url = "https://config.rcvehicle.example";
    // Used when the configuration service fails or answers with an error.
    std::string default_broker = "mqtt.rcvehicle.example";
    // Stream page prefix; the device number follows "?dev=".
    std::string default_stream_url = "https://stream.rcvehicle.example/live?dev=";
    // Device-parameter service: scheme and host.
    std::string device_param_url = "https://param.rcvehicle.example";
    // CA bundle for the HTTPS and WSS services ("" = the system store).
    std::string ca_file;
    // Octal file mode of the local IPC socket.
    std::string ipc_socket_mode = "0660";
    // Local users (besides root and our own user) whose programs may use the IPC socket.
    std::vector<std::string> ipc_allowed_users = {"orangepi"};

    // video: signaling service base address "wss://HOST[:PORT]" ("ws://"
    // only for local tests) and the web-client host of the Origin header.
    std::string signaling_url = "wss://signal.rcvehicle.example";
    std::string signaling_origin_host = "app.rcvehicle.example";
    // "auto" picks a V4L2 capture device, "test" streams a test pattern,
    // anything else is a device path.
    std::string camera_device = "auto";
    // "auto" picks from the ALSA lists, "test" captures a test tone,
    // anything else is an ALSA device name.
    std::string microphone_device = "auto";
    // native sender: ICE servers. STUN and TURN at the operator's server
    // (port 18084), a public STUN server (port 19302), and the TURN
    // credential (a secret: never logged, nor the URLs that carry it).
    std::string ice_stun_host = "turn.rcvehicle.example";
    std::string ice_turn_host = "turn.rcvehicle.example";
    std::string ice_public_stun_host = "stun.l.google.com";
    std::string ice_turn_user = "mipxel";
    std::string ice_turn_password = "mipxel";
    // Local IP addresses that gather ICE host candidates; empty: every
    // interface. Tests use it to keep ICE on loopback or inside their own
    // network namespace.
    std::vector<std::string> ice_local_addresses;

    // --- video: native sender frame trace ---
    // JSON-lines trace of the video frames the native sender hands to its
    // track: RTP timestamp, capture and hand-over instants (wall-clock
    // microseconds). Empty: none. For latency measurements.
    std::string video_trace;

    // --- video: the GStreamer sender ---
    // A second public STUN server (port 3478), after the others.
    std::string ice_public_stun_host2 = "stun.cloudflare.com";

    // --- video: runtime packages, browser page, separate video program ---
    // Packages of the native push and of the browser page, checked and
    // installed in this order: "name=version" (that version first, then the
    // newest) or a bare name (the newest).
    std::vector<std::string> push_packages = {
        "gstreamer1.0-nice=0.1.18-2",
        "gstreamer1.0-pulseaudio=1.20.3-0ubuntu1",
        "librockchip-mpp1=1.5.0-2",
        "gstreamer1.0-rockchip1=1.14-4",
        "gstreamer1.0-plugins-base=1.20.3-1",
        "gstreamer1.0-plugins-good=1.20.3-0ubuntu1",
        "gstreamer1.0-plugins-bad=1.20.3-0ubuntu1",
        "libgstreamer-plugins-bad1.0-0=1.20.3-0ubuntu1",
    };
    std::vector<std::string> browser_packages = {
        "chromium-browser=1:110.0.5481.4-0ubuntu1~jammy~rkmpp20230130",
        "xdotool=1:3.20160805.1-4",
    };
    // The browser program the page is opened with, the text of its command
    // line that marks its processes, and its X window class.
    std::string browser_command = "chromium-browser";
    std::string browser_process_text = "chromium-browser";
    std::string browser_window_class = "chromium-browser";
    // The desktop user that runs the browser and the separate video program.
    std::string desktop_user = "orangepi";
    std::string desktop_home = "/home/orangepi";
    // Folder of the separate video program ("" = <desktop_home>/kavel).
    std::string kavel_dir;
    // Password of the program's companion archive. Secret.
    std::string kavel_archive_password = "mukt9374815";

    // --- audio (modules/audio) ---
    // Prompt folder (Chinese prompts, a subfolder per other language and the
    // saved language), under the file root.
    std::string prompt_dir = "/home/orangepi/audio";
    // Prompt-audio storage: HTTPS, the folder ending in "car/audio/"; a file
    // is the base and its name (or the language code, "/" and its name).
    std::string prompt_base_url = "https://storage.rcvehicle.example/car/audio/";
    // The sound server's ALSA profile-set file, under the file root.
    std::string pulse_profile_file = "/usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf";
    // Text-to-speech service: scheme and host ("/api/v1/tts" follows), its
    // application id and access token (a secret: never logged).
    std::string tts_base_url = "https://tts.rcvehicle.example";
    std::string tts_app_id = "8162934071";
    std::string tts_token = "7HqaLx_PEwnzdK2cUyRgIMTTW3j8N1pb";

    // --- network set-up and upkeep (modules/network) ---
    // The protected default Wi-Fi network and its password (secret).
    std::string wifi_default_ssid = "vorna";
    std::string wifi_default_password = "90618273";
    // Internet check: plain entries are ping targets, in order; entries
    // "https://HOST[:PORT]" and "http://HOST[:PORT]" answer "/generate_204".
    std::vector<std::string> connectivity_targets = {
        "www.bing.com", "www.apple.com", "mqtt.rcvehicle.example", "config.rcvehicle.example",
        "223.5.5.5", "8.8.8.8",
        "https://connectivitycheck.gstatic.com", "http://connectivitycheck.gstatic.com",
    };
    // UDP setup agent and the TCP log transfer it offers.
    int agent_port = 18888;
    int log_port = 18889;
    // Password of the agent's log fetch. Secret.
    std::string log_fetch_password = "plov418";
    // The VPN vendor's installation script, fetched over verified HTTPS.
    std::string vpn_installer_url = "https://tailscale.com/install.sh";

    // --- token verification (modules/mqtt) ---
    // Decryption key of the verification switch (message 2013): 16
    // characters (AES-128); 24 or 32 give AES-192/256, any other length is
    // hashed with SHA-256. Must equal the backend's. Secret.
    std::string verify_key = "Rv7kQ2mX9pL4tW1z";
};

// "kavel_dir", or the desktop home's "kavel" folder when it is empty.
std::string settings_kavel_dir(const settings_t& s);

// "ipc_socket_mode" as mode bits (validated when the settings are read).
unsigned settings_ipc_socket_mode(const settings_t& s);

// Root's place for the file; VEHICLE_SETTINGS names another.
constexpr const char* kDefaultSettingsPath = "/etc/vehicle-controller/settings.json";
// The exit status when the settings file is refused (EX_CONFIG of
// sysexits.h), apart from the start-up table's 248 to 255.
constexpr int kSettingsExitStatus = 78;

const settings_t& settings();
// Tests and start-up only: the record before other threads read it.
settings_t& settings_mutable();
settings_t settings_builtin();

// VEHICLE_SETTINGS when set and not empty, else the default place.
const char* settings_path();
// Reads the file (empty path: settings_path()) into the record and applies
// the process-wide parts (file root, GPIO backend and trace): 0 when read,
// or when the file at the default place is missing (built-in values). -1
// when it is refused: a file named otherwise (VEHICLE_SETTINGS) that is
// missing, or one that is not a regular file, not owned by root or the
// process user, writable by
// group or others, in a folder someone else can write (a sticky one such
// as /tmp above it excepted), a link, over 1 MiB, not JSON, or has an
// unknown, repeated, wrong-typed or out-of-range key. The reason, with the
// file and the key, is then on standard error and in the log, nothing is
// applied, and the caller ends the process with kSettingsExitStatus.
int settings_load(const std::string& path = "");
// Parses a JSON text over the built-in values; false and a reason naming
// the key when malformed.
bool settings_parse(const std::string& text, settings_t* out, std::string* error);
void settings_apply(const settings_t& s);
// Tests only: the default place ("" restores kDefaultSettingsPath).
void settings_set_default_path_for_test(const std::string& path);
