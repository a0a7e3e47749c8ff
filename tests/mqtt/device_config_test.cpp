// The configuration client against a local HTTPS server whose certificate
// comes from a CA made at test time.
#include <gtest/gtest.h>

#include <memory>

#include "core/device_id.h"
#include "core/settings.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/device_param.h"
#include "mqtt/handlers.h"
#include "mqtt/http_common.h"
#include "platform/fileroot.h"
#include "support/https_server.h"
#include "support/support.h"
#include "support/test_ca.h"

using namespace testsupport;

namespace {

// Drives the device configuration client against a local HTTPS server whose certificate comes from
// a test CA. Each test calls prepare to set up settings and a device number file, queues canned
// answers on the server and calls one fetch function. It then checks the broker list and stream
// page in g_mqtt_cam_config_t, the log, and the requests the server received. s_languages records
// every code given to the audio_set_language handler, so a test sees both the value and how many
// times it was applied. TearDown empties the handler table and the file root, so neither reaches
// the next test.
std::vector<std::string> s_languages;

class Config : public ::testing::Test {
protected:
    // With no server, prepare points the base address at a free local port, so a test that never
    // calls prepare again reaches nothing; tests that need answers call prepare a second time with
    // their server.
    void SetUp() override { prepare(nullptr); }

    // A fresh record, a device number and the settings pointing at server.
    void prepare(HttpsServer* s, const std::string& number = "AB020200000001")
    {
        // The configuration record is reset first, so hosts or a page left by an earlier test
        // cannot satisfy this test's checks.
        deviceconfig_reset_for_test();
        settings_t& st = settings_mutable();
        st.startup_wait_scale = 0.001;
        // The client trusts only the test CA, so a server using the default certificate verifies
        // and one using other_cert does not.
        st.ca_file = test_ca().ca_cert;
        // The default broker and page are the exact values that defaults_loaded compares against.
        st.default_broker = "default.broker";
        st.default_stream_url = "https://default/live?dev=";
        // With a server the base address is its own; without one it names a free port, and
        // ServiceUnreachable expects a connect failure there.
        st.config_base_url = s ? s->base_url() : "https://127.0.0.1:" + std::to_string(free_tcp_port());
        // The parameter address is the same as the configuration address, so the POST in
        // DeviceParameters reaches the same server.
        st.device_param_url = st.config_base_url;
        fileroot_set(root.path());
        // The number file is written under the temporary root before the identity is reset and
        // read again, so the number given here is the deviceNo the server later sees.
        root.file("home/orangepi/car/master/Deviceld.txt", number + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        device_mqtt_topic_init();
        s_languages.clear();
        // Each language the client applies is appended as given, so a test can count how many
        // times it was applied.
        mqtt_handlers().audio_set_language = [](const char* l) { s_languages.push_back(l); };
    }
    void TearDown() override
    {
        // Replacing the table with an empty one drops the lambda that writes s_languages.
        mqtt_handlers() = mqtt_handlers_t{};
        fileroot_set("");
    }
    // Copies the first mqtt_count hosts out of the global record, so a whole list can be compared
    // with one EXPECT_EQ.
    static std::vector<std::string> hosts()
    {
        std::vector<std::string> out;
        for (int i = 0; i < g_mqtt_cam_config_t->mqtt_count; i++)
            out.push_back(g_mqtt_cam_config_t->mqtt_host[i]);
        return out;
    }
    // True only for exactly one host, default.broker, together with the default page; the list
    // {"default.broker"} with page "u" fails, as in EmptyListWithPage.
    static bool defaults_loaded()
    {
        return hosts() == std::vector<std::string>{"default.broker"} &&
               std::string(g_mqtt_cam_config_t->video_url) == "https://default/live?dev=";
    }

    // The temporary directory that serves as the file root holding the device number file.
    TempDir root;
    LogCapture log;
};

// The lower-case code "en" reaches the handler as "EN", and the client makes exactly one request.
TEST_F(Config, TwoBrokersPageAndLanguage)
{
    HttpsServer server;
    prepare(&server);
    server.push({200, R"({"code":200,"data":{"mqtt":["a","b"],"videoUrlForDevice":"u","moreInfo":{"language":"en"}}})"});
    EXPECT_EQ(http_mqtt_video_init(), 0);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_STREQ(g_mqtt_cam_config_t->video_url, "u");
    EXPECT_EQ(s_languages, std::vector<std::string>{"EN"});
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "区域语言: 英语 (EN)"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "http_mqtt_video_init success"));
    ASSERT_EQ(server.request_count(), 1u);
    HttpRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "GET");
    // The device number from the file is sent as the deviceNo query value of a GET.
    EXPECT_EQ(r.target, "/device/getConfig?deviceNo=AB020200000001");
    EXPECT_EQ(r.header("User-Agent"), "libcurl-agent/1.0");
}

