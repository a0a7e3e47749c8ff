// Send-path CPU of the WebRTC transports, per Mbit of plain RTP
// (us_per_Mbit: CPU microseconds per megabit):
//   BM_SrtpProtect          SRTP protect alone, both profiles
//   BM_SrtpContextInit      keying one session's SRTP (time, not per Mbit)
//   BM_SessionSendRtp       Session::send_rtp (protect + ICE send) to a
//                           second session on loopback, flat out; the
//                           sending thread's CPU
//   BM_SessionSendH264      a pre-encoded 720p x264 clip through our H.264
//                           packetizer and Session::send_rtp, flat out; the
//                           sending thread's CPU
//   BM_WebrtcbinSendPath    GStreamer's webrtcbin in a child process sending
//                           that clip in real time to one of our sessions:
//                           the child's whole CPU (h264parse, rtph264pay,
//                           SRTP, nicesink, its loops, an idle Python)
//   BM_OurSendPath          the clip at its own 30 fps through what a video
//                           track runs: our H.264 packetizer, our pacer on
//                           the library's worker pool, SRTP protect and ICE
//                           send, to the same kind of receiving session:
//                           every thread of ours but the receiver's.
//                           vs_webrtcbin is its us_per_Mbit over
//                           BM_WebrtcbinSendPath's from the same run.
// Both real-time cases cut at 1200 bytes of RTP (rtph264pay mtu=1200, our
// fragments of 1188) so they send the same packets.

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/command.h"
#include "rtc/pacinghandler.h"
#include "rtc/rtppacketizer.h"
#include "rtc/threadpool.h"
#include "rtc/transport.h"
#include "rtc/transport/ice_session.h"
#include "rtc/transport/srtp_context.h"

extern char** environ;

using namespace rtc::transport;

namespace {

// ---- small helpers ----

class Counter : public Listener {
public:
    void on_local_candidate(const std::string& c) override
    {
        std::function<void(const std::string&)> f;
        {
            std::lock_guard<std::mutex> l(mu);
            candidates.push_back(c);
            f = sink;
        }
        if (f)
            f(c);
    }
    void on_gathering_done() override {}
    void on_state(State s) override
    {
        std::lock_guard<std::mutex> l(mu);
        state = s;
        cv.notify_all();
    }
    void on_rtcp(const uint8_t*, size_t) override {}
    void on_rtp(const uint8_t*, size_t len) override { rtp_bytes += len; }

    bool wait_connected(int ms)
    {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return state == State::Connected; });
    }
    void set_sink(std::function<void(const std::string&)> f)
    {
        std::vector<std::string> earlier;
        {
            std::lock_guard<std::mutex> l(mu);
            sink = f;
            earlier = candidates;
        }
        for (const auto& c : earlier)
            f(c);
    }

    std::mutex mu;
    std::condition_variable cv;
    State state = State::New;
    std::vector<std::string> candidates;
    std::function<void(const std::string&)> sink;
    std::atomic<uint64_t> rtp_bytes{0};
};

double thread_cpu_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Time a thread of ours has run, from the scheduler: microseconds.
double task_cpu_us(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    f >> ns;
    return ns / 1e3;
}

