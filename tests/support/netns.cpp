/*
 * Moves the calling thread into a fresh network namespace and uses ip to build a veth pair with a
 * default route inside it. It then makes the host's name servers unreachable there, and sets ok_
 * only when the setup steps succeeded. A descriptor to the previous namespace is opened before
 * unshare, and the destructor uses it to return the thread.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/command.h"
#include "support/support.h"

namespace testsupport {

namespace {

bool ip(const std::vector<std::string>& args, std::string* error)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    o.timeout_ms = 10000;
    command_result_t r = run_command(argv, o);
    if (r.status == 0)
        return true;
    std::string cmd;
    for (const auto& a : argv)
        cmd += a + " ";
    *error = cmd + "failed: " + r.output;
    return false;
}

}  // namespace

NetNamespace::NetNamespace()
{
    // unshare moves only the calling thread, so the namespace to return to is taken from this
    // thread's own entry.
    std::string self = "/proc/self/task/" + std::to_string(gettid()) + "/ns/net";
    old_fd_ = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (old_fd_ < 0) {
        error_ = "cannot open " + self + ": " + std::strerror(errno);
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        error_ = std::string("network namespaces not permitted here: ") + std::strerror(errno);
        return;
    }
    // Set before the ip steps, so that even if one of them fails, the destructor still returns the
    // thread to the old namespace.
    entered_ = true;
    if (!ip({"link", "set", "lo", "up"}, &error_) ||
        !ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}, &error_) ||
        !ip({"addr", "add", std::string(kAddress0) + "/24", "dev", "v0"}, &error_) ||
        !ip({"addr", "add", std::string(kAddress1) + "/24", "dev", "v1"}, &error_) ||
        !ip({"link", "set", "v0", "up"}, &error_) || !ip({"link", "set", "v1", "up"}, &error_) ||
        !ip({"route", "add", "default", "via", kAddress1}, &error_))
        return;
    // Nothing inside reaches a name server: a lookup fails at once instead
    // of waiting. The public IPv6 resolvers too (a browser tries them;
    // there is no IPv6 route out anyway). 8.8.8.8 keeps the default route:
    // see the header.
    std::vector<std::string> resolvers = {"2001:4860:4860::8888", "2001:4860:4860::8844"};
    std::istringstream resolv(read_file("/etc/resolv.conf"));
    for (std::string line; std::getline(resolv, line);) {
        std::istringstream words(line);
        std::string key, addr;
        words >> key >> addr;
        if (key == "nameserver" && !addr.empty())
            resolvers.push_back(addr.substr(0, addr.find('%')));
    }
    for (const std::string& addr : resolvers) {
        const bool v6 = addr.find(':') != std::string::npos;
        std::string ignored;
        // Failures are written to ignored and leave ok_ unaffected; a name server listed twice,
        // for example, fails its second route.
        if (v6)
            ip({"-6", "route", "add", "unreachable", addr + "/128"}, &ignored);
        else
            ip({"route", "add", "unreachable", addr + "/32"}, &ignored);
    }
    error_.clear();
    ok_ = true;
}

NetNamespace::~NetNamespace()
{
    // setns runs only if unshare did. The descriptor is closed whenever it was opened.
    if (entered_ && old_fd_ >= 0)
        setns(old_fd_, CLONE_NEWNET);
    if (old_fd_ >= 0)
        close(old_fd_);
}

}  // namespace testsupport
