/*
 * Decides whether the device accepts token-bearing messages, and whether that check is switched on
 * at all. verify_gate and receive_jwt run the token check under g_verify_mutex. It compares the
 * token with the last one seen, queues 3006 check requests tagged with a fresh random id, and sets
 * g_verify_index (0 allows, 1 blocks); the queued messages are published only after the lock is
 * released. message2006_verify matches answers against the last sixteen issued ids, and a negative
 * answer is retried twice on a one-second pause before the token is blocked. A separate path asks
 * with 3013 whether checking is on, up to three times, and accepts a 2013 reply only when it
 * decrypts with the configured key.
 */
#include "mqtt/verify.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device_id.h"
#include "core/device_state.h"
#include "core/json_ptr.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/mqtt_client.h"

// 0 lets gated messages through and 1 blocks them; written by the token check and by 2006 answers,
// read by verify_gate right after the check.
std::atomic<int> g_verify_index{0};

namespace {

// When g_verify_count is above this, the next token check sends a fresh 3006 for the current token
// and resets the count to 0.
constexpr int kRecheckTicks = 12000;    // 60 s of 5 ms ticks
constexpr int kClearTicks = 12001;      // 2016: the next gated message checks again
// The first and second negative answers each schedule one resend; the third sets the block.
constexpr int kRetriedAnswers = 2;      // negative answers that are retried; the next blocks
constexpr int kRetryPauseS = 1;
// Includes the question sent by verify_open_index_init; polling gives up on the first poll at
// least three seconds after the third one.
constexpr int kQueryMax = 3;
constexpr int kQueryGapS = 3;           // whole seconds between 3013 questions
// Longer tokens are refused outright rather than truncated.
constexpr size_t kTokenMax = 1023;
constexpr size_t kIdLength = 10;
constexpr size_t kIssuedIds = 16;       // ids whose answers are recognised

const char kIdAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// answered is set by the first 2006 carrying this id, so the copies relayed through other brokers
// change nothing.
struct issued_id_t {
    std::string id;
    bool answered = false;
};

// Under g_verify_mutex.
struct verify_state_t {
    // Starts true so a fresh state does not block before any answer. While false, jwt_locked never
    // resets g_verify_index to 0, so only a positive answer reopens.
    bool service_ok = true;      // the server's last verdict on the pending token
    // Tells the first token apart from an empty last_seen.
    bool seen_any = false;
    std::string last_seen;
    std::string pending;
    std::string verified;
    // Only an answer carrying this id can give a positive verdict; answers to older issued ids
    // block.
    std::string request_id;
    // The newest ids last. Every 3006 goes out through every broker and
    // comes back once per broker: an answer counts once per id.
    std::vector<issued_id_t> issued;
    // Negative answers for pending since the last positive answer or token change.
    int retries = 0;
    int64_t retry_at_ms = 0;     // 0: none
    // Set by any 2013 that decrypts and parses, which stops polling.
    bool query_replied = false;
    bool query_gave_up = false;
    int query_sent = 0;
    int64_t query_last_s = 0;
};
// Every access in this file holds g_verify_mutex.
verify_state_t s_state;

// A null hook means the real publisher or clock.
std::atomic<verify_publish_fn_t> s_publish{nullptr};
std::atomic<int64_t (*)(void)> s_wall_ms{nullptr};
std::atomic<int64_t (*)(void)> s_mono_ms{nullptr};

// Wall-clock seconds, compared with token_time.
int64_t wall_s()
{
    auto fn = s_wall_ms.load();
    return (fn ? fn() : get_current_time_millis()) / 1000;
}

// Monotonic time drives the retry pause and the query gap, so wall-clock changes do not shift
// them.
int64_t mono_ms()
{
    auto fn = s_mono_ms.load();
    return fn ? fn() : get_monotonic_millis();
}

// Every message goes to mqtt_topic_pure_number() at QoS 0; the count of accepting slots is ignored
// by flush.
int publish(const std::string& payload)
{
    auto fn = s_publish.load();
    return (fn ? fn : mqtt_publish_to_all)(mqtt_topic_pure_number(), payload.c_str(), 0);
}

// Messages decided under the lock go out after it is released.
using outbox_t = std::vector<std::string>;

// Called with g_verify_mutex released, so publishing never runs inside the verify lock.
void flush(const outbox_t& out)
{
    for (const std::string& m : out)
        publish(m);
}

// {"body":{...},"head":{"message_type":N}}, or "" when it cannot be built.
std::string envelope(cJSON* body, int type)
{
    // Owns body: it is either attached to root, which json_ptr frees, or deleted here.
    json_ptr root(cJSON_CreateObject());
    cJSON* head = cJSON_CreateObject();
    if (!root || !body || !head) {
        cJSON_Delete(body);
        cJSON_Delete(head);
        return "";
    }
    cJSON_AddItemToObject(root.get(), "body", body);
    cJSON_AddNumberToObject(head, "message_type", type);
    cJSON_AddItemToObject(root.get(), "head", head);
    char* text = cJSON_PrintUnformatted(root.get());
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

// Tries OpenSSL first and falls back to getrandom; EINTR is retried, short reads continue, and an
// error or zero-length read fails.
bool random_bytes(unsigned char* buf, size_t n)
{
    if (RAND_bytes(buf, static_cast<int>(n)) == 1)
        return true;
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// 10 characters of the 62-character alphabet without a bias: bytes of 248
// and above (4 * 62) are drawn again.
bool make_id(char out[kIdLength + 1])
{
    // A round of 32 bytes keeps about 248 of every 256, so one round nearly always fills all 10
    // characters.
    size_t n = 0;
    while (n < kIdLength) {
        unsigned char buf[32];
        if (!random_bytes(buf, sizeof buf))
            return false;
        for (size_t i = 0; i < sizeof buf && n < kIdLength; i++)
            if (buf[i] < 248)
                out[n++] = kIdAlphabet[buf[i] % 62];
    }
    out[kIdLength] = '\0';
    return true;
}

// 3006 for the token with a new id that replaces the stored one. Locked.
void request_check(const std::string& token, outbox_t* out)
{
    // On failure nothing is queued and request_id and issued are untouched, so the previous
    // request stays current.
    char id[kIdLength + 1];
    if (!make_id(id)) {
        my_zlog_error("token request: no random source for the request id");
        return;
    }
    cJSON* body = cJSON_CreateObject();
    if (body) {
        cJSON_AddStringToObject(body, "data", token.c_str());
        cJSON_AddStringToObject(body, "only_id", id);
    }
    std::string msg = envelope(body, 3006);
    if (msg.empty())
        return;
    // With the 17th id the oldest is dropped, and a late answer to it is then unknown and blocks.
    s_state.request_id = id;
    s_state.issued.push_back({id, false});
    if (s_state.issued.size() > kIssuedIds)
        s_state.issued.erase(s_state.issued.begin());
    out->push_back(std::move(msg));
}

void set_count(int v) { g_verify_count.store(v); }  // g_verify_mutex held

// "token_time" as decimal seconds; text that does not start with digits is 0.
int64_t token_seconds(const char* text)
{
    // Stops at the first non-digit, so "123abc" gives 123; overflow saturates to INT64_MAX, which
    // never counts as expired.
    int64_t v = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
        if (v > (INT64_MAX - 9) / 10)
            return INT64_MAX;
        v = v * 10 + (*p - '0');
    }
    return v;
}

// The token check. Locked.
int jwt_locked(cJSON* body, outbox_t* out)
{
    // Returns 1 only for missing, empty, non-string or overlong fields. An expired token blocks
    // but still returns 0.
    const cJSON* token = cJSON_GetObjectItem(body, "token");
    const cJSON* time = cJSON_GetObjectItem(body, "token_time");
    if (!token || !time) {
        my_zlog_warn("JWT验证失败: token或token_time字段缺失");
        g_verify_index.store(1);
        return 1;
    }
    if (!cJSON_IsString(token) || !cJSON_IsString(time) || !token->valuestring[0] || !time->valuestring[0]) {
        my_zlog_error("JWT验证失败: token或token_time为空");
        g_verify_index.store(1);
        return 1;
    }
    // A longer token would be cut and then taken for another token that
    // shares its first 1023 characters.
    if (strlen(token->valuestring) > kTokenMax) {
        my_zlog_error("JWT验证失败: token longer than %zu characters", kTokenMax);
        g_verify_index.store(1);
        return 1;
    }
    const std::string tok = token->valuestring;
    const int64_t now_ms = mono_ms();

    verify_state_t& s = s_state;
    // A due retry goes out on the first token message at or after retry_at_ms, and always for
    // pending. If this message also carries a new token, both requests are queued and the new one
    // becomes request_id.
    if ((s.retries == 1 || s.retries == 2) && s.retry_at_ms != 0 && now_ms >= s.retry_at_ms) {
        s.retry_at_ms = 0;
        request_check(s.pending, out);
        my_zlog_info("距上次失败已过%d秒，发起第%d次重试验证, token=%s", kRetryPauseS, s.retries + 1,
                     verify_token_digest(s.pending.c_str()).c_str());
    }
    // retries is reset but service_ok is not, so a token blocked earlier keeps blocking until its
    // replacement gets a positive answer.
    if (!s.seen_any || tok != s.last_seen) {
        const bool first = !s.seen_any;
        s.seen_any = true;
        s.last_seen = tok;
        s.pending = tok;
        s.retries = 0;
        request_check(tok, out);
        set_count(0);
        my_zlog_info(first ? "首次token，发起验证, token=%s" : "token变化，发起验证, token=%s",
                     verify_token_digest(tok.c_str()).c_str());
    }
    // Checked after the request is queued, so even an expired new token is sent. Example:
    // token_time "1000" against a wall clock of 1000999 ms gives 1000 <= 1000, so it is expired.
    if (token_seconds(time->valuestring) <= wall_s()) {
        my_zlog_warn("JWT验证失败: token已过期, token=%s", verify_token_digest(tok.c_str()).c_str());
        g_verify_index.store(1);
        return 0;
    }
    // This clears a block left by an earlier malformed or expired message, unless the server's
    // verdict is negative.
    if (s.service_ok)
        g_verify_index.store(0);
    if (g_verify_count.load() > kRecheckTicks) {
        request_check(tok, out);
        set_count(0);
    }
    return 0;
}

// Shortened for the log: these texts come from outside.
std::string shown(const cJSON* item)
{
    if (!cJSON_IsString(item))
        return "(not a string)";
    std::string s = item->valuestring;
    return s.size() > 32 ? s.substr(0, 32) + "..." : s;
}

// A linear search over at most kIssuedIds entries; a non-string id matches nothing.
issued_id_t* find_issued(const cJSON* id)
{
    if (!cJSON_IsString(id))
        return nullptr;
    for (issued_id_t& i : s_state.issued)
        if (i.id == id->valuestring)
            return &i;
    return nullptr;
}

std::string query_message()
{
    cJSON* body = cJSON_CreateObject();
    if (body)
        cJSON_AddNumberToObject(body, "verify_status", 0);
    return envelope(body, 3013);
}

}  // namespace

// Gives the first four bytes of SHA-256 as eight hex digits, so logs can tell tokens apart without
// showing them.
std::string verify_token_digest(const char* token)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!token || EVP_Digest(token, strlen(token), md, &len, EVP_sha256(), nullptr) != 1 || len < 4)
        return "????????";
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    return hex;
}

