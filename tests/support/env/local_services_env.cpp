// Linked into every test program: its tests start from settings whose
// service hosts are all on loopback (a test of the built-in values reads
// settings_builtin()), and a program that uses the WebRTC library ends it
// (every thread of it joined) before main returns, while everything its
// threads may touch is still there.
#include <gtest/gtest.h>

#include "support/local_services.h"

// Present only in programs that link the WebRTC library.
extern "C" void rtcCleanup(void) __attribute__((weak));

namespace {

class ProgramEnvironment : public ::testing::Environment {
public:
    void SetUp() override { testsupport::use_local_services(settings_mutable()); }
    void TearDown() override
    {
        if (rtcCleanup)
            rtcCleanup();
    }
};

const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new ProgramEnvironment);

}  // namespace
