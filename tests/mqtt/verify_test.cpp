// Token verification and the encrypted verification switch, on an
// injected clock and a recording publisher.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <ctime>
#include <set>
#include <thread>

#include "core/device_id.h"
#include "core/device_state.h"
#include "core/json_ptr.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "mqtt/device_config.h"
#include "mqtt/dispatcher.h"
#include "mqtt/handlers.h"
#include "mqtt/mqtt_client.h"
#include "mqtt/verify.h"
#include "platform/fileroot.h"
#include "support/broker.h"
#include "support/support.h"
#include "support/test_crypto.h"

using namespace testsupport;

namespace {

// Device number written into the identity file in SetUp; requests() expects every 3006 request to
// be published on a topic equal to it.
constexpr const char* kNumber = "AB020200000001";
// Wall-clock second the injected clock starts at; token times are built from it, an hour later for
// a live token and exactly this value for the "now" case.
constexpr int64_t kNowS = 1700000000;

// Guards s_sent between record, which the verify code calls, and the readers requests() and
// payloads_of().
std::mutex s_mu;
std::vector<std::pair<std::string, std::string>> s_sent;  // topic, payload
// Injected clocks, restored in SetUp; cases move s_mono_ms forward to step past the retry wait
// without sleeping.
int64_t s_wall_ms = kNowS * 1000;
int64_t s_mono_ms = 100000;

// Publisher hooked in by SetUp in place of the MQTT pool: it keeps every publication in order and
// returns 1, as if one broker took it; the third argument is ignored.
int record(const char* topic, const char* payload, int)
{
    std::lock_guard<std::mutex> lock(s_mu);
    s_sent.emplace_back(topic, payload);
    return 1;
}

// The data and only_id strings of one published 3006 request.
struct request_t {
    std::string data, id;
};

class Verify : public ::testing::Test {
protected:
    // The identity file is in place under the temporary root before the device id and topics are
    // initialised, and verify state is reset before the recording publisher and the clocks are
    // hooked in.
    void SetUp() override
    {
        settings_mutable().startup_wait_scale = 0.001;
        fileroot_set(root.path());
        root.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        device_mqtt_topic_init();
        verify_reset_for_test();
        verify_set_publisher_for_test(record);
        // Capture-less lambdas that read the globals, so moving s_mono_ms in a case moves the
        // clock the verify code sees.
        verify_set_clocks_for_test([] { return s_wall_ms; }, [] { return s_mono_ms; });
        s_wall_ms = kNowS * 1000;
        s_mono_ms = 100000;
        s_sent.clear();
        // Each case starts from this key; TearDown puts back the built-in one so later suites see
        // the default.
        settings_mutable().verify_key = "k3yForThisTest16";
    }
    // Undoes every hook SetUp made: publisher and clocks back to nullptr, handlers
    // default-constructed, file root cleared.
    void TearDown() override
    {
        verify_set_publisher_for_test(nullptr);
        verify_set_clocks_for_test(nullptr, nullptr);
        verify_reset_for_test();
        settings_mutable().verify_key = settings_builtin().verify_key;
        mqtt_handlers() = mqtt_handlers_t{};
        fileroot_set("");
    }
    // Builds a body with token and token_time as strings, by default an hour past kNowS so it is
    // not expired, and returns verify_gate's verdict.
    static int gate(const std::string& token, const std::string& time = std::to_string(kNowS + 3600))
    {
        json_ptr body(cJSON_CreateObject());
        cJSON_AddStringToObject(body.get(), "token", token.c_str());
        cJSON_AddStringToObject(body.get(), "token_time", time.c_str());
        return verify_gate(body.get());
    }
    // Builds a 2006 body with status and only_id as strings; the result is 0 when the answer is
    // taken, 2 when it blocks, 1 when a field is empty or missing, as the cases below show.
    static int answer(const std::string& id, const char* status)
    {
        json_ptr body(cJSON_CreateObject());
        cJSON_AddStringToObject(body.get(), "status", status);
        cJSON_AddStringToObject(body.get(), "only_id", id.c_str());
        return message2006_verify(body.get());
    }
    // Parses raw JSON so a case can give a field the wrong type or leave it out.
    static int json_call(int (*fn)(cJSON*), const char* json)
    {
        json_ptr body(cJSON_Parse(json));
        return fn(body.get());
    }
    // The 3006 requests published so far, each checked for its shape.
    static std::vector<request_t> requests()
    {
        // Only 3006 payloads are kept; each is also checked for topic, exact shape and a
        // 10-character id.
        std::lock_guard<std::mutex> lock(s_mu);
        std::vector<request_t> out;
        for (const auto& [topic, payload] : s_sent) {
            if (payload.find("\"message_type\":3006") == std::string::npos)
                continue;
            EXPECT_EQ(topic, kNumber);
            json_ptr doc(cJSON_Parse(payload.c_str()));
            const cJSON* body = cJSON_GetObjectItem(doc.get(), "body");
            request_t r{cJSON_GetStringValue(cJSON_GetObjectItem(body, "data")),
                        cJSON_GetStringValue(cJSON_GetObjectItem(body, "only_id"))};
            // An exact string compare: it pins the key order (body before head, data before
            // only_id) and that the body carries nothing else.
            EXPECT_EQ(payload, R"({"body":{"data":")" + r.data + R"(","only_id":")" + r.id +
                                   R"("},"head":{"message_type":3006}})");
            EXPECT_EQ(r.id.size(), 10u);
            EXPECT_EQ(r.id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                      std::string::npos)
                << r.id;
            out.push_back(r);
        }
        return out;
    }
    // The match includes the closing brace, so looking for type 301 finds "\"message_type\":301}"
    // and not a 3013 payload.
    static std::vector<std::string> payloads_of(int type)
    {
        std::lock_guard<std::mutex> lock(s_mu);
        std::vector<std::string> out;
        for (const auto& [topic, payload] : s_sent)
            if (payload.find("\"message_type\":" + std::to_string(type) + "}") != std::string::npos)
                out.push_back(payload);
        return out;
    }
    // Counts lines containing the text at any level, unlike log.has, which also checks the level.
    size_t lines_with(const std::string& text) const
    {
        size_t n = 0;
        for (const auto& [level, line] : log.lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    // The short form the verify code logs in place of a token;
    // FreshTokenIsSentForCheckingAndRunsAtOnce expects 8 characters.
    static std::string digest(const std::string& t) { return verify_token_digest(t.c_str()); }

    TempDir root;
    LogCapture log;
};

TEST_F(Verify, OffLetsEverythingThroughAndAsksNothing)
{
    // Without verification switched on, even a body lacking both fields gives kVerifyOff, and
    // nothing is published.
    EXPECT_EQ(gate("tokA"), kVerifyOff);
    EXPECT_EQ(json_call(verify_gate, "{}"), kVerifyOff);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Verify, FreshTokenIsSentForCheckingAndRunsAtOnce)
{
    // Verification is switched on directly, without the encrypted 2013 message.
    VERIFIED_MODE.store(1);
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.first-token.sig";
    EXPECT_EQ(gate(token), kVerifyAllowed);
    std::vector<request_t> r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data, token);
    // The tick count starts from 0 once a request has gone out.
    EXPECT_EQ(g_verify_count.load(), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "首次token，发起验证, token=" + digest(token)));
    EXPECT_EQ(digest(token).size(), 8u);

    // the same token again: no new request
    s_mono_ms += 5000;
    EXPECT_EQ(gate(token), kVerifyAllowed);
    EXPECT_EQ(requests().size(), 1u);

    // a changed one: a new request with a new id
    const std::string other = "eyJhbGciOiJIUzI1NiJ9.second-token.sig";
    EXPECT_EQ(gate(other), kVerifyAllowed);
    r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].data, other);
    EXPECT_NE(r[1].id, r[0].id);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "token变化，发起验证, token=" + digest(other)));

    // never a token in full in the log
    for (const auto& [level, text] : log.lines())
        EXPECT_EQ(text.find("token.sig"), std::string::npos) << text;
}