// With VERIFIED_MODE at 0 it returns kVerifyOff without touching state or sending anything;
// otherwise the verdict is g_verify_index as the check left it.
int verify_gate(cJSON* body)
{
    outbox_t out;
    int verdict;
    {
        std::lock_guard<std::mutex> lock(g_verify_mutex);
        if (VERIFIED_MODE.load() == 0)
            return kVerifyOff;
        jwt_locked(body, &out);
        verdict = g_verify_index.load() == 0 ? kVerifyAllowed : kVerifyBlocked;
    }
    flush(out);
    return verdict;
}

// Runs the same check whatever VERIFIED_MODE is and returns jwt_locked's code.
int receive_jwt(cJSON* body)
{
    outbox_t out;
    int rc;
    {
        std::lock_guard<std::mutex> lock(g_verify_mutex);
        rc = jwt_locked(body, &out);
    }
    flush(out);
    return rc;
}

// Returns 0 for a positive, duplicate or retried answer, 1 for a malformed one, and 2 when it
// blocks.
int message2006_verify(cJSON* body)
{
    const cJSON* status = cJSON_GetObjectItem(body, "status");
    const cJSON* id = cJSON_GetObjectItem(body, "only_id");
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    verify_state_t& s = s_state;
    // An empty request id answers no request of ours: it is refused and leaves
    // the verdict alone (taken as an answer to another request it would block
    // the token).
    if (cJSON_IsString(id) && id->valuestring[0] == '\0') {
        my_zlog_warn("2006 with an empty only_id refused");
        return 1;
    }
    if (!status || !id) {
        my_zlog_warn("验证为空");
        g_verify_index.store(1);
        s.service_ok = false;
        return 1;
    }
    issued_id_t* issued = find_issued(id);
    if (issued && issued->answered) {
        my_zlog_info("2006 for request %s answered already, ignored", shown(id).c_str());
        return 0;
    }
    // An id that is unknown, or known but superseded, blocks. A known one is marked answered so
    // its copies are dropped.
    if (!issued || issued->id != s.request_id) {
        my_zlog_warn("获得验证错误，禁止使用, onlyid=%s status=%s", shown(id).c_str(), shown(status).c_str());
        if (issued)
            issued->answered = true;
        g_verify_index.store(1);
        s.service_ok = false;
        return 2;
    }
    issued->answered = true;
    // Only the string "1" counts as positive; a numeric 1 is treated as a negative answer.
    if (cJSON_IsString(status) && strcmp(status->valuestring, "1") == 0) {
        my_zlog_info("获得验证正确, onlyid=%s", shown(id).c_str());
        s.service_ok = true;
        g_verify_index.store(0);
        s.verified = s.pending;
        s.retries = 0;
        s.retry_at_ms = 0;
        return 0;
    }
    // At 3, retries no longer matches jwt_locked's retry test. Nothing is resent until a periodic
    // recheck or a new token gets a positive answer.
    s.retries++;
    const std::string digest = verify_token_digest(s.pending.c_str());
    if (s.retries <= kRetriedAnswers) {
        my_zlog_notice("验证不通过，第%d次，将在下次收到消息且距本次超过%ds后重试, token=%s", s.retries, kRetryPauseS,
                       digest.c_str());
        s.retry_at_ms = mono_ms() + kRetryPauseS * 1000;
        return 0;
    }
    my_zlog_warn("topic验证超过%d次不通过，禁止使用, token=%s", kRetriedAnswers + 1, digest.c_str());
    g_verify_index.store(1);
    s.service_ok = false;
    return 2;
}

