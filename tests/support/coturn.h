// coturn (Debian's turnserver) on a free loopback port with one test user,
// UDP and TCP on the same port, for as long as the fixture lives.
#pragma once

#include <string>

#include "support/child_process.h"
#include "support/support.h"

namespace testsupport {

class Coturn {
public:
    struct Options {
        std::string listen_ip = "127.0.0.1";
        // Relayed addresses; another loopback address than the peers' keeps
        // a direct path from passing the server's permission checks.
        std::string relay_ip = "127.0.0.1";
        std::string user = "vctest";
        std::string password = "turn-test-secret";
    };

    Coturn();
    explicit Coturn(const Options& options);
    ~Coturn();

    // Listening on UDP and TCP (waits up to 10 s after start).
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // Our configuration's form: "turn:user:password@ip:port?transport=udp|tcp".
    std::string url(bool tcp) const;
    // GStreamer's form: "turn://user:password@ip:port?transport=udp|tcp".
    std::string gst_url(bool tcp) const;
    const Options& options() const { return options_; }
    std::string log() const;
    // Relay allocations coturn reported so far (from its log).
    int allocations() const;
    // Clients that came over TCP (the readiness probe not counted).
    int tcp_clients() const;
    // Whether "ip:port" is one of the addresses this server relays from.
    bool relays(const std::string& endpoint) const;

private:
    Options options_;
    TempDir dir_;
    int port_ = 0;
    int min_port_ = 0, max_port_ = 0;  // the relay range
    bool ready_ = false;
    ChildProcess proc_;
};

}  // namespace testsupport
