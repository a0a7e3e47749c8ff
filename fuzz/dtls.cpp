// A DTLS session from its first datagram: the input is what the client
// sends the server (the device's side), datagram by datagram, each as a
// two-byte big-endian length and its bytes. Our own client runs beside it
// and takes the server's answers, but the input stands for what it sends.
//
// Random numbers are replayed (the same stream for every input) and the
// certificate is fixed, so a recorded session replays exactly: its
// handshake completes and its records decrypt, and a mutation reaches the
// handshake and the record layer of an open session, not only the checks
// in front of them. Whatever the input holds, once the server is open it
// stays open (a close from the peer aside), and a real record still passes.
//
// The seeds (fuzz/corpus/dtls/) are such recordings, made by this program:
//   VC_DTLS_WRITE_SEEDS=fuzz/corpus/dtls build-fuzz/fuzz/fuzz_dtls
// Make them again after a change to the handshake (a seed that no longer
// completes still fuzzes, but only the first flight).
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the replayed stream
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "rtc/transport/demux.h"
#include "rtc/transport/dtls.h"

using namespace rtc::transport;

namespace {

// The replayed random stream (splitmix64).
uint64_t s_rand_state;
void rand_reset() { s_rand_state = 0x5eed5eed5eed5eedull; }
int rand_bytes(unsigned char* out, int n)
{
    for (int i = 0; i < n; i++) {
        if (i % 8 == 0) {
            s_rand_state += 0x9e3779b97f4a7c15ull;
        }
        uint64_t z = s_rand_state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        out[i] = static_cast<unsigned char>(z >> (8 * (i % 8)));
    }
    return 1;
}
int rand_status() { return 1; }
RAND_METHOD s_rand = {nullptr, rand_bytes, nullptr, nullptr, rand_bytes, rand_status};

const char* const kKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnf3NS4B1NhUmR13d\n"
    "kfH5pdojgYEdy1VuSEmuNe6impOhRANCAAQnoutLJFZ/9KXnhlrXNe5/1kKJfy5g\n"
    "EBR0QOE3oT/D4KlZkV02y+9qP5I5PihtqVGXU2BsjZSKhz3Rvl/Bms0E\n"
    "-----END PRIVATE KEY-----\n";
const char* const kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBezCCASGgAwIBAgIULI0RHZ7pI1Awmxcb3GKPV2+p2b4wCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHdmVoaWNsZTAgFw0yNjEyMTYxOTU5NDZaGA8yMTI2MTEyMjE5\n"
    "NTk0NlowEjEQMA4GA1UEAwwHdmVoaWNsZTBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABCei60skVn/0peeGWtc17n/WQol/LmAQFHRA4TehP8PgqVmRXTbL72o/kjk+\n"
    "KG2pUZdTYGyNlIqHPdG+X8GazQSjUzBRMB0GA1UdDgQWBBSQiZpn45cbcGM5QUhr\n"
    "YN0KakjBEjAfBgNVHSMEGDAWgBSQiZpn45cbcGM5QUhrYN0KakjBEjAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDdGBAmDdDklrfspoUZFHiYhHAX\n"
    "x886RtHLFGE6tBhDYgIgYDJih7lnkRI8DSKcpXGk1VbJjJLEQXUhBXbmihlFgxg=\n"
    "-----END CERTIFICATE-----\n";

using Datagram = std::vector<uint8_t>;

bool run_input(const uint8_t* data, size_t size);

// One session: the server and our client, the input replacing what the
// client sends. With record set, the client's own datagrams go instead and
// are kept in *record.
struct Replay {
    std::deque<Datagram> to_client, from_client;
    DtlsTransport client{[this](const uint8_t* d, size_t n) { from_client.emplace_back(d, d + n); }};
    DtlsTransport server{[this](const uint8_t* d, size_t n) { to_client.emplace_back(d, d + n); }};
    std::vector<Datagram>* record = nullptr;
    bool server_was_open = false;

    // The server's answers to the client, the client's to nobody.
    void answer()
    {
        for (int round = 0; round < 16 && !to_client.empty(); round++) {
            while (!to_client.empty()) {
                Datagram d = std::move(to_client.front());
                to_client.pop_front();
                client.on_datagram(d.data(), d.size(), nullptr);
            }
        }
        to_client.clear();
    }
    void check_server(DtlsTransport::Status st)
    {
        if (server_was_open && st != DtlsTransport::Status::Open && st != DtlsTransport::Status::Closed)
            abort();  // one bad datagram ended an open session
        if (st == DtlsTransport::Status::Open)
            server_was_open = true;
    }
    void to_server(const uint8_t* d, size_t n)
    {
        if (classify_packet(d, n) != Packet::Dtls)
            return;  // the demultiplexer hands it elsewhere
        std::vector<std::vector<uint8_t>> app;
        check_server(server.on_datagram(d, n, &app));
        answer();
    }
    // Recording: what the client sent goes to the server as it is.
    void pass_through()
    {
        while (!from_client.empty()) {
            Datagram d = std::move(from_client.front());
            from_client.pop_front();
            record->push_back(d);
            to_server(d.data(), d.size());
        }
    }
    void start()
    {
        const std::string& fp = dtls_local_fingerprint();
        server.start(DtlsRole::Server, "sha-256", fp);
        client.start(DtlsRole::Client, "sha-256", fp);
    }
};

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    RAND_set_rand_method(&s_rand);
    rand_reset();
    dtls_use_certificate_for_test(kKey, kCert);
    if (dtls_local_fingerprint().empty())
        abort();
}

