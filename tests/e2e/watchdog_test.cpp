// The control watchdog's thread through the real program: it asks for a
// low real-time priority and, where the system refuses, says so once. The
// threads it starts itself (0204's turret task at its first tick) keep the
// normal policy.
#include <sched.h>

#include <map>

#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

struct priority_case_t {
    const char* name;
    const char* number;
};

void PrintTo(const priority_case_t& c, std::ostream* os) { *os << c.name; }

class WatchdogPriority : public Controller, public ::testing::WithParamInterface<priority_case_t> {
protected:
    // The policy of every thread of the controller, by thread id.
    std::map<int, int> policies() const
    {
        std::map<int, int> out;
        std::error_code ec;
        const std::string dir = "/proc/" + std::to_string(controller.pid()) + "/task";
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const int tid = std::atoi(e.path().filename().c_str());
            const int policy = sched_getscheduler(tid);
            if (policy >= 0)
                out[tid] = policy & ~SCHED_RESET_ON_FORK;
        }
        return out;
    }
};

TEST_P(WatchdogPriority, OnlyTheWatchdogRunsRealTime)
{
    const priority_case_t& c = GetParam();
    write_file(install + "/Deviceld.txt", std::string(c.number) + "\n");
    MosquittoBroker broker;
    HttpsServer config;
    ASSERT_NO_FATAL_FAILURE(start_tank(broker, config));
    // the watchdog ticks (0204: its first tick started the turret task)
    if (std::string(c.number).substr(2, 4) == "0204") {
        ASSERT_TRUE(log_has("limit task started.")) << log_text();
    }
    sched_param probe{};
    probe.sched_priority = 1;
    const bool allowed = sched_setscheduler(0, SCHED_FIFO, &probe) == 0;
    if (allowed) {
        probe.sched_priority = 0;
        sched_setscheduler(0, SCHED_OTHER, &probe);
    }
    int fifo = 0;
    ASSERT_TRUE(eventually(
        [&] {
            fifo = 0;
            for (const auto& [tid, policy] : policies())
                fifo += policy == SCHED_FIFO;
            return fifo == (allowed ? 1 : 0);
        },
        10000))
        << fifo << " threads at SCHED_FIFO";
    const size_t refused = [&] {
        const std::string t = log_text();
        size_t n = 0;
        for (size_t at = t.find("watchdog: no real-time priority"); at != std::string::npos;
             at = t.find("watchdog: no real-time priority", at + 1))
            n++;
        return n;
    }();
    EXPECT_EQ(refused, allowed ? 0u : 1u);
}

const priority_case_t kPriorityCases[] = {
    {"Tank0202", "AB020200000001"},
    {"Tank0204", "AB020400000001"},
};

INSTANTIATE_TEST_SUITE_P(Types, WatchdogPriority, ::testing::ValuesIn(kPriorityCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
