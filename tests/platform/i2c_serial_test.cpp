#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "platform/i2c.h"
#include "platform/i2c_sim.h"
#include "platform/serial.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "support/pty.h"
#include "support/support.h"

class I2cSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        i2c::select_backend(i2c::Backend::Sim);
        i2c_sim::reset();
    }
};

TEST_F(I2cSim, ConverterAnswersTheConfiguredChannel)
{
    i2c_sim::set_channel_volts(0, 4.2);
    i2c_sim::set_channel_raw(2, 0x7FFF);
    int fd = i2c::open_bus("/dev/i2c-2");
    ASSERT_GT(fd, 0);
    ASSERT_EQ(i2c::select_address(fd, 0x48), 0);

    struct Case {
        uint8_t config_hi;
        int16_t expect;
    } cases[] = {{0xC1, static_cast<int16_t>(std::lround(4.2 * 32768 / 6.144))}, {0xE1, 0x7FFF}, {0xD1, 0}};
    for (const Case& c : cases) {
        const uint8_t cfg[3] = {0x01, c.config_hi, 0x83};
        ASSERT_EQ(i2c::write(fd, cfg, 3), 3);
        const uint8_t reg0 = 0x00;
        ASSERT_EQ(i2c::write(fd, &reg0, 1), 1);
        uint8_t out[2];
        ASSERT_EQ(i2c::read(fd, out, 2), 2);
        EXPECT_EQ(static_cast<int16_t>(out[0] << 8 | out[1]), c.expect) << int(c.config_hi);
    }
    auto w = i2c_sim::writes();
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[0].addr, 0x48);
    EXPECT_EQ(w[0].bytes, (std::vector<uint8_t>{0x01, 0xC1, 0x83}));
}

TEST_F(I2cSim, FailuresAndOtherAddresses)
{
    int fd = i2c::open_bus("/dev/i2c-2");
    const uint8_t b[2] = {0x01, 0x02};
    uint8_t out[2];
    ASSERT_EQ(i2c::select_address(fd, 0x50), 0);
    EXPECT_EQ(i2c::write(fd, b, 2), -1);  // nobody at 0x50
    ASSERT_EQ(i2c::select_address(fd, 0x48), 0);
    i2c_sim::set_fail_writes(true);
    EXPECT_EQ(i2c::write(fd, b, 2), -1);
    i2c_sim::set_fail_writes(false);
    i2c_sim::set_fail_reads(true);
    EXPECT_EQ(i2c::read(fd, out, 2), -1);
    i2c_sim::set_present(false);
    EXPECT_EQ(i2c::open_bus("/dev/i2c-2"), -1);
}

TEST(I2cNone, NoBusAnswers)
{
    i2c::select_backend(i2c::Backend::None);
    EXPECT_EQ(i2c::backend(), i2c::Backend::None);
    const uint8_t b[1] = {0x00};
    uint8_t out[2];
    EXPECT_EQ(i2c::open_bus("/dev/i2c-2"), -1);
    EXPECT_EQ(i2c::select_address(4242, 0x48), -1);
    EXPECT_EQ(i2c::write(4242, b, 1), -1);
    EXPECT_EQ(i2c::read(4242, out, 2), -1);
    i2c::select_backend(i2c::Backend::Sim);
}

TEST(I2cLinux, MissingDeviceFailsToOpen)
{
    i2c::select_backend(i2c::Backend::Linux);
    EXPECT_EQ(i2c::open_bus("/nonexistent/i2c-2"), -1);
    i2c::select_backend(i2c::Backend::Sim);
}