// Each 3006 goes out through every broker, and each broker brings its 2006
// back: an answer counts once per request id.
class VerifyBrokers : public Verify, public ::testing::WithParamInterface<int> {};

TEST_P(VerifyBrokers, ThreeNegativeAnswersBlockOnTheThird)
{
    // One, or three, copies of each answer, as if each broker delivered it; only the first copy of
    // an id gives a verdict, the others return 0.
    const int brokers = GetParam();
    VERIFIED_MODE.store(1);
    const std::string token = "refused-token";
    const std::string d = digest(token);
    auto answer_everywhere = [&](const std::string& id, int expect_first) {
        EXPECT_EQ(answer(id, "0"), expect_first);
        for (int b = 1; b < brokers; b++)
            EXPECT_EQ(answer(id, "0"), 0) << "copy " << b;
    };

    // A refused token still runs until the third refusal: the gate answers allowed and sends the
    // first request.
    ASSERT_EQ(gate(token), kVerifyAllowed);
    ASSERT_EQ(requests().size(), 1u);
    answer_everywhere(requests()[0].id, 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_NOTICE, "验证不通过，第1次，将在下次收到消息且距本次超过1s后重试, token=" + d));
    EXPECT_EQ(lines_with("验证不通过，第"), 1u);

    // the verdict stands until the third; the retry waits a second
    s_mono_ms += 999;
    EXPECT_EQ(gate(token), kVerifyAllowed);
    EXPECT_EQ(requests().size(), 1u);
    s_mono_ms += 1;
    EXPECT_EQ(gate(token), kVerifyAllowed);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "距上次失败已过1秒，发起第2次重试验证, token=" + d));
    answer_everywhere(requests()[1].id, 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_NOTICE, "验证不通过，第2次，将在下次收到消息且距本次超过1s后重试, token=" + d));

    s_mono_ms += 1000;
    EXPECT_EQ(gate(token), kVerifyAllowed);
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "距上次失败已过1秒，发起第3次重试验证, token=" + d));
    // The third negative answer returns 2 and logs the block once.
    answer_everywhere(requests()[2].id, 2);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "topic验证超过3次不通过，禁止使用, token=" + d));
    EXPECT_EQ(lines_with("topic验证超过"), 1u);

    // Blocked stays blocked however much time passes, and no fourth request goes out.
    EXPECT_EQ(gate(token), kVerifyBlocked);
    s_mono_ms += 10000;
    EXPECT_EQ(gate(token), kVerifyBlocked);
    EXPECT_EQ(requests().size(), 3u);  // no more retries

    // a fresh check that the server confirms allows it again
    EXPECT_EQ(json_call(mqtt_verify_data_clear, R"({"verify_clear_item":"clear"})"), 0);
    EXPECT_EQ(gate(token), kVerifyBlocked);  // the request is out, the verdict stands
    ASSERT_EQ(requests().size(), 4u);
    EXPECT_EQ(answer(requests()[3].id, "1"), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "获得验证正确, onlyid=" + requests()[3].id));
    EXPECT_EQ(gate(token), kVerifyAllowed);
}

