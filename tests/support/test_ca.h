// A certificate authority made at test time, and a server certificate it
// signed for "localhost" and 127.0.0.1. Made once per test process.
#pragma once

#include <string>

namespace testsupport {

struct TestCa {
    std::string ca_cert;      // PEM file of the CA
    std::string server_cert;  // PEM file, signed by the CA
    std::string server_key;   // PEM file
    std::string other_cert;   // self-signed server certificate the CA did not sign
    std::string other_key;
};

// Files live in a folder that stays for the life of the test process.
const TestCa& test_ca();

}  // namespace testsupport