// The session thread that exists now and did not before.
pid_t new_session_thread(const std::vector<pid_t>& before)
{
    for (int tries = 0; tries < 200; tries++) {
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
            std::ifstream c(e.path() / "comm");
            std::string comm;
            std::getline(c, comm);
            if (comm == "rtc-ice" && std::find(before.begin(), before.end(), tid) == before.end())
                return tid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

std::vector<pid_t> session_threads()
{
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream c(e.path() / "comm");
        std::string comm;
        std::getline(c, comm);
        if (comm == "rtc-ice")
            out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return out;
}

RemoteParams remote_of(const Session& s, DtlsRole role)
{
    LocalParams l = s.local_params();
    RemoteParams r;
    r.ice_ufrag = l.ice_ufrag;
    r.ice_pwd = l.ice_pwd;
    r.fingerprint_algorithm = l.fingerprint_algorithm;
    r.fingerprint = l.fingerprint;
    r.role = role;
    return r;
}

// Two sessions on loopback, a sending to b.
struct Pair {
    Counter ca, cb;
    std::unique_ptr<Session> a, b;
    bool ok = false;

    pid_t a_thread = -1;  // the sender's session thread
    pid_t b_thread = -1;  // the receiver's

    Pair()
    {
        Config c;
        c.local_addresses = {"127.0.0.1"};
        std::vector<pid_t> before = session_threads();
        a = make_ice_session(c, &ca);
        a_thread = new_session_thread(before);
        before = session_threads();
        b = make_ice_session(c, &cb);
        b_thread = new_session_thread(before);
        ca.set_sink([this](const std::string& x) { b->add_remote_candidate(x); });
        cb.set_sink([this](const std::string& x) { a->add_remote_candidate(x); });
        a->start();
        b->start();
        a->set_remote(remote_of(*b, DtlsRole::Client));
        b->set_remote(remote_of(*a, DtlsRole::Server));
        ok = ca.wait_connected(20000) && cb.wait_connected(20000);
    }
    ~Pair()
    {
        a->close();
        b->close();
        a.reset();
        b.reset();
        wait_for_sessions_ended(10000);
    }
};

void put_rtp_header(uint8_t* p, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker)
{
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; i++) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
}

void report(benchmark::State& st, uint64_t plain_bytes, double cpu_us)
{
    const double mbit = static_cast<double>(plain_bytes) * 8 / 1e6;
    st.counters["us_per_Mbit"] = mbit > 0 ? cpu_us / mbit : 0;
    st.counters["Mbit"] = mbit;
    st.SetBytesProcessed(static_cast<int64_t>(plain_bytes));
}

// A 720p constrained-baseline clip in a temporary folder, made once and
// removed when the program ends.
struct ClipFile {
    std::string dir, path;
    ClipFile()
    {
        char tmpl[] = "/tmp/vc-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        std::string p = dir + "/clip.h264";
        command_options_t o;
        o.capture_output = true;
        o.merge_stderr = true;
        o.timeout_ms = 120000;
        std::vector<std::string> argv = {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=300", "pattern=smpte",
                                         "!", "video/x-raw,format=I420,width=1280,height=720,framerate=30/1", "!",
                                         "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=60",
                                         "bitrate=3000", "!", "video/x-h264,profile=constrained-baseline", "!",
                                         "h264parse", "config-interval=-1", "!",
                                         "video/x-h264,stream-format=byte-stream,alignment=au", "!", "filesink",
                                         "location=" + p};
        if (run_command(argv, o).status == 0)
            path = p;
    }
    ~ClipFile()
    {
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

const std::string& clip_path()
{
    static ClipFile clip;
    return clip.path;
}

std::vector<uint8_t> read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// NAL units of Annex B data, with the access unit each ends.
struct Nal {
    size_t off, len;
    bool last_of_au;
};

std::vector<Nal> split_nals(const std::vector<uint8_t>& d)
{
    std::vector<Nal> nals;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (end > starts[k] && d[end - 1] == 0)
            end--;
        nals.push_back({starts[k], end - starts[k], false});
    }
    // An access unit ends before the next delimiter (type 9).
    for (size_t k = 0; k + 1 < nals.size(); k++)
        if ((d[nals[k + 1].off] & 0x1f) == 9)
            nals[k].last_of_au = true;
    if (!nals.empty())
        nals.back().last_of_au = true;
    return nals;
}

// ---- the child: posix_spawn with pipes, JSON lines ----

class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&at, 0);
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        if (posix_spawn(&pid, a[0], &fa, &at, a.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        close(in[0]);
        close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~Child()
    {
        if (to >= 0)
            close(to);
        if (pid > 0) {
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (from >= 0)
            close(from);
    }
    void send(cJSON* o)
    {
        char* t = cJSON_PrintUnformatted(o);
        std::string line = std::string(t) + "\n";
        cJSON_free(t);
        cJSON_Delete(o);
        if (write(to, line.data(), line.size()) < 0) {
        }
    }
    // One line; empty at end of output.
    std::string line()
    {
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            char chunk[65536];
            ssize_t n = read(from, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buf.append(chunk, static_cast<size_t>(n));
        }
    }
    // utime + stime of the whole process, microseconds.
    double cpu_us() const
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t p = s.rfind(')');
        if (p == std::string::npos)
            return 0;
        std::istringstream in(s.substr(p + 2));
        std::string field;
        unsigned long long ut = 0, stt = 0;
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14)
                ut = std::stoull(field);
            if (i == 15)
                stt = std::stoull(field);
        }
        return static_cast<double>(ut + stt) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    pid_t pid = -1;
    int to = -1, from = -1;
    std::string buf;
};

std::string json_str(cJSON* o, const char* key)
{
    cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// Answer to webrtcbin's send-only H.264 offer: receive-only, our ICE and
// DTLS (we take the client role).
std::string recvonly_answer(const std::string& offer, const LocalParams& l, RemoteParams* remote)
{
    std::istringstream in(offer);
    std::string mid = "video0";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto take = [&](const char* p, std::string* out) {
            if (line.compare(0, strlen(p), p) == 0 && out->empty())
                *out = line.substr(strlen(p));
        };
        take("a=ice-ufrag:", &remote->ice_ufrag);
        take("a=ice-pwd:", &remote->ice_pwd);
        if (line.compare(0, 14, "a=fingerprint:") == 0 && remote->fingerprint.empty()) {
            std::string v = line.substr(14);
            remote->fingerprint_algorithm = v.substr(0, v.find(' '));
            remote->fingerprint = v.substr(v.find(' ') + 1);
        }
        if (line.compare(0, 6, "a=mid:") == 0)
            mid = line.substr(6);
    }
    remote->role = DtlsRole::Client;
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + mid +
           "\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:" + l.ice_ufrag +
           "\r\na=ice-pwd:" + l.ice_pwd + "\r\na=fingerprint:sha-256 " + l.fingerprint +
           "\r\na=setup:active\r\na=mid:" + mid +
           "\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
           "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
}

// ---- benchmarks ----

void BM_SrtpProtect(benchmark::State& st)
{
    const SrtpProfile p = st.range(0) ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
    SrtpContext s;
    std::vector<uint8_t> key(srtp_key_length(p) + srtp_salt_length(p), 0x42);
    if (s.init(p, key, key) != 0) {
        st.SkipWithError("libsrtp refused the keys");
        return;
    }
    std::vector<uint8_t> pkt(1200, 0x5a);
    uint8_t out[kSrtpMaxPacket + kSrtpMaxOverhead];
    uint16_t seq = 0;
    uint64_t bytes = 0;
    double c0 = thread_cpu_us();
    for (auto _ : st) {
        put_rtp_header(pkt.data(), 102, seq++, 1000, 0x1234, false);
        size_t n;
        benchmark::DoNotOptimize(s.protect_rtp(pkt.data(), pkt.size(), out, &n));
        bytes += pkt.size();
    }
    report(st, bytes, thread_cpu_us() - c0);
}
BENCHMARK(BM_SrtpProtect)->Arg(0)->Arg(1)->ArgName("gcm");

// Keying a session's SRTP (after the DTLS handshake, on its thread).
void BM_SrtpContextInit(benchmark::State& st)
{
    std::vector<uint8_t> key(30, 0x42);
    for (auto _ : st) {
        SrtpContext s;
        benchmark::DoNotOptimize(s.init(SrtpProfile::Aes128CmSha1_80, key, key));
    }
}
BENCHMARK(BM_SrtpContextInit)->Unit(benchmark::kMicrosecond);

void BM_SessionSendRtp(benchmark::State& st)
{
    Pair pair;
    if (!pair.ok) {
        st.SkipWithError("the sessions did not connect");
        return;
    }
    std::vector<uint8_t> pkt(static_cast<size_t>(st.range(0)), 0x5a);
    uint16_t seq = 0;
    uint64_t bytes = 0;
    int failures = 0;
    double c0 = thread_cpu_us();
    for (auto _ : st) {
        put_rtp_header(pkt.data(), 102, seq++, 1000, 0x1234, false);
        if (pair.a->send_rtp(pkt.data(), pkt.size()) != 0)
            failures++;
        bytes += pkt.size();
    }
    report(st, bytes, thread_cpu_us() - c0);
    st.counters["send_failures"] = failures;
}
BENCHMARK(BM_SessionSendRtp)->Arg(200)->Arg(1200);

// The clip as access units: (offset, size) of each in the file, start
// codes kept and the access unit delimiter left out, as an encoder hands
// them over.
struct Clip {
    std::vector<uint8_t> data;
    std::vector<std::pair<size_t, size_t>> units;
};

const Clip& clip()
{
    static Clip c = [] {
        Clip k;
        if (clip_path().empty())
            return k;
        k.data = read_all(clip_path());
        size_t begin = SIZE_MAX;
        for (const Nal& n : split_nals(k.data)) {
            if ((k.data[n.off] & 0x1f) != 9 && begin == SIZE_MAX)
                begin = n.off - 3;  // from this unit's start code
            if (n.last_of_au && begin != SIZE_MAX) {
                k.units.emplace_back(begin, n.off + n.len - begin);
                begin = SIZE_MAX;
            }
        }
        return k;
    }();
    return c;
}

constexpr size_t kFragment = 1188;  // 1200 bytes of RTP

std::shared_ptr<rtc::RtpPacketizationConfig> video_config()
{
    return std::make_shared<rtc::RtpPacketizationConfig>(0x1234, "bench", 102, 90000, 1, 0);
}

rtc::message_ptr frame_message(const Clip& c, size_t k, uint32_t ts)
{
    auto [off, len] = c.units[k % c.units.size()];
    auto m = rtc::make_message(c.data.data() + off, len);
    m->frameInfo = std::make_shared<rtc::FrameInfo>(ts);
    return m;
}

// As fast as it goes: one access unit an iteration through the packetizer
// straight into the session (no pacer: it runs on the clock), the sending
// thread's CPU.
void BM_SessionSendH264(benchmark::State& st)
{
    const Clip& c = clip();
    if (c.units.empty()) {
        st.SkipWithError("gst-launch-1.0 could not make the clip");
        return;
    }
    Pair pair;
    if (!pair.ok) {
        st.SkipWithError("the sessions did not connect");
        return;
    }
    auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::StartSequence,
                                                               video_config(), kFragment);
    uint64_t bytes = 0;
    int failures = 0;
    rtc::message_callback send = [&](rtc::message_ptr m) {
        if (pair.a->send_rtp(m->bytes(), m->size()) != 0)
            failures++;
        bytes += m->size();
    };
    uint32_t ts = 0;
    size_t k = 0;
    double c0 = thread_cpu_us();
    for (auto _ : st) {
        rtc::message_vector v{frame_message(c, k++, ts)};
        packetizer->outgoingChain(v, send);
        for (auto& m : v)
            send(std::move(m));
        ts += 3000;
    }
    report(st, bytes, thread_cpu_us() - c0);
    st.counters["send_failures"] = failures;
}
BENCHMARK(BM_SessionSendH264);