// Records one session: the handshake, then `then` run on the open pair.
template <typename F>
std::vector<Datagram> recorded(F then)
{
    rand_reset();
    std::vector<Datagram> out;
    Replay s;
    s.record = &out;
    s.start();
    for (int i = 0; i < 16 && !s.from_client.empty(); i++)
        s.pass_through();
    if (s.client.status() != DtlsTransport::Status::Open || s.server.status() != DtlsTransport::Status::Open) {
        fprintf(stderr, "recording: the handshake did not complete\n");
        exit(1);
    }
    then(s, out);
    s.pass_through();
    return out;
}

void write_seed(const std::string& dir, const char* name, const std::vector<Datagram>& ds)
{
    std::string bytes;
    for (const Datagram& d : ds) {
        bytes.push_back(static_cast<char>(d.size() >> 8));
        bytes.push_back(static_cast<char>(d.size() & 0xff));
        bytes.append(d.begin(), d.end());
    }
    if (!run_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
        fprintf(stderr, "%s: the recording does not replay to an open session\n", name);
        exit(1);
    }
    const std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

// A forged record of the open session's epoch: right header, wrong keys.
Datagram forged(uint8_t type, uint16_t len)
{
    Datagram d = {type, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0, 0x10, static_cast<uint8_t>(len >> 8),
                  static_cast<uint8_t>(len)};
    for (uint16_t i = 0; i < len; i++)
        d.push_back(static_cast<uint8_t>(0xa5 ^ i));
    return d;
}

void write_seeds(const std::string& dir)
{
    const uint8_t small[] = {1, 2, 3, 4};
    std::vector<uint8_t> large(1100);
    for (size_t i = 0; i < large.size(); i++)
        large[i] = static_cast<uint8_t>(i);
    auto none = [](Replay&, std::vector<Datagram>&) {};
    write_seed(dir, "handshake", recorded(none));
    write_seed(dir, "records", recorded([&](Replay& s, std::vector<Datagram>&) {
                   s.client.write(small, sizeof small);
                   s.client.write(large.data(), large.size());
                   s.pass_through();
                   s.client.write(small, 1);
               }));
    write_seed(dir, "close", recorded([&](Replay& s, std::vector<Datagram>&) {
                   s.client.write(small, sizeof small);
                   s.pass_through();
                   s.client.close();
               }));
    // Forged records after the handshake: an alert, application data of
    // the cipher's size and shorter than its nonce and tag, two in one
    // datagram, a change of cipher and a handshake in epoch 0.
    write_seed(dir, "forged", recorded([&](Replay& s, std::vector<Datagram>& out) {
                   s.pass_through();
                   out.push_back(forged(0x15, 26));
                   out.push_back(forged(0x17, 40));
                   out.push_back(forged(0x17, 7));
                   Datagram two = forged(0x17, 5);
                   Datagram second = forged(0x17, 30);
                   two.insert(two.end(), second.begin(), second.end());
                   out.push_back(two);
                   out.push_back({0x14, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 1, 1});
                   out.push_back({0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 5, 0, 12, 1, 0, 0, 0, 0, 5, 0, 0, 0,
                                  0, 0, 0});
               }));
}


// One input; true when the server's session was open at some point.
bool run_input(const uint8_t* data, size_t size)
{
    rand_reset();
    Replay s;
    s.start();
    s.from_client.clear();  // the input stands for the client
    size_t at = 0;
    for (int n = 0; n < 64 && at + 2 <= size; n++) {
        const size_t len = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const size_t take = len < size - at ? len : size - at;
        s.to_server(data + at, take);
        s.from_client.clear();
        at += take;
    }
    // Open as it was: a real record still passes (from the server, whose
    // records our client has seen every one of).
    if (s.server_was_open && s.server.status() == DtlsTransport::Status::Open &&
        s.client.status() == DtlsTransport::Status::Open) {
        const uint8_t msg[] = {1, 2, 3, 4};
        if (s.server.write(msg, sizeof msg) != 0 || s.to_client.size() != 1)
            abort();
        std::vector<std::vector<uint8_t>> app;
        Datagram d = std::move(s.to_client.front());
        s.client.on_datagram(d.data(), d.size(), &app);
        if (app.size() != 1 || app[0] != Datagram(msg, msg + sizeof msg))
            abort();
    }
    return s.server_was_open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup();
    run_input(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setup();
    if (const char* dir = getenv("VC_DTLS_WRITE_SEEDS")) {
        write_seeds(dir);
        exit(0);
    }
    return 0;
}