// Run with one and with three copies of each answer; the suffix names the count.
INSTANTIATE_TEST_SUITE_P(Brokers, VerifyBrokers, ::testing::Values(1, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Brokers"; });

TEST_F(Verify, AnAnswerToAnotherRequestBlocksAtOnce)
{
    // Only the answer to the newest request counts: the older id, an id never issued and a numeric
    // only_id each return 2 and block, until the newest id's own answer allows again.
    VERIFIED_MODE.store(1);
    ASSERT_EQ(gate("tokA"), kVerifyAllowed);
    ASSERT_EQ(gate("tokB"), kVerifyAllowed);
    std::vector<request_t> r = requests();
    ASSERT_EQ(r.size(), 2u);
    // the answer to the older request
    EXPECT_EQ(answer(r[0].id, "1"), 2);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "获得验证错误，禁止使用, onlyid=" + r[0].id + " status=1"));
    EXPECT_EQ(gate("tokB"), kVerifyBlocked);
    // an id never issued
    EXPECT_EQ(answer("zzzzzzzzzz", "1"), 2);
    EXPECT_EQ(json_call(message2006_verify, R"({"status":"1","only_id":7})"), 2);
    // the right answer allows again
    EXPECT_EQ(answer(r[1].id, "1"), 0);
    EXPECT_EQ(gate("tokB"), kVerifyAllowed);
    // an answer without its fields blocks
    EXPECT_EQ(json_call(message2006_verify, R"({"status":"1"})"), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "验证为空"));
    EXPECT_EQ(gate("tokB"), kVerifyBlocked);
}