// CPU time of every thread of this process but `except`, microseconds.
double process_cpu_us_except(pid_t except)
{
    double total = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        pid_t tid = static_cast<pid_t>(std::stol(e.path().filename().string()));
        if (tid != except)
            total += task_cpu_us(tid);
    }
    return total;
}

// us_per_Mbit of BM_WebrtcbinSendPath in this run, for the ratio.
double s_webrtcbin_us_per_mbit = 0;

void BM_WebrtcbinSendPath(benchmark::State& st)
{
    if (clip_path().empty() || access("/usr/bin/python3", X_OK) != 0) {
        st.SkipWithError("no clip or no /usr/bin/python3");
        return;
    }
    std::string here = __FILE__;
    std::string script = here.substr(0, here.rfind('/') + 1) + "webrtcbin_sender.py";
    Child child({"/usr/bin/python3", script, "--clip", clip_path()});
    if (child.pid <= 0) {
        st.SkipWithError("cannot start the webrtcbin sender");
        return;
    }
    Counter rx;
    Config c;
    c.local_addresses = {"127.0.0.1"};
    auto session = make_ice_session(c, &rx);
    rx.set_sink([&](const std::string& cand) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "type", "candidate");
        cJSON_AddStringToObject(o, "candidate", cand.c_str());
        cJSON_AddNumberToObject(o, "sdpMLineIndex", 0);
        child.send(o);
    });
    std::mutex mu;
    std::condition_variable cv;
    uint64_t reported = 0;
    bool have_report = false, negotiated = false;
    // The reader forwards candidates and byte reports while we measure.
    std::thread reader([&] {
        for (std::string l; !(l = child.line()).empty();) {
            cJSON* o = cJSON_Parse(l.c_str());
            std::string type = json_str(o, "type");
            if (type == "offer" && !negotiated) {
                RemoteParams r;
                std::string answer = recvonly_answer(json_str(o, "sdp"), session->local_params(), &r);
                session->start();
                session->set_remote(r);
                cJSON* a = cJSON_CreateObject();
                cJSON_AddStringToObject(a, "type", "answer");
                cJSON_AddStringToObject(a, "sdp", answer.c_str());
                child.send(a);
                negotiated = true;
            } else if (type == "candidate") {
                session->add_remote_candidate(json_str(o, "candidate"));
            } else if (type == "bytes") {
                std::lock_guard<std::mutex> lock(mu);
                reported = static_cast<uint64_t>(cJSON_GetObjectItem(o, "rtp")->valuedouble);
                have_report = true;
                cv.notify_all();
            }
            cJSON_Delete(o);
        }
    });
    auto sent_bytes = [&]() -> uint64_t {
        std::unique_lock<std::mutex> lock(mu);
        have_report = false;
        cJSON* q = cJSON_CreateObject();
        cJSON_AddStringToObject(q, "type", "bytes");
        child.send(q);
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return have_report; });
        return reported;
    };
    if (!rx.wait_connected(30000)) {
        st.SkipWithError("webrtcbin did not connect");
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past start-up
        uint64_t total = 0, received = 0;
        double cpu = 0;
        for (auto _ : st) {
            uint64_t r0 = rx.rtp_bytes;
            uint64_t b0 = sent_bytes();
            double c0 = child.cpu_us();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            uint64_t b1 = sent_bytes();
            double c1 = child.cpu_us();
            st.SetIterationTime((c1 - c0) / 1e6);  // the child's CPU seconds
            cpu += c1 - c0;
            total += b1 - b0;
            received += rx.rtp_bytes - r0;
        }
        report(st, total, cpu);
        s_webrtcbin_us_per_mbit = total ? cpu / (static_cast<double>(total) * 8 / 1e6) : 0;
        // What our receiving session unprotected of it (loopback drops the rest).
        st.counters["received_share"] = total ? static_cast<double>(received) / static_cast<double>(total) : 0;
    }
    session->close();
    cJSON* q = cJSON_CreateObject();
    cJSON_AddStringToObject(q, "type", "quit");
    child.send(q);
    reader.join();
    session.reset();
    wait_for_sessions_ended(10000);
}
BENCHMARK(BM_WebrtcbinSendPath)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The video track's whole send path in real time, like the webrtcbin case
// above: the sending thread hands each access unit to the packetizer, the
// pacer releases the packets from the worker pool (8 Mbit/s, over twice
// the clip's rate, in 5 ms runs as the video track uses) into SRTP and
// ICE. CPU of every thread of ours but the receiving session's, over
// one-second windows.
void BM_OurSendPath(benchmark::State& st)
{
    const Clip& c = clip();
    if (c.units.empty()) {
        st.SkipWithError("gst-launch-1.0 could not make the clip");
        return;
    }
    Pair pair;
    if (!pair.ok || pair.b_thread < 0) {
        st.SkipWithError("the sessions did not connect");
        return;
    }
    auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::StartSequence,
                                                               video_config(), kFragment);
    auto pacer = std::make_shared<rtc::PacingHandler>(8e6, std::chrono::milliseconds(5));
    packetizer->addToChain(pacer);
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> failures{0};
    rtc::message_callback send = [&](rtc::message_ptr m) {
        if (pair.a->send_rtp(m->bytes(), m->size()) != 0)
            failures++;
        bytes += m->size();
    };
    uint32_t ts = 0;
    size_t k = 0;
    auto one_second = [&] {
        auto next = std::chrono::steady_clock::now();
        for (int f = 0; f < 30; f++) {
            rtc::message_vector v{frame_message(c, k++, ts)};
            packetizer->outgoingChain(v, send);
            ts += 3000;
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    };
    one_second();  // the worker pool and the pair settle
    double cpu = 0;
    uint64_t sent = 0, received = 0;
    for (auto _ : st) {
        uint64_t b0 = bytes, r0 = pair.cb.rtp_bytes;
        double c0 = process_cpu_us_except(pair.b_thread);
        one_second();
        double used = process_cpu_us_except(pair.b_thread) - c0;
        st.SetIterationTime(used / 1e6);
        cpu += used;
        sent += bytes - b0;
        received += pair.cb.rtp_bytes - r0;
    }
    report(st, sent, cpu);
    st.counters["received_share"] = sent ? static_cast<double>(received) / static_cast<double>(sent) : 0;
    st.counters["send_failures"] = failures.load();
    uint64_t held = 0;
    pacer->getQueueStats(nullptr, &held);
    st.counters["pacer_backlog_bytes"] = static_cast<double>(held);
    if (s_webrtcbin_us_per_mbit > 0 && sent > 0)
        st.counters["vs_webrtcbin"] = cpu / (static_cast<double>(sent) * 8 / 1e6) / s_webrtcbin_us_per_mbit;
    // No release run of the pacer may reach the pair once it is gone.
    pacer->clear();
    while (rtc::ThreadPool::Instance().pending() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_OurSendPath)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
