#include "mqtt/device_config.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/json_ptr.h"
#include "core/device_id.h"
#include "core/settings.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "mqtt/handlers.h"

namespace {

mqtt_cam_config_t s_mqtt_cam_config;

// Both requests get the same limits: a service that accepts and never
// answers must not hold start-up for ever.
constexpr long kConnectLimitMs = 5000;
constexpr long kTotalLimitMs = 8000;

enum class get_result { ok, no_handle, transfer_failed };

// One GET of the configuration. status is the HTTP status when the
// transfer worked; error the library's text when it did not.
// reason: the library's detailed text for the log (which certificate
// check, which connection failed).
get_result config_get(http_body_t* body, long* status, std::string* error, std::string* reason)
{
    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (!curl)
        return get_result::no_handle;
    std::string url = deviceconfig_request_url();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    http_set_common(curl.get(), body, kConnectLimitMs, kTotalLimitMs);
    char detail[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        *error = curl_easy_strerror(rc);
        *reason = detail[0] ? detail : *error;
        return get_result::transfer_failed;
    }
    *status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, status);
    return get_result::ok;
}

void apply_language_of(const cJSON* data)
{
    const cJSON* more = cJSON_GetObjectItemCaseSensitive(data, "moreInfo");
    const cJSON* lang = cJSON_GetObjectItemCaseSensitive(more, "language");
    if (cJSON_IsString(lang) && lang->valuestring[0])
        apply_region_language_code(lang->valuestring);
    else
        apply_region_language_code("CN");
}

void set_language(const char* lang)
{
    auto fn = mqtt_handlers().audio_set_language;
    if (fn)
        fn(lang);
    else
        mqtt_handler_missing("audio_set_language");
}

}  // namespace

mqtt_cam_config_t* const g_mqtt_cam_config_t = &s_mqtt_cam_config;

std::string deviceconfig_request_url(void)
{
    std::string url = settings().config_base_url + "/device/getConfig?deviceNo=";
    http_global_init();
    curl_ptr curl(curl_easy_init());
    if (curl)
        url += http_escape(curl.get(), mqtt_topic_pure_number());
    return url;
}

void default_device_mqtt_cam(void)
{
    snprintf(s_mqtt_cam_config.mqtt_host[0], sizeof s_mqtt_cam_config.mqtt_host[0], "%s",
             settings().default_broker.c_str());
    s_mqtt_cam_config.mqtt_count = 1;
    snprintf(s_mqtt_cam_config.video_url, sizeof s_mqtt_cam_config.video_url, "%s",
             settings().default_stream_url.c_str());
}

void apply_region_language_code(const char* code)
{
    if (!code || !code[0]) {
        set_language("zh");
        return;
    }
    if (strcasecmp(code, "CN") == 0 || strcasecmp(code, "ZH") == 0) {
        my_zlog_info("区域语言: 中文 (CN)");
        set_language("zh");
    } else if (strcasecmp(code, "EN") == 0) {
        my_zlog_info("区域语言: 英语 (EN)");
        set_language("EN");
    } else {
        my_zlog_warn("未知区域语言: %s，默认中文", code);
        set_language("zh");
    }
}

namespace {

// An answer that named no broker (no "data", no "mqtt" list, an empty one)
// means the default broker, as an error answer does, never a run with none.
// The answer's stream page stands; with none at all, the default page. 0.
int default_broker_if_none()
{
    if (s_mqtt_cam_config.mqtt_count > 0)
        return 0;
    my_zlog_error("getConfig: no broker in the answer, default broker %s", settings().default_broker.c_str());
    snprintf(s_mqtt_cam_config.mqtt_host[0], sizeof s_mqtt_cam_config.mqtt_host[0], "%s",
             settings().default_broker.c_str());
    s_mqtt_cam_config.mqtt_count = 1;
    if (!s_mqtt_cam_config.video_url[0])
        snprintf(s_mqtt_cam_config.video_url, sizeof s_mqtt_cam_config.video_url, "%s",
                 settings().default_stream_url.c_str());
    return 0;
}

// The string elements of a "mqtt" array into out, in order; the count.
int read_broker_list(const cJSON* hosts, char (*out)[256])
{
    int count = 0;
    const cJSON* h;
    cJSON_ArrayForEach(h, hosts) {
        if (!cJSON_IsString(h))
            continue;
        size_t len = strlen(h->valuestring);
        if (len > kMaxBrokerHostLength) {
            // a cut name would be another host
            my_zlog_error("broker host of %zu characters refused (at most %zu)", len, kMaxBrokerHostLength);
            continue;
        }
        if (count == 10) {
            my_zlog_warn("more than 10 brokers configured; %s and later ones ignored", h->valuestring);
            break;
        }
        snprintf(out[count], sizeof out[count], "%s", h->valuestring);
        count++;
    }
    return count;
}

}  // namespace