TEST_F(Verify, AnEmptyRequestIdIsRefusedAndAnswersNothing)
{
    // An empty only_id returns 1 and leaves the verdict alone; the three "0" answers would reach
    // the count that blocks elsewhere, so the loop shows they are not counted.
    VERIFIED_MODE.store(1);
    ASSERT_EQ(gate("tokA"), kVerifyAllowed);
    std::vector<request_t> r = requests();
    ASSERT_EQ(r.size(), 1u);
    // neither a positive nor a negative status with an empty id changes the verdict
    for (const char* status : {"1", "0", "0", "0"}) {
        EXPECT_EQ(answer("", status), 1) << status;
        EXPECT_EQ(gate("tokA"), kVerifyAllowed) << status;
    }
    EXPECT_EQ(lines_with("2006 with an empty only_id refused"), 4u);
    EXPECT_EQ(lines_with("获得验证错误"), 0u);
    // the request itself is still open: its own answer counts
    EXPECT_EQ(answer(r[0].id, "1"), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "获得验证正确, onlyid=" + r[0].id));
}

// One verify_gate case: the body's LATER and NOW are replaced in the test, verdict is what
// verify_gate returns, jwt_result what receive_jwt returns, and log a text expected in the log.
struct TokenCase {
    const char* name;
    const char* body;  // %s: now + 1 h
    int verdict;
    int jwt_result;
    const char* log;
};

// Lets gtest print a case by its name alone.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class VerifyTokens : public Verify, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(VerifyTokens, Verdict)
{
    const TokenCase& c = GetParam();
    VERIFIED_MODE.store(1);
    std::string body = c.body;
    // Each placeholder is replaced wherever it occurs: LATER by kNowS + 3600, NOW by kNowS.
    for (size_t at; (at = body.find("LATER")) != std::string::npos;)
        body.replace(at, 5, std::to_string(kNowS + 3600));
    for (size_t at; (at = body.find("NOW")) != std::string::npos;)
        body.replace(at, 3, std::to_string(kNowS));
    json_ptr doc(cJSON_Parse(body.c_str()));
    ASSERT_TRUE(doc) << body;
    EXPECT_EQ(verify_gate(doc.get()), c.verdict);
    EXPECT_TRUE(log.has_text(c.log)) << c.log;
    // State is reset between the two calls so receive_jwt starts afresh, and the mode is set again
    // after the reset.
    verify_reset_for_test();
    VERIFIED_MODE.store(1);
    EXPECT_EQ(receive_jwt(doc.get()), c.jwt_result);
    // The block counter is 1 after a blocked case and 0 after an allowed one.
    EXPECT_EQ(g_verify_index.load(), c.verdict == kVerifyBlocked ? 1 : 0);
}

const std::string kLongToken(1024, 'x');

// A time equal to now, a non-numeric time and a past time all count as expired (receive_jwt gives
// 0); a missing field, an empty token or a numeric token_time give 1.
const TokenCase kTokenCases[] = {
    {"Valid", R"({"token":"t1","token_time":"LATER"})", kVerifyAllowed, 0, "首次token"},
    {"TimeIsNow", R"({"token":"t1","token_time":"NOW"})", kVerifyBlocked, 0, "JWT验证失败: token已过期, token="},
    {"TimeNotNumeric", R"({"token":"t1","token_time":"soon"})", kVerifyBlocked, 0, "token已过期"},
    {"TimeInThePast", R"({"token":"t1","token_time":"1600000000"})", kVerifyBlocked, 0, "token已过期"},
    {"NoToken", R"({"token_time":"LATER"})", kVerifyBlocked, 1, "JWT验证失败: token或token_time字段缺失"},
    {"NoTime", R"({"token":"t1"})", kVerifyBlocked, 1, "token或token_time字段缺失"},
    {"EmptyToken", R"({"token":"","token_time":"LATER"})", kVerifyBlocked, 1, "JWT验证失败: token或token_time为空"},
    {"TimeANumber", R"({"token":"t1","token_time":1900000000})", kVerifyBlocked, 1, "token或token_time为空"},
};

INSTANTIATE_TEST_SUITE_P(Tokens, VerifyTokens, ::testing::ValuesIn(kTokenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A token cut to 1023 characters would pass for any other token that
// starts the same way.
TEST_F(Verify, OverlongTokenIsRefused)
{
    // 1023 characters are taken, 1024 are blocked at once without a request, so only one request
    // goes out.
    VERIFIED_MODE.store(1);
    EXPECT_EQ(gate(std::string(1023, 'x')), kVerifyAllowed);
    EXPECT_EQ(gate(std::string(1023, 'x') + "y"), kVerifyBlocked);
    EXPECT_EQ(requests().size(), 1u);
}

// The tick count must pass 12000: at 12000 nothing is asked, at 12001 the same token is sent again
// and the count goes back to 0.
TEST_F(Verify, RecheckAfterTwelveThousandTicks)
{
    VERIFIED_MODE.store(1);
    ASSERT_EQ(gate("tokA"), kVerifyAllowed);
    ASSERT_EQ(requests().size(), 1u);
    g_verify_count.store(12000);
    EXPECT_EQ(gate("tokA"), kVerifyAllowed);
    EXPECT_EQ(requests().size(), 1u);
    g_verify_count.store(12001);
    EXPECT_EQ(gate("tokA"), kVerifyAllowed);
    std::vector<request_t> r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].data, "tokA");
    EXPECT_EQ(g_verify_count.load(), 0);
}

