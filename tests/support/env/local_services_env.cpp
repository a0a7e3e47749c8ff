// Linked into every test program: its tests start from settings whose
// service hosts are all on loopback (a test of the built-in values reads
// settings_builtin()).
#include <gtest/gtest.h>

#include "support/local_services.h"

namespace {

class LocalServices : public ::testing::Environment {
public:
    void SetUp() override { testsupport::use_local_services(settings_mutable()); }
};

const auto* const s_local_services = ::testing::AddGlobalTestEnvironment(new LocalServices);

}  // namespace