// One configuration answer and its outcome: either the defaults or an exact host list, plus the
// languages applied, a log text and optionally the stream page.
struct ResponseCase {
    const char* name;
    int status;
    const char* body;
    bool defaults;                      // the default broker and page are loaded
    std::vector<std::string> hosts;     // otherwise these hosts
    // Codes given to the language handler, in order; the list is empty when the answer is refused
    // before any language is applied.
    std::vector<std::string> languages;
    const char* log;                    // a line that must be there, or ""
    const char* page = nullptr;         // the stream page then, when given
};

// Prints a case by its name alone, so gtest does not dump the whole struct in failure messages.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ConfigResponse : public Config, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ConfigResponse, Applied)
{
    const ResponseCase& c = GetParam();
    HttpsServer server;
    prepare(&server);
    server.push({c.status, c.body});
    EXPECT_EQ(http_mqtt_video_init(), 0);  // a transfer that worked is a success
    EXPECT_EQ(server.request_count(), 1u);
    if (c.defaults) {
        EXPECT_TRUE(defaults_loaded()) << g_mqtt_cam_config_t->mqtt_count;
    } else {
        EXPECT_EQ(hosts(), c.hosts);
    }
    EXPECT_EQ(s_languages, c.languages);
    if (c.log[0]) {
        EXPECT_TRUE(log.has_text(c.log)) << c.log;
    }
    if (c.page) {
        EXPECT_STREQ(g_mqtt_cam_config_t->video_url, c.page);
    }
}