TEST_F(Verify, ClearForcesANewCheckAndIsAnswered)
{
    VERIFIED_MODE.store(1);
    ASSERT_EQ(gate("tokA"), kVerifyAllowed);
    // The "clear" item sets the tick count just past the threshold, so the next gate asks again.
    EXPECT_EQ(json_call(mqtt_verify_data_clear, R"({"verify_clear_item":"clear"})"), 0);
    EXPECT_EQ(g_verify_count.load(), 12001);
    EXPECT_EQ(gate("tokA"), kVerifyAllowed);
    EXPECT_EQ(requests().size(), 2u);

    // Each clear is answered with a 3021: 1 for "clear", 0 for "all", 2 for a non-string item and
    // for a missing one, and only those last two log the type warning.
    EXPECT_EQ(json_call(mqtt_verify_data_clear, R"({"verify_clear_item":"all"})"), 0);
    EXPECT_EQ(json_call(mqtt_verify_data_clear, R"({"verify_clear_item":5})"), 0);
    EXPECT_EQ(json_call(mqtt_verify_data_clear, R"({})"), 0);
    EXPECT_EQ(log.count("verify_clear_item 字段不存在或不是字符串类型"), 2u);
    const std::string reply = R"({"body":{"verify_clear_item":"clear","verify_clear_status":"%"},)"
                              R"("head":{"message_type":3021}})";
    // Fills the % in the reply template with one status.
    auto with = [&](const char* status) {
        std::string r = reply;
        r.replace(r.find('%'), 1, status);
        return r;
    };
    EXPECT_EQ(payloads_of(3021), (std::vector<std::string>{with("1"), with("0"), with("2"), with("2")}));
    std::lock_guard<std::mutex> lock(s_mu);
    for (const auto& [topic, payload] : s_sent)
        EXPECT_EQ(topic, kNumber);
}

// The backend's encrypted switch under each key length.
class VerifySwitch : public Verify, public ::testing::WithParamInterface<const char*> {};

