// The controller program started as the end-to-end cases start it, for a
// benchmark or any program outside the e2e suite: a temporary root, a local
// broker, a local configuration service with the test CA, every other
// service host on loopback (nothing listens there unless the caller starts
// a service and says so), stub commands first on PATH (sudo, apt-get,
// pkill, nmcli, ping, the players and the prompt download), and a network
// namespace of its own where the kernel allows one. Everything it started
// ends with it.
//
//   LocalController c;                     // the namespace is entered here
//   std::string error;
//   if (!c.start({}, &error)) ...          // running, "MQTT已连接" in its log
//   c.broker.port(), c.pid(), c.log_text() ...
//
// Members are public so that a caller can script the configuration
// service, add stubs or publish on the broker before or after start().
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/child_process.h"
#include "support/https_server.h"
#include "support/netns.h"
#include "support/support.h"

namespace testsupport {

struct LocalControllerOptions {
    // The program; empty: vehicle-controller of this build tree.
    std::string program;
    std::string number = "AB020200000001";  // the device number of the root
    // Where the push meets the phone; empty: a loopback port nothing listens on.
    std::string signaling_url;
    // The board's push packages listed as installed, so the push starts.
    bool push_installed = false;
    // ICE gathers on these only; empty: the namespace's address when there
    // is one, else loopback.
    std::vector<std::string> ice_local_addresses;
    // 0 runs the start-up's waits not at all.
    double startup_wait_scale = 0.001;
    // More settings, each as ",\"key\":value".
    std::string extra_settings;
    // Wait for "MQTT已连接" at start() (two minutes at most).
    bool wait_connected = true;
};

class LocalController {
public:
    LocalController();
    ~LocalController();
    LocalController(const LocalController&) = delete;
    LocalController& operator=(const LocalController&) = delete;

    // Writes the root and the settings and starts the program; false with
    // *error (the log's tail included) when it cannot start or connect.
    bool start(const LocalControllerOptions& options, std::string* error);
    // SIGTERM, then SIGKILL after the grace; the exit status.
    int stop(int grace_ms = 5000) { return controller.stop(SIGTERM, grace_ms); }
    pid_t pid() const { return controller.pid(); }

    std::string log_text() const;
    // Waits up to timeout_ms for text in the controller's log.
    bool log_has(const std::string& text, int timeout_ms = 120000) const;
    // Whether the network namespace is in place (else loopback only).
    bool confined() const { return ns_->ok(); }
    const std::string& install_dir() const { return install_; }
    std::string settings_file() const { return settings_; }

private:
    // First, so that the broker, the services and the program are in it,
    // and last to go.
    std::unique_ptr<NetNamespace> ns_;

public:
    TempDir root;
    StubCommands stubs;
    MosquittoBroker broker;
    HttpsServer config;
    ChildProcess controller;

private:
    std::string install_, settings_;
};

// The board's push packages, at whatever versions, as dpkg status text.
std::string push_packages_status();

}  // namespace testsupport