// 128 characters is refused and 127 kept, so the two strings sit on either side of the limit;
// HostTooLong expects only the 127-character host to remain.
const std::string kLongHost = std::string(128, 'h');
const std::string kLongestHost = std::string(127, 'h');
// Eleven hosts, one more than the ten kept, so ElevenHosts expects h0 to h9 and the "more than 10
// brokers" line.
const std::string kElevenHosts = R"({"code":200,"data":{"mqtt":["h0","h1","h2","h3","h4","h5","h6","h7","h8","h9","h10"]}})";
const std::string kLengths = R"({"code":200,"data":{"mqtt":[")" + kLongHost + R"(",")" + kLongestHost + R"("]}})";

// Every row's transfer completes, so http_mqtt_video_init returns 0 even for HTTP 500, bad JSON or
// an error code. Across the rows, a code other than the number 200 loads the defaults, including
// "200" as text, 200.5, and 401 sent with brokers. An answer with no code is accepted. The handler
// gets "zh" for "cn", for an unknown "jp" and for no language at all.
const ResponseCase kResponses[] = {
    {"ErrorAnswer", 200, R"({"code":500,"message":"x"})", true, {}, {}, "code error"},
    // An answer that brings no broker gets the default one, whatever its kind.
    {"CodeWithoutMessage", 200, R"({"code":500})", true, {}, {}, "code error"},
    {"CodeWithBrokers", 200, R"({"code":401,"data":{"mqtt":["a"],"videoUrlForDevice":"u"}})", true, {}, {},
     "code error"},
    {"CodeAsText", 200, R"({"code":"200","data":{"mqtt":["a"]}})", true, {}, {}, "code error"},
    {"CodeNotWhole", 200, R"({"code":200.5,"data":{"mqtt":["a"]}})", true, {}, {}, "code error"},
    {"NoCodeWithBrokers", 200, R"({"data":{"mqtt":["a"]}})", false, {"a"}, {"zh"}, ""},
    {"NoData", 200, R"({"code":200})", true, {}, {}, "getConfig: no broker in the answer, default broker default.broker"},
    {"EmptyObject", 200, "{}", true, {}, {}, "getConfig: no broker in the answer"},
    {"ListNotAnArray", 200, R"({"code":200,"data":{"mqtt":"a"}})", true, {}, {"zh"},
     "getConfig: no broker in the answer"},
    {"NoStringHost", 200, R"({"code":200,"data":{"mqtt":[5,null]}})", true, {}, {"zh"},
     "getConfig: no broker in the answer"},
    {"NumberAndStringHosts", 200, R"({"code":200,"data":{"mqtt":[5,"b"]}})", false, {"b"}, {"zh"}, ""},
    {"EmptyList", 200, R"({"code":200,"data":{"mqtt":[]}})", true, {}, {"zh"}, "getConfig: no broker in the answer"},
    // the answer's stream page stands beside the default broker
    {"EmptyListWithPage", 200, R"({"code":200,"data":{"mqtt":[],"videoUrlForDevice":"u"}})", false,
     {"default.broker"}, {"zh"}, "getConfig: no broker in the answer", "u"},
    {"UnknownRegion", 200, R"({"code":200,"data":{"mqtt":["a"],"moreInfo":{"language":"jp"}}})", false, {"a"}, {"zh"},
     "未知区域语言: jp，默认中文"},
    {"RegionCn", 200, R"({"code":200,"data":{"mqtt":["a"],"moreInfo":{"language":"cn"}}})", false, {"a"}, {"zh"},
     "区域语言: 中文 (CN)"},
    {"NoRegion", 200, R"({"code":200,"data":{"mqtt":["a"]}})", false, {"a"}, {"zh"}, "区域语言: 中文 (CN)"},
    {"NotJson", 200, "<html>gateway</html>", true, {}, {}, "JSON parse error"},
    {"JsonButNotObject", 200, "[1,2]", true, {}, {}, "JSON parse error"},
    {"Http500", 500, R"({"code":200,"data":{"mqtt":["a"]}})", true, {}, {}, "getConfig HTTP status 500"},
    {"Http404", 404, "", true, {}, {}, "getConfig HTTP status 404"},
    {"ElevenHosts", 200, kElevenHosts.c_str(), false, {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"},
     {"zh"}, "more than 10 brokers"},
    {"HostTooLong", 200, kLengths.c_str(), false, {kLongestHost}, {"zh"}, "broker host of 128 characters refused"},
};

// Each row's name becomes the test name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigResponse, ::testing::ValuesIn(kResponses),
                         [](const auto& info) { return std::string(info.param.name); });

// Every handshake with a certificate from another CA fails. No HTTP request is counted, the client
// tries three times and returns -1, and the defaults are loaded.
TEST_F(Config, UntrustedCertificateFailsThreeTimes)
{
    HttpsServerOptions o;
    o.cert_file = test_ca().other_cert;
    o.key_file = test_ca().other_key;
    HttpsServer server(o);
    prepare(&server);
    // Every request would get a broker list, so finding the defaults afterwards proves no answer
    // was read.
    server.set_default({200, R"({"code":200,"data":{"mqtt":["evil"]}})"});
    EXPECT_EQ(http_mqtt_video_init(), -1);
    EXPECT_EQ(server.request_count(), 0u);
    // Handshake failures are counted on the server side, so the third may be recorded after the
    // client returns; the count is polled rather than read once.
    EXPECT_TRUE(eventually([&] { return server.failed_handshakes() == 3; }));
    EXPECT_EQ(log.count("curl_easy_perform() failed"), 3);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "http_mqtt_video_init failure"));
    EXPECT_TRUE(defaults_loaded());
}

TEST_F(Config, WrongHostNameIsRefused)
{
    // the certificate names localhost and 127.0.0.1, not 127.0.0.2
    HttpsServerOptions o;
    o.bind = "127.0.0.2";
    HttpsServer server(o);
    prepare(&server);
    settings_mutable().config_base_url = "https://127.0.0.2:" + std::to_string(server.port());
    server.set_default({200, R"({"code":200,"data":{"mqtt":["evil"]}})"});
    EXPECT_EQ(deviceconfig_mqtt_video_init(), -1);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Config, ServiceUnreachable)
{
    // Notices are reset before standard error is captured, so the captured text comes from this
    // test's call alone.
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(http_mqtt_video_init(), -1);
    // the terminal: once for the three attempts, with the host
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "curl_easy_perform() failed: Couldn't connect to server (configuration service at " +
                  http_url_host(settings().config_base_url) + ")\n");
    // The log gets one line per attempt, three in all, while the terminal gets a single line.
    EXPECT_EQ(log.count("curl_easy_perform() failed"), 3);
    EXPECT_TRUE(defaults_loaded());
}

