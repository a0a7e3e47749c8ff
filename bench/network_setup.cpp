// Network set-up under load, in-process on loopback:
//  - log fetch: a 200 MB log file over the TCP transfer (throughput) and
//    the process's resident memory while it is sent (it must stay flat:
//    the file is streamed, never held);
//  - the setup agent: a burst of 1000 "discover" datagrams, the latency of
//    each answer and how many got none.
// Needs the test fixtures (configure with the tests on).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/settings.h"
#include "network/agent_link.h"
#include "network/device_diag.h"
#include "network/setup_agent.h"
#include "platform/fileroot.h"
#include "platform/unique_fd.h"
#include "support/support.h"

using clock_type = std::chrono::steady_clock;

namespace {

// Resident set size in KiB from the VmRSS line. std::stol skips the leading blanks and stops at "
// kB", so "VmRSS:   12345 kB" gives 12345. It returns -1 if the line is absent.
long rss_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A loopback address in network byte order. Port 0 lets bind pick a free port.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Nearest rank with rounding: index p*(n-1)+0.5, truncated. For 1000 samples, p=0.99 gives 989.51,
// so index 989; p=1.0 gives the maximum. An empty vector gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void BM_LogFetch200MB(benchmark::State& state)
{
    testsupport::TempDir root;
    settings_mutable().root = root.path();
    fileroot_set(root.path());
    root.sub("home/orangepi/car/master/log");
    // 200 << 20 = 209,715,200 bytes, written as 200 chunks of 1 MiB.
    const size_t size = 200u << 20;
    {
        // real bytes, not a sparse file: the page cache holds them after the first read
        std::string p = root.path() + "/home/orangepi/car/master/log/log_2026-12-16.log";
        unique_fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        std::string chunk(1 << 20, 'L');
        for (size_t i = 0; i < size; i += chunk.size())
            if (write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                state.SkipWithError("cannot write the log file");
    }
    const int port = testsupport::free_tcp_port();
    settings_mutable().log_port = port;
    // The unbound udp socket is what the handler is given to reply on. phone is bound to an
    // ephemeral loopback port, and getsockname fills that port into me so the reply reaches phone.
    unique_fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    unique_fd phone(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in me = loopback(0);
    bind(phone.get(), reinterpret_cast<sockaddr*>(&me), sizeof me);
    socklen_t len = sizeof me;
    getsockname(phone.get(), reinterpret_cast<sockaddr*>(&me), &len);
    cJSON* req = cJSON_Parse("{\"password\":\"plov418\"}");
    std::vector<char> buf(1 << 20);
    long rss_growth_max = 0;
    for (auto _ : state) {
        // The reply datagram is read, with recv blocking until it arrives. connect is then retried
        // every millisecond until something accepts on log_port.
        device_diag_handle_log_fetch(udp.get(), &me, req);
        char reply[2048];
        recv(phone.get(), reply, sizeof reply, 0);
        unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to = loopback(port);
        while (connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Memory is sampled every 5 ms from the moment of connection until the transfer ends.
        // Growth is the peak minus this baseline, and the largest across iterations is reported.
        // Example: 10,000 before and a 10,800 peak give 800 KiB.
        const long rss_before = rss_kib();
        std::atomic<bool> done{false};
        std::atomic<long> rss_peak{rss_before};
        std::thread sampler([&] {
            while (!done.load()) {
                long r = rss_kib();
                if (r > rss_peak.load())
                    rss_peak.store(r);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // The request is the file name followed by a newline.
        const std::string name = "log_2026-12-16.log\n";
        send(c.get(), name.data(), name.size(), MSG_NOSIGNAL);
        size_t got = 0;
        // A full transfer is counted as 8 bytes more than the file: 209,715,208 bytes.
        const size_t want = size + 8;
        while (got < want) {
            ssize_t r = recv(c.get(), buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        done = true;
        sampler.join();
        c.reset();
        if (got != want)
            state.SkipWithError("short transfer");
        rss_growth_max = std::max(rss_growth_max, rss_peak.load() - rss_before);
        // Waits until no transfer is running, so the next iteration does not overlap the one just
        // closed.
        while (device_diag_transfers_running() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    cJSON_Delete(req);
    // Throughput counts the file bytes only, not the 8 extra.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["rss_growth_kib"] = static_cast<double>(rss_growth_max);
    fileroot_set("");
}
BENCHMARK(BM_LogFetch200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_AgentBurst1000(benchmark::State& state)
{
    testsupport::TempDir root;
    settings_mutable().root = root.path();
    fileroot_set(root.path());
    root.file("home/orangepi/car/master/Deviceld.txt", "AB030100000042\n");
    const int port = testsupport::free_udp_port();
    settings_mutable().agent_port = port;
    if (wifi_config_agent_start() != 0) {
        state.SkipWithError("agent did not start");
        return;
    }
    unique_fd phone(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Asks for a 4 MiB receive buffer, so that a thousand answers can queue while the reader
    // catches up.
    int big = 4 << 20;
    setsockopt(phone.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in me = loopback(0);
    bind(phone.get(), reinterpret_cast<sockaddr*>(&me), sizeof me);
    sockaddr_in to = loopback(port);
    constexpr int kBurst = 1000;
    std::vector<double> latencies;
    int lost_total = 0;
    for (auto _ : state) {
        std::vector<clock_type::time_point> sent(kBurst);
        std::atomic<int> received{0};
        std::vector<double> lat;
        std::thread reader([&] {
            char buf[2048];
            // The reader stops at 1000 answers or after 3 seconds. The 100 ms poll lets it check
            // the deadline while nothing arrives.
            auto end = clock_type::now() + std::chrono::seconds(3);
            while (received.load() < kBurst && clock_type::now() < end) {
                pollfd p{phone.get(), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                ssize_t n = recv(phone.get(), buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                // answers come back in request order: the i-th answer is request i's
                int i = received.load();
                lat.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - sent[i]).count());
                received++;
            }
        });
        for (int i = 0; i < kBurst; i++) {
            std::string req = "{\"cmd\":\"discover\",\"seq\":" + std::to_string(i) + "}";
            // Each request carries its index as seq and is stamped just before it is sent.
            sent[i] = clock_type::now();
            sendto(phone.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        reader.join();
        // Any answer that has not arrived within the window counts as lost. Example: 20 lost over
        // 5 iterations gives 4 per burst.
        lost_total += kBurst - received.load();
        latencies.insert(latencies.end(), lat.begin(), lat.end());
    }
    wifi_config_agent_stop();
    state.counters["lost_per_burst"] = static_cast<double>(lost_total) / static_cast<double>(state.iterations());
    // Latencies from every burst are pooled, in microseconds.
    state.counters["p50_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["max_us"] = percentile(latencies, 1.0);
    fileroot_set("");
}
BENCHMARK(BM_AgentBurst1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One request at a time: the round trip of a single "discover".
void BM_AgentDiscoverRoundTrip(benchmark::State& state)
{
    testsupport::TempDir root;
    settings_mutable().root = root.path();
    fileroot_set(root.path());
    const int port = testsupport::free_udp_port();
    settings_mutable().agent_port = port;
    if (wifi_config_agent_start() != 0) {
        state.SkipWithError("agent did not start");
        return;
    }
    unique_fd phone(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A 2-second receive timeout turns a missing answer into a failed recv instead of a hang. The
    // socket is not bound; sendto gives it an ephemeral port.
    timeval tv{2, 0};
    setsockopt(phone.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to = loopback(port);
    const std::string req = "{\"cmd\":\"discover\"}";
    char buf[2048];
    for (auto _ : state) {
        sendto(phone.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (recv(phone.get(), buf, sizeof buf, 0) <= 0)
            state.SkipWithError("no answer");
    }
    wifi_config_agent_stop();
    fileroot_set("");
}
// The framework chooses the iteration count; each iteration is one request and its answer.
BENCHMARK(BM_AgentDiscoverRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
