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
};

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
