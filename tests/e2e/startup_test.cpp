// Start-up with every prompt missing: whatever the prompt storage does,
// the download pass of the Wi-Fi step holds the broker connection for
// seconds, not for as long as the storage takes.
#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

// Four behaviours of the prompt storage: a port from SilentPort, a free port where the case
// expects refusal, the fixture's own store, and a keep-alive server that answers every request.
enum class store_t { silent, refused, not_found, serving };

struct startup_case_t {
    const char* name;
    store_t store;
};

inline void PrintTo(const startup_case_t& c, std::ostream* os) { *os << c.name; }

class ControllerStartup : public Controller, public ::testing::WithParamInterface<startup_case_t> {
protected:
};

// The gap runs from the network-check log line to the MQTT-connected line; each time is taken when
// log_has returns, and the gap must stay under 30000 ms whatever the storage does.
TEST_P(ControllerStartup, EveryPromptMissingTheBrokerFollowsTheNetworkCheckWithin30s)
{
    const startup_case_t& c = GetParam();
    remove_prompts();
    SilentPort silent;
    HttpsServerOptions keep;
    keep.keep_alive = true;
    HttpsServer serving(keep);
    // Every path gets the body "mp3", which the serving case then expects in each downloaded
    // prompt file.
    serving.set_handler([](const HttpRequest&) { return HttpResponse{200, "mp3", "audio/mpeg"}; });
    switch (c.store) {
    case store_t::silent:
        prompt_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/car/audio/";
        break;
    case store_t::refused:
        prompt_url = "https://127.0.0.1:" + std::to_string(free_tcp_port()) + "/car/audio/";
        break;
    case store_t::not_found:
        // prompt_url keeps the fixture's value here.
        break;  // the fixture's store
    case store_t::serving:
        prompt_url = serving.base_url() + "/car/audio/";
        break;
    }

    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(log_has("网络连接正常，正在确定区域语言并检查音频资源..."));
    const int64_t online_at = now_ms();
    ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port())));
    const int64_t connected_at = now_ms();

    std::cout << c.name << ": connected " << (connected_at - online_at) << " ms after the network check\n";
    RecordProperty("online_to_connected_ms", static_cast<int>(connected_at - online_at));
    EXPECT_LT(connected_at - online_at, 30000);

    const std::string log = log_text();
    // The failed Chinese download of noCameraDetected.mp3 is logged in every case except serving.
    EXPECT_EQ(log.find("下载失败 [zh]: noCameraDetected.mp3") != std::string::npos, c.store != store_t::serving);
    switch (c.store) {
    case store_t::silent:
    case store_t::refused:
        EXPECT_NE(log.find("音频存储无法访问"), std::string::npos);
        break;
    case store_t::not_found:
        // One request per prompt file, so a missing file is asked for once and never retried.
        EXPECT_EQ(prompt_store.request_count(), every_prompt_file().size());
        break;
    case store_t::serving:
        for (const std::string& rel : every_prompt_file())
            EXPECT_EQ(read_file(prompt_dir + "/" + rel), "mp3") << rel;
        // With keep_alive on, all downloads must share a single connection rather than open one
        // per file.
        EXPECT_EQ(serving.connections(), 1);
        break;
    }
}

const startup_case_t kStores[] = {
    {"Silent", store_t::silent},
    {"Refused", store_t::refused},
    {"NotFound", store_t::not_found},
    {"Serving", store_t::serving},
};

// Each test is named after its case's name field, e.g. ControllerStartup/Stores.Silent.
INSTANTIATE_TEST_SUITE_P(Stores, ControllerStartup, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