TEST(Serial, RawModePassesEveryByteUnchanged)
{
    int master, slave;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    int fd = serial_open(name, 115200);
    ASSERT_GE(fd, 0);
    // CR, LF, XON/XOFF, NUL and 0xFF would all be altered by a cooked line
    const unsigned char frame[] = {0x01, 0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF, 0x7F, 0x03};
    ASSERT_EQ(write_all(fd, frame, sizeof frame), sizeof frame);
    // the other end in raw mode too, so it does not translate on its side
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    unsigned char got[sizeof frame];
    size_t have = 0;
    while (have < sizeof frame) {
        ssize_t n = serial_read(master, got + have, sizeof frame - have, 2000);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::vector<unsigned char>(got, got + have), std::vector<unsigned char>(frame, frame + sizeof frame));

    const unsigned char back[] = {0x0D, 0x0A, 0x00};
    ASSERT_EQ(write(master, back, sizeof back), 3);
    unsigned char in[3];
    have = 0;
    while (have < 3) {
        ssize_t n = serial_read(fd, in + have, 3 - have, 2000);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(in[0], 0x0D);
    EXPECT_EQ(in[1], 0x0A);
    EXPECT_EQ(serial_read(fd, in, 1, 0), 0);
    serial_close(fd);
    close(master);
    close(slave);
}

TEST(Serial, RefusesOddBaudAndMissingPort)
{
    EXPECT_EQ(serial_open("/dev/null", 12345), -1);
    EXPECT_EQ(serial_open("/nonexistent/ttyUSB0", 9600), -1);
}

TEST(Serial, OpenSaysWhichStepFailed)
{
    struct Case {
        const char* path;
        int baud;
        serial_step_t step;
        int err;
    } cases[] = {
        {"/dev/null", 12345, serial_step_t::baud, EINVAL},
        {"/nonexistent/ttyUSB0", 9600, serial_step_t::open, ENOENT},
        {"/dev/null", 9600, serial_step_t::get_attributes, ENOTTY},
    };
    for (const Case& c : cases) {
        serial_step_t step = serial_step_t::none;
        errno = 0;
        EXPECT_EQ(serial_open(c.path, c.baud, &step), -1) << c.path;
        EXPECT_EQ(step, c.step) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
}

TEST(Serial, LargeWriteArrivesWholeAndInOrder)
{
    int master, slave;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    serial_step_t step = serial_step_t::baud;
    int fd = serial_open(name, 9600, &step);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(step, serial_step_t::none);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // writes wait instead of failing
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    // far beyond what the terminal buffers, so the writer has to wait for the reader
    std::vector<unsigned char> sent(256 * 1024);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<unsigned char>(i * 7 + i / 251);
    size_t written = 0;
    std::thread writer([&] { written = write_all(fd, sent.data(), sent.size()); });
    std::vector<unsigned char> got;
    unsigned char buf[4096];
    while (got.size() < sent.size()) {
        ssize_t n = serial_read(master, buf, sizeof buf, 5000);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    close(slave);
    close(master);  // a writer still waiting fails instead of hanging the test
    writer.join();
    EXPECT_EQ(written, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    serial_close(fd);
}

// A board that goes takes its path with it: the kernel gives its pty's
// number to the next pty opened, and a reopen through a stale link would
// reach whatever device another test plays there.
TEST(Serial, PathOfABoardThatWentLeadsNowhere)
{
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/dev/ttyUSB0";
    {
        testsupport::PtyPair first;
        first.link_as(path);
        int fd = serial_open(path, 9600);
        ASSERT_GE(fd, 0);
        serial_close(fd);
    }
    testsupport::PtyPair next;  // may well get the same number
    errno = 0;
    EXPECT_EQ(serial_open(path, 9600), -1);
    EXPECT_EQ(errno, ENOENT);

    // a board that took the path over keeps it when the old one goes
    auto old_board = std::make_unique<testsupport::PtyPair>();
    old_board->link_as(path);
    next.link_as(path);
    old_board.reset();
    int fd = serial_open(path, 9600);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        serial_close(fd);
}

// The writes of a link that may stall: on a link that takes nothing a
// write takes nothing and returns, and the wait for room ends by its time
// or on the wake descriptor; what the driver holds for a far side that
// stopped reading is dropped by the discard, and never arrives.
TEST(Serial, WritesForALinkThatStalls)
{
    testsupport::PtyPair port;
    unique_fd fd(serial_open(port.name(), 9600, nullptr, true));
    ASSERT_TRUE(fd);
    const unsigned char frame[3] = {0x00, 0xF1, 0xFF};
    port.stall();
    EXPECT_EQ(serial_write_now(fd.get(), frame, sizeof frame), 0);
    EXPECT_EQ(serial_wait_writable(fd.get(), -1, 20), 0);
    unique_fd wake(eventfd(1, EFD_CLOEXEC));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(serial_wait_writable(fd.get(), wake.get(), 60000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    port.resume();
    EXPECT_EQ(serial_wait_writable(fd.get(), -1, 5000), 1);
    ASSERT_EQ(serial_write_now(fd.get(), frame, sizeof frame), 3);
    EXPECT_EQ(testsupport::hex(port.read(3)), "00 F1 FF");

    port.fill_input();
    ASSERT_EQ(serial_write_now(fd.get(), frame, sizeof frame), 3);
    serial_discard_output(fd.get());
    const std::string got = port.drain(200);
    EXPECT_EQ(got.find(std::string(reinterpret_cast<const char*>(frame), 3)), std::string::npos)
        << got.size() << " bytes";
    EXPECT_EQ(got.find_first_not_of(static_cast<char>(0xAA)), std::string::npos);
}