// A 16-, 24- or 32-character key is used directly for AES-128, 192 or 256. Any other length is
// hashed with SHA-256 into an AES-256 key. The input is Base64 and unpadded by the final step. On
// success *out holds a malloc'd NUL-terminated string the caller frees.
int mqtt_aes_decrypt_body(const char* text, const char* key, char** out)
{
    if (!text || !key || !out)
        return -1;
    *out = nullptr;
    const size_t key_len = strlen(key);
    const EVP_CIPHER* cipher = nullptr;
    unsigned char digest[32];
    const unsigned char* key_bytes = reinterpret_cast<const unsigned char*>(key);
    switch (key_len) {
    case 16:
        cipher = EVP_aes_128_ecb();
        break;
    case 24:
        cipher = EVP_aes_192_ecb();
        break;
    case 32:
        cipher = EVP_aes_256_ecb();
        break;
    default: {
        unsigned int n = 0;
        if (EVP_Digest(key, key_len, digest, &n, EVP_sha256(), nullptr) != 1 || n != sizeof digest)
            return -1;
        cipher = EVP_aes_256_ecb();
        key_bytes = digest;
    }
    }

    const size_t text_len = strlen(text);
    // Keeps the length within the int that EVP_DecodeUpdate takes.
    if (text_len > static_cast<size_t>(INT32_MAX) / 2)
        return -1;
    // Base64 gives 3 bytes per 4 characters plus slack: 24 characters need at most 18 of the 22
    // bytes.
    std::vector<unsigned char> raw(text_len * 3 / 4 + 4);
    int decoded = 0;
    {
        std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> b64(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
        if (!b64)
            return -1;
        EVP_DecodeInit(b64.get());
        int n = 0, tail = 0;
        if (EVP_DecodeUpdate(b64.get(), raw.data(), &n, reinterpret_cast<const unsigned char*>(text),
                             static_cast<int>(text_len)) < 0 ||
            EVP_DecodeFinal(b64.get(), raw.data() + n, &tail) != 1)
            return -1;
        decoded = n + tail;
    }
    if (decoded <= 0)
        return -1;

    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key_bytes, nullptr) != 1)
        return -1;
    // EVP_DecryptUpdate may write up to one block more than its input.
    std::vector<unsigned char> plain(static_cast<size_t>(decoded) + 32);
    int n = 0, tail = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &n, raw.data(), decoded) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1)
        return -1;
    const size_t len = static_cast<size_t>(n + tail);
    char* result = static_cast<char*>(malloc(len + 1));
    if (!result)
        return -1;
    memcpy(result, plain.data(), len);
    result[len] = '\0';
    *out = result;
    return 0;
}

