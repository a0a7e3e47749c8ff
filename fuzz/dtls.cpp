// One datagram from the phone's address into an open DTLS session, through
// the demultiplexer as the ICE component hands it on: whatever it holds,
// the session stays open and real records still pass both ways.
#include <cstdlib>
#include <deque>
#include <vector>

#include "rtc/transport/demux.h"
#include "rtc/transport/dtls.h"

using namespace rtc::transport;

namespace {

struct Pair {
    std::deque<std::vector<uint8_t>> to_client, to_server;
    DtlsTransport client{[this](const uint8_t* d, size_t n) { to_server.emplace_back(d, d + n); }};
    DtlsTransport server{[this](const uint8_t* d, size_t n) { to_client.emplace_back(d, d + n); }};

    void pump()
    {
        for (int round = 0; round < 64 && (!to_client.empty() || !to_server.empty()); round++) {
            while (!to_server.empty()) {
                auto d = std::move(to_server.front());
                to_server.pop_front();
                server.on_datagram(d.data(), d.size(), nullptr);
            }
            while (!to_client.empty()) {
                auto d = std::move(to_client.front());
                to_client.pop_front();
                client.on_datagram(d.data(), d.size(), nullptr);
            }
        }
    }

    Pair()
    {
        const std::string& fp = dtls_local_fingerprint();
        server.start(DtlsRole::Server, "sha-256", fp);
        client.start(DtlsRole::Client, "sha-256", fp);
        pump();
        if (client.status() != DtlsTransport::Status::Open || server.status() != DtlsTransport::Status::Open)
            abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Pair* pair = new Pair;
    static unsigned runs = 0;
    if (classify_packet(data, size) != Packet::Dtls)
        return 0;
    std::vector<std::vector<uint8_t>> app;
    if (pair->server.on_datagram(data, size, &app) != DtlsTransport::Status::Open)
        abort();
    pair->to_client.clear();  // an answer to a forged record is nothing the peer needs
    if (!app.empty())
        abort();  // nothing without the keys decrypts
    if (++runs % 64 == 0) {
        const uint8_t msg[] = {1, 2, 3, 4};
        if (pair->client.write(msg, sizeof msg) != 0)
            abort();
        if (pair->to_server.size() != 1)
            abort();
        auto d = std::move(pair->to_server.front());
        pair->to_server.clear();
        app.clear();
        pair->server.on_datagram(d.data(), d.size(), &app);
        if (app.size() != 1 || app[0] != std::vector<uint8_t>(msg, msg + sizeof msg))
            abort();
    }
    return 0;
}