TEST_P(VerifySwitch, EncryptedSwitchAppliesPlaintextIsRefused)
{
    // Key lengths 16, 24, 32 and 10 characters; the same key encrypts the payload and is set as
    // the device key.
    const std::string key = GetParam();
    settings_mutable().verify_key = key;
    auto send = [](const std::string& body_json) {
        json_ptr doc(cJSON_Parse(body_json.c_str()));
        return message2013_recverigy_open(doc.get());
    };
    auto encrypted = [&](const std::string& plain) {
        return "\"" + aes_ecb_base64(plain, key) + "\"";
    };

    // Status 1 turns verification on and 0 turns it off; 2 is refused with -1 and leaves the mode
    // as it was.
    EXPECT_EQ(send(encrypted(R"({"verify_status":1})")), 0);
    EXPECT_EQ(VERIFIED_MODE.load(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "开启验证成功(加密校验通过), verify_status=1"));
    EXPECT_EQ(send(encrypted(R"({"verify_status":2})")), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2013 verify_status无效: 2"));
    EXPECT_EQ(VERIFIED_MODE.load(), 1);
    EXPECT_EQ(send(encrypted(R"({"verify_status":0})")), 0);
    EXPECT_EQ(VERIFIED_MODE.load(), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "关闭验证成功(加密校验通过), verify_status=0"));

    // plaintext, and everything that does not decrypt, changes nothing
    EXPECT_EQ(send(R"({"verify_status":1})"), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2013 必须加密下发，明文拒绝"));
    // A '!' after the opening quote makes the string no longer base64.
    EXPECT_EQ(send(encrypted(R"({"verify_status":1})").insert(1, "!")), -1);  // not base64
    EXPECT_EQ(send("\"" + aes_ecb_base64(R"({"verify_status":1})", "another key of16") + "\""), -1);
    // 15 bytes are not a whole number of 16-byte blocks.
    EXPECT_EQ(send("\"" + base64(std::string(15, 'a')) + "\""), -1);  // not whole blocks
    EXPECT_EQ(send("\"\""), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2013 body解密失败"));
    EXPECT_EQ(send(encrypted("not json")), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2013 解密后JSON解析失败"));
    EXPECT_EQ(send(encrypted(R"({"verify_status":"1"})")), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2013 解密后缺少verify_status"));
    // A number where the encrypted string belongs.
    EXPECT_EQ(send("5"), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2013 body类型无效"));
    EXPECT_EQ(message2013_recverigy_open(nullptr), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "2013 body为空"));
    EXPECT_EQ(VERIFIED_MODE.load(), 0);
    // No log line may contain the key, for any key length.
    for (const auto& [level, text] : log.lines())
        EXPECT_EQ(text.find(key), std::string::npos) << text;  // the key is never logged
}

// Case names come from the key length, such as Key16.
INSTANTIATE_TEST_SUITE_P(Keys, VerifySwitch,
                         ::testing::Values("k3yForThisTest16", "a-24-character-key-here!", "thirty-two-characters-of-key-32!",
                                           "ten-chars!"),
                         [](const auto& info) { return "Key" + std::to_string(strlen(info.param)); });

// Raw AES-128-ECB without padding: a block whose last byte is no valid pad.
std::string encrypt_unpadded(const std::string& block, const std::string& key)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char out[64];
    int n = 0, tail = 0;
    // AES-128 reads the first 16 bytes of the key.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(block.data()),
                      static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(ctx.get(), out + n, &tail);
    // With padding off and whole blocks, the final call adds nothing, so n + tail is the block
    // length.
    return base64(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n + tail)));
}

TEST_F(Verify, DecryptionGivesThePlaintextOrMinusOne)
{
    const std::string key = "k3yForThisTest16";
    char* out = nullptr;
    // A 16-byte plaintext is followed by a whole 16-byte pad block, which the decrypter removes.
    ASSERT_EQ(mqtt_aes_decrypt_body(aes_ecb_base64("exactly sixteen!", key).c_str(), key.c_str(), &out), 0);
    EXPECT_STREQ(out, "exactly sixteen!");  // a whole padding block removed
    free(out);
    out = nullptr;
    // A last byte of 0x11 says 17 pad bytes, more than one block, and 0x00 says none; both are
    // refused.
    EXPECT_EQ(mqtt_aes_decrypt_body(encrypt_unpadded("0123456789abcde\x11", key).c_str(), key.c_str(), &out), -1);
    EXPECT_EQ(mqtt_aes_decrypt_body(encrypt_unpadded("0123456789abcde\x00", key).c_str(), key.c_str(), &out), -1);
    EXPECT_EQ(mqtt_aes_decrypt_body(aes_ecb_base64("x", key).c_str(), "wrong-key-16-chr", &out), -1);
    EXPECT_EQ(mqtt_aes_decrypt_body(nullptr, key.c_str(), &out), -1);
    EXPECT_EQ(mqtt_aes_decrypt_body("AAAA", nullptr, &out), -1);
    EXPECT_EQ(mqtt_aes_decrypt_body("AAAA", key.c_str(), nullptr), -1);
    // No failing call set out, so it is still the nullptr it was reset to after the free.
    EXPECT_EQ(out, nullptr);
}

TEST_F(Verify, SwitchQuestionThreeTimesThreeSecondsApart)
{
    s_mono_ms = 100000;  // a whole second
    // The first 3013 goes out on init at t = 0, which sent_at already holds.
    ASSERT_EQ(verify_open_index_init(), 0);
    std::vector<int64_t> sent_at = {0};
    int64_t gave_up_at = -1;
    // Polled every 100 ms for 15 s: questions at 0, 3000 and 6000, and the giving up logged at
    // 9000, three seconds after the third.
    for (int64_t t = 100; t <= 15000; t += 100) {
        s_mono_ms = 100000 + t;
        const size_t before = payloads_of(3013).size();
        verify_open_query_poll();
        if (payloads_of(3013).size() > before)
            sent_at.push_back(t);
        if (gave_up_at < 0 && log.has_text("停止重试"))
            gave_up_at = t;
    }
    EXPECT_EQ(sent_at, (std::vector<int64_t>{0, 3000, 6000}));
    EXPECT_EQ(gave_up_at, 9000);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "验证开关查询(3013)已发送3次仍未收到后端2013回复，停止重试"));
    for (int n = 1; n <= 3; n++)
        EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "发送验证开关查询(3013), 第" + std::to_string(n) + "/3次"));
    // Every question carries verify_status 0.
    for (const std::string& p : payloads_of(3013))
        EXPECT_EQ(p, R"({"body":{"verify_status":0},"head":{"message_type":3013}})");

    // answered (asked or not): no more questions
    s_sent.clear();
    // After a fresh init sends one question, an encrypted 2013 answer stops the polling from
    // sending more in the next 15 s.
    ASSERT_EQ(verify_open_index_init(), 0);
    json_ptr body(cJSON_CreateString(aes_ecb_base64(R"({"verify_status":1})", "k3yForThisTest16").c_str()));
    ASSERT_EQ(message2013_recverigy_open(body.get()), 0);
    for (int64_t t = 100; t <= 15000; t += 100) {
        s_mono_ms = 120000 + t;
        verify_open_query_poll();
    }
    EXPECT_EQ(payloads_of(3013).size(), 1u);
}