// A failed transfer is followed by a line that names the service's host and
// the library's reason, never the user or password a base address may carry.
struct TransferFailureCase {
    const char* name;
    // When false, nothing listens on the chosen port.
    bool listening;           // a server with a certificate of another CA listens
    const char* userinfo;     // put before the host in the base address
    const char* reason_part;  // in the library's reason
};

void PrintTo(const TransferFailureCase& c, std::ostream* os) { *os << c.name; }

class ConfigTransferFailure : public Config, public ::testing::WithParamInterface<TransferFailureCase> {};

TEST_P(ConfigTransferFailure, LogNamesHostAndReason)
{
    const TransferFailureCase& c = GetParam();
    HttpsServerOptions o;
    o.cert_file = test_ca().other_cert;
    o.key_file = test_ca().other_key;
    std::unique_ptr<HttpsServer> server;
    // Without a server the free port gives a connect failure; with one, its own port gives a
    // certificate failure.
    int port = free_tcp_port();
    if (c.listening) {
        server = std::make_unique<HttpsServer>(o);
        port = server->port();
    }
    settings_mutable().config_base_url = std::string("https://") + c.userinfo + "127.0.0.1:" + std::to_string(port);
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(deviceconfig_mqtt_video_init(), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("(configuration service at 127.0.0.1:" + std::to_string(port) + ")\n"), std::string::npos)
        << said;
    // The password must not reach the terminal.
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "curl_easy_perform() failed"));
    const std::string named = "configuration service at 127.0.0.1:" + std::to_string(port) + ": ";
    std::string line;
    // The last error line beginning with the service name and port is kept.
    for (const auto& l : log.lines())
        if (l.first == LOG_LEVEL_ERROR && l.second.rfind(named, 0) == 0)
            line = l.second;
    ASSERT_FALSE(line.empty()) << "no line beginning " << named;
    // The search starts after the prefix, so only the reason text can match reason_part.
    EXPECT_NE(line.find(c.reason_part, named.size()), std::string::npos) << line;
    // The password must appear on no log line of any level.
    for (const auto& l : log.lines())
        EXPECT_EQ(l.second.find("s3cret"), std::string::npos) << l.second;
}

// Two connect failures, one with credentials in the address, and one certificate failure.
const TransferFailureCase kTransferFailures[] = {
    {"NothingListens", false, "", "connect"},
    {"CertificateOfAnotherCa", true, "", "certificate"},
    {"CredentialsInTheAddress", false, "admin:s3cret@", "connect"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigTransferFailure, ::testing::ValuesIn(kTransferFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Config, DeviceNumberIsEncodedInTheQuery)
{
    HttpsServer server;
    // ("#" cannot stand in a number: the topics would be wildcards)
    prepare(&server, "AB0202 0&x=1?=");
    server.push({200, R"({"code":200})"});
    // The answer {"code":200} loads the defaults but still returns 0, since only the request is
    // checked here.
    EXPECT_EQ(deviceconfig_mqtt_video_init(), 0);
    ASSERT_EQ(server.request_count(), 1u);
    // The space is encoded as %20, "&" as %26, "=" as %3D and "?" as %3F; the letters and digits
    // are unchanged.
    EXPECT_EQ(server.requests()[0].target, "/device/getConfig?deviceNo=AB0202%200%26x%3D1%3F%3D");
}

// Four answers are used in order, one per call. Only the first, with code 200, is applied. The
// error code, the non-JSON body and the 503 each return -1 and make no further handler call.
TEST_F(Config, LanguageRefresh)
{
    HttpsServer server;
    prepare(&server);
    server.push({200, R"({"code":200,"data":{"moreInfo":{"language":"EN"}}})"});
    server.push({200, R"({"code":500,"data":{"moreInfo":{"language":"EN"}}})"});
    server.push({200, "not json"});
    server.push({503, "busy"});
    EXPECT_EQ(device_fetch_region_language(), 0);
    EXPECT_EQ(device_fetch_region_language(), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "getConfig 返回码异常"));
    EXPECT_EQ(device_fetch_region_language(), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "getConfig JSON 解析失败"));
    EXPECT_EQ(device_fetch_region_language(), -1);
    EXPECT_EQ(s_languages, std::vector<std::string>{"EN"});
    EXPECT_EQ(g_mqtt_cam_config_t->mqtt_count, 0);  // only the language is applied
}