int parse_device_config(const char* text)
{
    json_ptr root(cJSON_Parse(text));
    if (!root)
        return -1;
    // Any code but 200 is an error answer, with its "message" or without.
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
    if (code && !(cJSON_IsNumber(code) && code->valuedouble == 200)) {
        my_zlog_error("code error");
        default_device_mqtt_cam();
        return -1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!data)
        return default_broker_if_none();

    const cJSON* hosts = cJSON_GetObjectItemCaseSensitive(data, "mqtt");
    if (cJSON_IsArray(hosts))
        s_mqtt_cam_config.mqtt_count = read_broker_list(hosts, s_mqtt_cam_config.mqtt_host);
    const cJSON* video = cJSON_GetObjectItemCaseSensitive(data, "videoUrlForDevice");
    if (cJSON_IsString(video))
        snprintf(s_mqtt_cam_config.video_url, sizeof s_mqtt_cam_config.video_url, "%s", video->valuestring);
    apply_language_of(data);
    return default_broker_if_none();
}

int deviceconfig_mqtt_video_init(void)
{
    http_body_t body;
    long status = 0;
    std::string error, reason;
    switch (config_get(&body, &status, &error, &reason)) {
    case get_result::no_handle:
        fprintf(stderr, "Failed to initialize CURL\n");
        my_zlog_error("Failed to initialize CURL");
        default_device_mqtt_cam();
        return -1;
    case get_result::transfer_failed: {
        // which service and why, without the user, password or query
        const std::string host = http_url_host(settings().config_base_url);
        // on the terminal once for the three attempts, with the host
        notice_failure("config", "curl_easy_perform() failed: " + error + " (configuration service at " + host + ")");
        my_zlog_error("curl_easy_perform() failed");
        my_zlog_error("configuration service at %s: %s", host.c_str(), reason.c_str());
        default_device_mqtt_cam();
        return -1;
    }
    case get_result::ok:
        notice_cleared("config");
        break;
    }
    // An answer that is not the configuration means the defaults, as an
    // error answer does, never a run with no broker at all.
    if (status != 200) {
        my_zlog_error("getConfig HTTP status %ld", status);
        default_device_mqtt_cam();
        return 0;
    }
    json_ptr root(cJSON_Parse(body.text()));
    if (!cJSON_IsObject(root.get())) {
        const char* at = root ? body.text() : cJSON_GetErrorPtr();
        fprintf(stderr, "JSON parse error: %s\n", at ? at : "");
        my_zlog_error("JSON parse error");
        default_device_mqtt_cam();
        return 0;
    }
    parse_device_config(body.text());
    return 0;
}

int http_mqtt_video_init(void)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        if (deviceconfig_mqtt_video_init() == 0) {
            my_zlog_info("http_mqtt_video_init success");
            return 0;
        }
    }
    my_zlog_error("http_mqtt_video_init failure");
    return -1;
}

int deviceconfig_refetch_brokers(std::string* why)
{
    http_body_t body;
    long status = 0;
    std::string error, reason;
    switch (config_get(&body, &status, &error, &reason)) {
    case get_result::no_handle:
        *why = "no transfer handle";
        return -1;
    case get_result::transfer_failed:
        *why = error + " (configuration service at " + http_url_host(settings().config_base_url) + ")";
        my_zlog_warn("getConfig 请求失败: %s", reason.c_str());
        return -1;
    case get_result::ok:
        break;
    }
    if (status != 200) {
        *why = "HTTP status " + std::to_string(status);
        return -1;
    }
    // Only the configuration itself replaces the list the pool has: an
    // error answer here means "try later", not the default broker.
    json_ptr root(cJSON_Parse(body.text()));
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
    if (!cJSON_IsObject(root.get()) || !cJSON_IsNumber(code) || code->valuedouble != 200) {
        *why = "not a configuration answer";
        return -1;
    }
    const cJSON* hosts = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "data"), "mqtt");
    char list[10][256];
    const int count = cJSON_IsArray(hosts) ? read_broker_list(hosts, list) : 0;
    if (count == 0) {
        *why = "the answer names no broker";
        return -1;
    }
    bool same = count == s_mqtt_cam_config.mqtt_count;
    for (int i = 0; same && i < count; i++)
        same = strcmp(list[i], s_mqtt_cam_config.mqtt_host[i]) == 0;
    if (same)
        return 0;
    memcpy(s_mqtt_cam_config.mqtt_host, list, sizeof list);
    s_mqtt_cam_config.mqtt_count = count;
    return 1;
}

int fetch_device_config_json(http_body_t* buffer)
{
    long status = 0;
    std::string error, reason;
    get_result r = config_get(buffer, &status, &error, &reason);
    if (r == get_result::no_handle)
        error = "no transfer handle";
    if (r != get_result::ok) {
        my_zlog_warn("getConfig 请求失败: %s", error.c_str());
        return -1;
    }
    if (status != 200) {
        my_zlog_warn("getConfig 请求失败: HTTP %ld", status);
        return -1;
    }
    return 0;
}

int device_fetch_region_language(void)
{
    http_body_t body;
    if (fetch_device_config_json(&body) != 0)
        return -1;
    json_ptr root(cJSON_Parse(body.text()));
    if (!root) {
        my_zlog_warn("getConfig JSON 解析失败");
        return -1;
    }
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "code");
    if (!cJSON_IsNumber(code) || code->valuedouble != 200) {
        my_zlog_warn("getConfig 返回码异常");
        return -1;
    }
    apply_language_of(cJSON_GetObjectItemCaseSensitive(root.get(), "data"));
    return 0;
}

void deviceconfig_reset_for_test(void) { memset(&s_mqtt_cam_config, 0, sizeof s_mqtt_cam_config); }
