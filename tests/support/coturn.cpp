/*
 * Runs a coturn turnserver as a child in its own process group, on a free TCP port with a relay
 * range picked at random, and answers the tests' questions about it. The constructor builds the
 * command line, starts the child and waits until its port accepts or the child has ended; ready()
 * holds the result. url and gst_url format the credentials and address; allocations and
 * tcp_clients count lines in the server's log, and relays checks an endpoint against the relay
 * range.
 */
#include "support/coturn.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace testsupport {

Coturn::Coturn() : Coturn(Options{}) {}

Coturn::Coturn(const Options& options) : options_(options)
{
    port_ = free_tcp_port();
    // A relay port range of our own, so parallel servers seldom meet.
    std::random_device rd;
    // rd() % 400 gives 0 to 399, so the range starts between 20000 and 59900 in steps of 100; e.g.
    // 137 gives 33700 to 33799.
    min_port_ = 20000 + static_cast<int>(rd() % 400) * 100;
    max_port_ = min_port_ + 99;
    std::vector<std::string> argv = {
        "turnserver",
        "-n",  // no configuration file
        "--no-cli", "--no-tls", "--no-dtls", "--no-rfc5780", "--no-stun-backward-compatibility",
        "--listening-ip", options_.listen_ip,
        "--listening-port", std::to_string(port_),
        "--relay-ip", options_.relay_ip,
        "--min-port", std::to_string(min_port_), "--max-port", std::to_string(max_port_),
        "--lt-cred-mech", "--realm", "vc.test",
        "--user", options_.user + ":" + options_.password,
        "--allow-loopback-peers",
        "--userdb", dir_.path() + "/turndb",
        "--pidfile", dir_.path() + "/turnserver.pid",
        "--log-file", "stdout", "--simple-log", "--verbose",
    };
    if (!proc_.start(argv, {.output_file = dir_.path() + "/turnserver.log", .own_group = true}))
        return;
    // The wait also ends when the child dies, and the running() check after it keeps ready_ false
    // for a turnserver that exited at once, e.g. on a bad option.
    ready_ = eventually([&] { return tcp_port_accepts(options_.listen_ip, port_) || !proc_.running(); }, 10000) &&
             proc_.running();
    // UDP opens with TCP; give the log a moment to say so as well.
    if (ready_)
        eventually([&] { return log().find("UDP") != std::string::npos; }, 2000);
}

Coturn::~Coturn() = default;

std::string Coturn::url(bool tcp) const
{
    return "turn:" + options_.user + ":" + options_.password + "@" + options_.listen_ip + ":" +
           std::to_string(port_) + (tcp ? "?transport=tcp" : "?transport=udp");
}

std::string Coturn::gst_url(bool tcp) const
{
    return "turn://" + options_.user + ":" + options_.password + "@" + options_.listen_ip + ":" +
           std::to_string(port_) + (tcp ? "?transport=tcp" : "?transport=udp");
}

std::string Coturn::log() const
{
    return proc_.output();
}

int Coturn::allocations() const
{
    std::string l = log();
    int n = 0;
    // p++ resumes the search one past the start of each match, so every occurrence counts once.
    for (size_t p = 0; (p = l.find("ALLOCATE processed, success", p)) != std::string::npos; p++)
        n++;
    return n;
}

int Coturn::tcp_clients() const
{
    std::string l = log();
    int n = 0;
    for (size_t p = 0; (p = l.find("tcp or tls connected to", p)) != std::string::npos; p++)
        n++;
    // The constructor's readiness probe was one TCP connection, so it is subtracted: three such
    // lines give 2.
    return n > 0 ? n - 1 : 0;
}

bool Coturn::relays(const std::string& endpoint) const
{
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || endpoint.substr(0, colon) != options_.relay_ip)
        return false;
    const int port = std::atoi(endpoint.c_str() + colon + 1);
    return port >= min_port_ && port <= max_port_;
}

}  // namespace testsupport