TEST_F(Verify, RequestIdsComeFromTheWholeAlphabet)
{
    std::set<std::string> ids;
    std::set<char> chars;
    // 2000 ids are all distinct and together use all 62 letters and digits.
    for (int i = 0; i < 2000; i++) {
        char* id = generate_random_id();
        ASSERT_NE(id, nullptr);
        ASSERT_EQ(strlen(id), 10u);
        ids.insert(id);
        chars.insert(id, id + 10);
        free(id);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(chars.size(), 62u);
}

// Through the dispatcher: a refused phone cannot drive, and its drive
// commands are no sign of life for the watchdog.
TEST_F(Verify, RefusedPhoneIsNoSignOfLife)
{
    // Static so the capture-less handler lambda can reach it.
    static std::vector<int> driven;
    driven.clear();
    mqtt_handlers_t& h = mqtt_handlers();
    h.device_walk_control = [](int, pwm_ctrl_t* c) {
        driven.push_back(c->val);
        return command_effect_t::moving;
    };
    h.verify_gate = verify_gate;
    h.message2006_verify = message2006_verify;
    h.message2013_recverigy_open = message2013_recverigy_open;
    auto deliver = [](const std::string& json) {
        json_ptr doc(cJSON_Parse(json.c_str()));
        return device_message_receive(doc.get());
    };
    // Reads g_devcontrol_exit_count under its mutex and, when set is not negative, replaces it;
    // the old value is returned.
    auto watchdog = [](int set) {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        int was = g_devcontrol_exit_count;
        if (set >= 0)
            g_devcontrol_exit_count = set;
        return was;
    };
    const std::string drive = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":150},)"
                              R"("pin_setctrl":{},"token":"phone","token_time":")" +
                              std::to_string(kNowS + 3600) + R"("}})";
    // Verification is switched on through the dispatcher with an encrypted 2013.
    ASSERT_EQ(deliver(R"({"head":{"message_type":2013},"body":")" +
                      aes_ecb_base64(R"({"verify_status":1})", "k3yForThisTest16") + "\"}"),
              0);
    // The counter is set to 3 before each drive: an allowed drive sets it to 0, a blocked one
    // leaves it at 3.
    watchdog(3);
    ASSERT_EQ(deliver(drive), 0);
    EXPECT_EQ(watchdog(-1), 0);
    // Each round refuses the newest request: rounds 0 and 1 leave the token running and send the
    // next retry, round 2 is the third refusal and blocks, so 150 is driven three times.
    for (int i = 0; i < 3; i++) {
        std::vector<request_t> r = requests();
        ASSERT_EQ(r.size(), static_cast<size_t>(i + 1));
        deliver(R"({"head":{"message_type":2006},"body":{"status":"0","only_id":")" + r.back().id + "\"}}");
        // A second later, so each drive after a refusal passes the retry wait and sends the next
        // request.
        s_mono_ms += 1000;
        watchdog(3);
        ASSERT_EQ(deliver(drive), 0);
        EXPECT_EQ(watchdog(-1), i < 2 ? 0 : 3) << i;
    }
    EXPECT_EQ(driven, (std::vector<int>{150, 150, 150}));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "验证不通过"));
}