// The answer's four fields are applied to the globals: a true buzzer flag, two voltages and a
// speed of 0.8.
TEST_F(Config, DeviceParameters)
{
    HttpsServer server;
    prepare(&server);
    server.push({200, R"({"errCode":0,"errMsg":"","data":{"enable_buzzer":true,"warn_voltage":11.1,)"
                      R"("err_voltage":9.9,"shot_speed":0.8}})"});
    // request_date only logs its mode line in this setup; request_date_open is the call that
    // posts.
    EXPECT_EQ(request_date(), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "HTTP Mode 2: 执行代码B"));
    EXPECT_EQ(server.request_count(), 0u);  // the start-up row does not ask

    EXPECT_EQ(request_date_open(), 0);
    ASSERT_EQ(server.request_count(), 1u);
    HttpRequest r = server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/device/config");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The body names the device number read from the file in prepare.
    EXPECT_EQ(r.body, R"({"device_id":"AB020200000001"})");
    EXPECT_TRUE(g_enable_buzzer_value);
    EXPECT_DOUBLE_EQ(g_warn_voltage_value, 11.1);
    EXPECT_DOUBLE_EQ(g_err_voltage_value, 9.9);
    EXPECT_DOUBLE_EQ(g_shot_speed_value, 0.8);
}

// An answer far larger than any configuration ends the transfer before it
// is held or parsed: the defaults, as for a failed request.
TEST_F(Config, OversizedAnswerIsRefused)
{
    HttpsServer server;
    prepare(&server);
    // The padding alone equals kHttpBodyLimit, so with the JSON around it the body is over the
    // limit.
    const std::string pad(kHttpBodyLimit, 'x');
    std::string big = R"({"code":200,"data":{"mqtt":["big.broker"],"pad":")" + pad + "\"}}";
    server.set_default({200, big});
    // A refused body counts as a failed request: -1 and the defaults.
    EXPECT_EQ(http_mqtt_video_init(), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "HTTP answer over " + std::to_string(kHttpBodyLimit) + " bytes refused"));
    EXPECT_TRUE(defaults_loaded());
    // The same oversized body is refused for the language call too.
    EXPECT_EQ(device_fetch_region_language(), -1);
    // The current value is kept, since earlier tests may have applied other values.
    const double warn = g_warn_voltage_value;
    server.set_default({200, R"({"errCode":0,"data":{"warn_voltage":1.5,"pad":")" + pad + "\"}}"});
    // request_date_open still returns 0, but the 1.5 in the refused body is never applied.
    EXPECT_EQ(request_date_open(), 0);  // nothing applied
    EXPECT_DOUBLE_EQ(g_warn_voltage_value, warn);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A body that cannot grow is reported in the log, not on standard output.
TEST(HttpBody, AllocationFailureIsLogged)
{
    LogCapture log;
    http_body_t body;
    // A limit of SIZE_MAX means the limit check cannot refuse the piece, so only the failed growth
    // is tested.
    body.limit = SIZE_MAX;
    char piece = 'x';
    testing::internal::CaptureStdout();
    // The arguments follow libcurl's write callback, and 1 times SIZE_MAX/2 bytes cannot be
    // allocated. Returning 0 instead of the byte count tells libcurl to abort the transfer.
    EXPECT_EQ(writememorycallback(&piece, 1, SIZE_MAX / 2, &body), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "not enough memory (realloc returned NULL)"));
    // The body stays empty after the failure.
    EXPECT_EQ(body.size, 0u);
}
#endif