// A plain object is refused. Only a string body that decrypts with settings().verify_key and holds
// a numeric verify_status of 0 or 1 changes VERIFIED_MODE. Other numbers still mark the query as
// replied.
int message2013_recverigy_open(cJSON* body)
{
    if (!body) {
        my_zlog_warn("2013 body为空");
        return -1;
    }
    if (cJSON_IsObject(body)) {
        my_zlog_warn("2013 必须加密下发，明文拒绝");
        return -1;
    }
    if (!cJSON_IsString(body)) {
        my_zlog_warn("2013 body类型无效");
        return -1;
    }
    char* plain = nullptr;
    if (mqtt_aes_decrypt_body(body->valuestring, settings().verify_key.c_str(), &plain) != 0) {
        my_zlog_warn("2013 body解密失败");
        return -1;
    }
    json_ptr doc(cJSON_Parse(plain));
    free(plain);
    if (!doc) {
        my_zlog_warn("2013 解密后JSON解析失败");
        return -1;
    }
    const cJSON* status = cJSON_GetObjectItem(doc.get(), "verify_status");
    if (!cJSON_IsNumber(status)) {
        my_zlog_warn("2013 解密后缺少verify_status");
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    s_state.query_replied = true;
    s_state.query_gave_up = false;
    // An exact comparison, so 1.5 falls through as invalid.
    if (status->valuedouble == 1) {
        VERIFIED_MODE.store(1);
        my_zlog_info("开启验证成功(加密校验通过), verify_status=1");
        return 0;
    }
    if (status->valuedouble == 0) {
        VERIFIED_MODE.store(0);
        my_zlog_info("关闭验证成功(加密校验通过), verify_status=0");
        return 0;
    }
    my_zlog_warn("2013 verify_status无效: %d", status->valueint);
    return -1;
}

int mqtt_verify_clear_send(const char* status)
{
    cJSON* body = cJSON_CreateObject();
    if (body) {
        cJSON_AddStringToObject(body, "verify_clear_item", "clear");
        cJSON_AddStringToObject(body, "verify_clear_status", status ? status : "2");
    }
    std::string msg = envelope(body, 3021);
    if (msg.empty())
        return -1;
    publish(msg);
    return 0;
}

// Answers with "2" when the item is missing or not a string, "0" when it is not "clear", and "1"
// after the count is set.
int mqtt_verify_data_clear(cJSON* body)
{
    const cJSON* item = cJSON_GetObjectItem(body, "verify_clear_item");
    if (!cJSON_IsString(item)) {
        my_zlog_warn("verify_clear_item 字段不存在或不是字符串类型");
        return mqtt_verify_clear_send("2");
    }
    if (strcmp(item->valuestring, "clear") != 0)
        return mqtt_verify_clear_send("0");
    {
        std::lock_guard<std::mutex> lock(g_verify_mutex);
        set_count(kClearTicks);
    }
    return mqtt_verify_clear_send("1");
}

// pending is not changed, so a negative answer to this request schedules resends of pending, not
// of this token.
int send_jwtser(const char* token)
{
    if (!token)
        return -1;
    outbox_t out;
    {
        std::lock_guard<std::mutex> lock(g_verify_mutex);
        request_check(token, &out);
    }
    flush(out);
    // Reflects only whether the message was built, not whether any broker took it.
    return out.empty() ? -1 : 0;
}

// A single 3013 outside the bookkeeping; it does not count toward query_sent.
int message_sendopen_verify(void)
{
    std::string msg = query_message();
    if (msg.empty())
        return -1;
    publish(msg);
    return 0;
}

// If the message cannot be built, query_sent stays 0 and polling never sends again.
int verify_open_index_init(void)
{
    const std::string msg = query_message();
    {
        std::lock_guard<std::mutex> lock(g_verify_mutex);
        s_state.query_replied = false;
        s_state.query_gave_up = false;
        s_state.query_sent = 0;
        s_state.query_last_s = 0;
        if (msg.empty())
            return -1;
        s_state.query_sent = 1;
        s_state.query_last_s = mono_ms() / 1000;
    }
    publish(msg);
    my_zlog_info("发送验证开关查询(3013), 第%d/%d次", 1, kQueryMax);
    return 0;
}

// The gap is in whole seconds: last sent at 10.9 s (stored as 10), a poll at 13.0 s gives 3 and
// sends, only about 2.1 s later.
void verify_open_query_poll(void)
{
    int count;
    {
        std::lock_guard<std::mutex> lock(g_verify_mutex);
        verify_state_t& s = s_state;
        const int64_t now_s = mono_ms() / 1000;
        if (s.query_replied || s.query_gave_up || s.query_sent == 0 || now_s - s.query_last_s < kQueryGapS)
            return;
        if (s.query_sent >= kQueryMax) {
            s.query_gave_up = true;
            my_zlog_warn("验证开关查询(3013)已发送%d次仍未收到后端2013回复，停止重试", kQueryMax);
            return;
        }
        count = ++s.query_sent;
        s.query_last_s = now_s;
    }
    if (message_sendopen_verify() == 0)
        my_zlog_info("发送验证开关查询(3013), 第%d/%d次", count, kQueryMax);
}

// Returns a strdup'd id the caller frees, or null when no random bytes are available.
char* generate_random_id(void)
{
    char id[kIdLength + 1];
    if (!make_id(id))
        return nullptr;
    return strdup(id);
}

void verify_set_publisher_for_test(verify_publish_fn_t fn) { s_publish.store(fn); }

void verify_set_clocks_for_test(int64_t (*wall_ms)(void), int64_t (*mono)(void))
{
    s_wall_ms.store(wall_ms);
    s_mono_ms.store(mono);
}

// Leaves checking off, the verdict allowed, and all request and query state empty.
void verify_reset_for_test(void)
{
    std::lock_guard<std::mutex> lock(g_verify_mutex);
    s_state = verify_state_t{};
    VERIFIED_MODE.store(0);
    g_verify_index.store(0);
    g_verify_count.store(6000);
}
