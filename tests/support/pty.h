// A pseudo-terminal pair standing in for a serial device: the program
// under test opens the slave side (by name, or through a link such as
// <root>/dev/ttyUSB0), the test plays the device on the master side.
//
//   testsupport::PtyPair port;
//   port.link_as(root.path() + "/dev/ttyUSB0");
//   ... the code under test writes a frame ...
//   EXPECT_EQ(port.read(3), testsupport::bytes({0x00, 0xF1, 0xFF}));
//   port.deliver(reply);  // returns once the bytes wait in the slave's input
//   port.unplug();      // the device side goes away: the slave sees a hang-up
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

std::string bytes(std::initializer_list<int> list);
// "00 F1 FF" for logs and failure messages.
std::string hex(const std::string& data);

class PtyPair {
public:
    PtyPair();  // both sides raw
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& name() const { return name_; }
    int master() const { return master_; }
    // A symbolic link at path to the slave (parent folders created; an
    // existing entry is replaced). The pair removes it again when it goes,
    // as a board's device node goes when it is unplugged: the kernel hands
    // the pty's number to the next pty opened, and a program reopening the
    // path would reach another test's device.
    void link_as(const std::string& path) const;
    // What the program wrote: reads until n bytes arrived or timeout_ms passed.
    std::string read(size_t n, int timeout_ms = 5000) const;
    // Everything that arrives until nothing more comes for quiet_ms.
    std::string drain(int quiet_ms = 100) const;
    // Writes to the program's side; true once all of it is written.
    bool send(const std::string& data) const;
    // send, then wait until all of it waits in the slave's input queue, so
    // that the next read that does not wait sees it. Only while nothing
    // reads the slave meanwhile (a test that steps the reads itself).
    bool deliver(const std::string& data, int timeout_ms = 5000) const;
    // Closes the master: the program's reads and writes fail from now on.
    void unplug();
    // The link stops taking bytes (a USB-serial adapter that stalls): the
    // program's writes wait in its driver, taking nothing, until resume().
    void stall() const;
    void resume() const;
    // The device stops reading with its own input full: what the program
    // writes from now on waits in the program's driver (where a flush of
    // its output drops it). Filler bytes AA fill the input; they come first
    // when the device reads again.
    void fill_input() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    mutable std::vector<std::string> links_;
};

}  // namespace testsupport
