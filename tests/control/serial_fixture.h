// A serial model on the sim GPIO with its port a pseudo-terminal linked
// at <root>/dev/ttyUSB0.
#pragma once

#include <cstdlib>

#include "control/models/arm0502.h"
#include "control/models/car0105.h"
#include "control/models/pg0403.h"
#include "control_fixture.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "support/pty.h"

// Test fixture that resets the three serial models and points the file root at a fresh temporary
// directory for each test.
class SerialDevice : public ControlDevice {
protected:
    void SetUp() override
    {
        ControlDevice::SetUp();
        unsetenv("ARM0502_SERIAL");
        // Must follow ControlDevice::SetUp and come before any plug(), so port_path() lies under
        // this test's directory.
        fileroot_set(root.path());
        car0105_reset_for_test();
        arm0502_reset_for_test();
        pg0403_reset_for_test();
    }
    void TearDown() override
    {
        car0105_reset_for_test();
        arm0502_reset_for_test();
        pg0403_reset_for_test();
        unsetenv("ARM0502_SERIAL");
        fileroot_set("");
        // Undoes SetUp in reverse order, base class last.
        ControlDevice::TearDown();
    }
    std::string port_path() const { return root.path() + "/dev/ttyUSB0"; }
    // SetUp never links the port, so each test that needs a device at the port path calls this
    // itself.
    void plug(const testsupport::PtyPair& p) const { p.link_as(port_path()); }

    // Declared before port, so port is destroyed first and root outlives it.
    testsupport::TempDir root;
    testsupport::PtyPair port;
};
