// The controller's settings: one record holding the built-in values, read
// once at start-up from the JSON file named by VEHICLE_SETTINGS. A missing
// file or key keeps the built-in value; a malformed file is reported and
// the built-in values stay.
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
};

// "ipc_socket_mode" as mode bits (validated when the settings are read).
unsigned settings_ipc_socket_mode(const settings_t& s);

constexpr const char* kDefaultSettingsPath = "/home/orangepi/car/master/settings.json";

const settings_t& settings();
// Tests and start-up only: the record before other threads read it.
settings_t& settings_mutable();
settings_t settings_builtin();

// Reads the file (empty path: VEHICLE_SETTINGS or the default path) into
// the record and applies the process-wide parts (file root, GPIO backend
// and trace). 0 read or absent, -1 malformed (built-in values kept).
int settings_load(const std::string& path = "");
// Parses a JSON text over the built-in values; false and a reason when malformed.
bool settings_parse(const std::string& text, settings_t* out, std::string* error);
void settings_apply(const settings_t& s);
