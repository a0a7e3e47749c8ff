// A network namespace of the test's own, for peers that will not gather
// candidates on loopback alone (Chromium): lo up, a veth pair v0
// 10.77.0.1/24 and v1 10.77.0.2/24, a default route via 10.77.0.2, and the
// host's name servers (IPv4 and IPv6) and the IPv6 public resolvers
// unreachable, so a lookup fails at once and nothing waits on one. Traffic
// never leaves it. (Chromium still asks the kernel for a route to 8.8.8.8
// to learn its default address, a connect() on a UDP socket that sends
// nothing; without that route it gathers no candidate.)
//
// The calling thread enters it, and so does every thread and process it
// starts afterwards; the thread goes back to the old one at the end of
// scope. Tests skip when the kernel or the user does not allow it:
//   NetNamespace ns; if (!ns.ok()) GTEST_SKIP() << ns.error();
#pragma once

#include <string>

namespace testsupport {

class NetNamespace {
public:
    static constexpr const char* kAddress0 = "10.77.0.1";
    static constexpr const char* kAddress1 = "10.77.0.2";

    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    int old_fd_ = -1;
    bool entered_ = false;
    bool ok_ = false;
    std::string error_;
};

}  // namespace testsupport