TEST(DeviceParameterAnswer, Cases)
{
    // the built-in values, whatever answers earlier cases applied
    g_shot_speed_value = 0.5;
    g_warn_voltage_value = 10.7;
    LogCapture log;
    // Return codes seen here: 1 for text that is not JSON, 2 for no data, 3 for no errCode, 6 for
    // a non-zero errCode, and 0 when the data is applied.
    EXPECT_EQ(analysis_request_json("nope"), 1);
    EXPECT_EQ(analysis_request_json(R"({"errCode":0})"), 2);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "date数据段为空"));
    EXPECT_EQ(analysis_request_json(R"({"data":{}})"), 3);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "errCode数据段为空"));
    // errCode 7 is stored in g_errCodeValue, but the data in that answer is not applied, so the
    // speed stays 0.5.
    EXPECT_EQ(analysis_request_json(R"({"errCode":7,"errMsg":"no","data":{"shot_speed":0.1}})"), 6);
    EXPECT_EQ(g_errCodeValue, 7);
    EXPECT_DOUBLE_EQ(g_shot_speed_value, 0.5);
    // The answer is accepted and a missing errMsg is only logged. A speed of 1.5 is refused, and a
    // voltage given as text leaves 10.7.
    EXPECT_EQ(analysis_request_json(R"({"errCode":0,"data":{"shot_speed":1.5,"warn_voltage":"x"}})"), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "errMsg数据段为空"));
    EXPECT_DOUBLE_EQ(g_shot_speed_value, 0.5);  // out of 0..1
    EXPECT_DOUBLE_EQ(g_warn_voltage_value, 10.7);
}

// The broker list fetched again while no broker connects: only a
// configuration answer that names a broker replaces the list; the stream
// page and the language stay as start-up set them.
struct RefetchCase {
    const char* name;
    int status;
    const char* body;
    // 1 when the list is replaced, 0 when the answer names the same list, -1 when it is refused.
    int result;
    std::vector<std::string> hosts;  // the list afterwards
    const char* why;                 // when not applied
};

void PrintTo(const RefetchCase& c, std::ostream* os) { *os << c.name; }

class ConfigRefetch : public Config, public ::testing::WithParamInterface<RefetchCase> {};

TEST_P(ConfigRefetch, BrokerList)
{
    const RefetchCase& c = GetParam();
    HttpsServer server;
    // The start-up answer sets a and b, page "u" and language EN; the refetch answer is queued
    // after it.
    prepare(&server);
    server.push({200, R"({"code":200,"data":{"mqtt":["a","b"],"videoUrlForDevice":"u","moreInfo":{"language":"en"}}})"});
    ASSERT_EQ(http_mqtt_video_init(), 0);
    server.push({c.status, c.body});
    std::string why;
    EXPECT_EQ(deviceconfig_refetch_brokers(&why), c.result);
    EXPECT_EQ(hosts(), c.hosts);
    EXPECT_EQ(why, c.why);
    // Even NewList, which carries page "v" and language CN, leaves the page and the single EN call
    // as start-up set them.
    EXPECT_STREQ(g_mqtt_cam_config_t->video_url, "u");
    EXPECT_EQ(s_languages, std::vector<std::string>{"EN"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefetch,
    ::testing::Values(
        RefetchCase{"NewList", 200, R"({"code":200,"data":{"mqtt":["c"],"videoUrlForDevice":"v","moreInfo":{"language":"CN"}}})",
                    1, {"c"}, ""},
        RefetchCase{"SameList", 200, R"({"code":200,"data":{"mqtt":["a","b"]}})", 0, {"a", "b"}, ""},
        RefetchCase{"ErrorAnswer", 200, R"({"code":500,"message":"x"})", -1, {"a", "b"}, "not a configuration answer"},
        RefetchCase{"NoBroker", 200, R"({"code":200,"data":{"mqtt":[]}})", -1, {"a", "b"}, "the answer names no broker"},
        RefetchCase{"NotJson", 200, "not json", -1, {"a", "b"}, "not a configuration answer"},
        RefetchCase{"HttpStatus", 503, "busy", -1, {"a", "b"}, "HTTP status 503"}),
    [](const ::testing::TestParamInfo<RefetchCase>& i) { return std::string(i.param.name); });

TEST_F(Config, RefetchWithTheServiceDownKeepsTheList)
{
    HttpsServer server;
    prepare(&server);
    server.push({200, R"({"code":200,"data":{"mqtt":["a"]}})"});
    ASSERT_EQ(http_mqtt_video_init(), 0);
    // After start-up the service moves to a port where nothing listens. The list stays {"a"}, and
    // why names the unreachable service.
    settings_mutable().config_base_url = "https://127.0.0.1:" + std::to_string(free_tcp_port());
    std::string why;
    EXPECT_EQ(deviceconfig_refetch_brokers(&why), -1);
    EXPECT_EQ(hosts(), std::vector<std::string>{"a"});
    EXPECT_NE(why.find("(configuration service at 127.0.0.1:"), std::string::npos) << why;
}

}  // namespace