// Two real brokers: each request goes out through both, each answer comes
// back through both, and still only the third refused request blocks.
TEST_F(Verify, OneAnswerPerRequestThroughTwoBrokers)
{
    // Real publisher and real clocks: requests go out through the pool to both brokers.
    verify_set_publisher_for_test(nullptr);
    verify_set_clocks_for_test(nullptr, nullptr);
    MosquittoBroker a;
    BrokerOptions ob;
    ob.bind = "127.0.0.2";
    ob.port = a.port();
    MosquittoBroker b(ob);
    MqttProbe pa(a.host(), a.port()), pb(b.host(), b.port());
    ASSERT_TRUE(pa.subscribe(kNumber));
    ASSERT_TRUE(pb.subscribe(kNumber));
    settings_mutable().startup_wait_scale = 0.001;
    settings_mutable().mqtt_credential = "qeltu";
    settings_mutable().mqtt_port = a.port();
    deviceconfig_reset_for_test();
    snprintf(g_mqtt_cam_config_t->mqtt_host[0], sizeof g_mqtt_cam_config_t->mqtt_host[0], "127.0.0.1");
    snprintf(g_mqtt_cam_config_t->mqtt_host[1], sizeof g_mqtt_cam_config_t->mqtt_host[1], "127.0.0.2");
    g_mqtt_cam_config_t->mqtt_count = 2;
    mqtt_set_timing_for_test(50, 200, 30000, 100);
    mqtt_handlers().message2006_verify = message2006_verify;
    std::thread worker([] { thread_mqtt_reconnect(nullptr); });
    // both connections subscribed to the command topic
    const std::string app2dev = std::string("app2dev/") + kNumber;
    // A slot counts as up once it is connected and its broker logged the command-topic
    // subscription under its client id.
    auto subscribed = [&](const MosquittoBroker& br, int slot) {
        return g_clients_t[slot].connected.load() &&
               br.log().find(std::string(g_clients_t[slot].client_id) + " 0 " + app2dev) != std::string::npos;
    };
    const bool up = eventually([&] { return subscribed(a, 0) && subscribed(b, 1); }, 20000);

    VERIFIED_MODE.store(1);
    const std::string token = "two-broker-token";
    // Real wall clock, an hour ahead, since the injected clock was taken off.
    const std::string later = std::to_string(std::time(nullptr) + 3600);
    std::vector<std::string> ids;
    bool answered_three = up;
    for (int round = 0; answered_three && round < 3; round++) {
        // the first message, then the retries once a second has passed
        if (round > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_EQ(gate(token, later), kVerifyAllowed) << round;
        std::string id;
        // Takes the first only_id on this probe not seen in an earlier round; the same id must
        // arrive through both brokers.
        auto request_on = [&](const MqttProbe& p) {
            for (const std::string& m : p.payloads(kNumber)) {
                json_ptr doc(cJSON_Parse(m.c_str()));
                const char* got = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "body"), "only_id"));
                if (got && std::find(ids.begin(), ids.end(), got) == ids.end()) {
                    id = got;
                    return true;
                }
            }
            return false;
        };
        answered_three = eventually([&] { return request_on(pa); }) && eventually([&] { return request_on(pb); });
        if (!answered_three)
            break;
        ids.push_back(id);
        const std::string answer = R"({"head":{"message_type":2006},"body":{"status":"0","only_id":")" + id + "\"}}";
        pa.publish(app2dev, answer);
        pb.publish(app2dev, answer);
        // Both brokers deliver the answer; the round ends once the second copy is logged as
        // ignored, one such line per round.
        answered_three = eventually([&] { return lines_with("answered already, ignored") == ids.size(); });
    }
    const bool blocked = gate(token, later) == kVerifyBlocked;
    // The pool is stopped and cleared before any ASSERT, which would return early with the worker
    // thread still joinable.
    mqtt_stop_for_test();
    worker.join();
    g_mqtt_cam_config_t->mqtt_count = 0;
    mqtt_init();
    ASSERT_TRUE(up);
    ASSERT_TRUE(answered_three) << ids.size();
    // Two refusals logged as such, then one block on the third.
    EXPECT_EQ(lines_with("验证不通过，第"), 2u);
    EXPECT_EQ(lines_with("topic验证超过3次不通过"), 1u);
    EXPECT_TRUE(blocked);
}

}  // namespace
