// A temporary root with the NetworkManager keyfile folder, a stateful nmcli
// stub and recording stubs first on PATH, the replies the network module
// publishes and the prompts it plays.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "network/network_links.h"
#include "platform/fileroot.h"
#include "support/support.h"

namespace nettest {

struct Published {
    std::string topic;
    std::string payload;
};

// What the module published and played; shared by the callbacks below.
struct Recorder {
    std::mutex mu;
    std::vector<Published> published;
    std::vector<std::string> prompts;
    static Recorder& get();
    void clear();
    std::vector<std::string> payloads();
    std::vector<std::string> prompt_list();
};

struct NmConnection {
    NmConnection(std::string n, std::string t = "802-11-wireless", std::string d = "", std::string u = "")
        : name(std::move(n)), type(std::move(t)), device(std::move(d)), uuid(std::move(u)) {}
    std::string name;
    std::string type;
    std::string device;  // "wlan0" when active
    std::string uuid;    // made from the name when empty
};

class NetFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The nmcli stub's state.
    void nm_state(const std::vector<NmConnection>& connections, const std::string& active_ssid = "",
                  const std::string& scan = "", const std::map<std::string, int>& rc = {},
                  const std::map<std::string, int>& connect_rc = {});
    // The names nmcli knows now, and the network it is connected to.
    std::vector<std::string> nm_names();
    std::string nm_active();
    // A keyfile of the folder with the given modification time (0: now).
    std::string keyfile(const std::string& file, const std::string& id, const std::string& type = "wifi",
                        const std::string& psk = "", long mtime = 0);
    std::string keyfile_dir() const { return root.path() + "/etc/NetworkManager/system-connections"; }
    // Every recorded nmcli call that changes something (add, modify, delete, connect).
    std::vector<std::vector<std::string>> nm_changes();

    testsupport::TempDir root;
    testsupport::StubCommands stubs;
    testsupport::LogCapture log;
    settings_t saved_settings;
};

// The body of a published reply with the given message type, or null.
cJSON* reply_body(const std::string& payload, int type, cJSON** doc);

}  // namespace nettest
