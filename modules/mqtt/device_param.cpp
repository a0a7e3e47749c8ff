/*
 * Posts the device number as JSON to the parameter service and copies the answer's buzzer, voltage
 * and shot-speed values into shared device state. request_date_open builds the body with
 * wirte_json, sends the POST with the common time limits and hands the response body to
 * analysis_request_json. request_date only writes a log line.
 */
#include "mqtt/device_param.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/json_ptr.h"
#include "core/device_id.h"
#include "core/device_state.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "mqtt/http_common.h"

namespace {

}  // namespace

int request_date(void)
{
    my_zlog_info("HTTP Mode 2: 执行代码B");
    return 0;
}

// Returns a string printed by cJSON that the caller must free, or null when the object cannot be
// created.
char* wirte_json(void)
{
    json_ptr doc(cJSON_CreateObject());
    if (!doc)
        return nullptr;
    cJSON_AddStringToObject(doc.get(), "device_id", mqtt_topic_pure_number());
    return cJSON_PrintUnformatted(doc.get());
}

// Results: 1 for text that is not JSON, 2 with no "data", 3 with no "errCode", 6 for a nonzero
// numeric errCode, otherwise 0. A missing "errMsg" is only logged.
int analysis_request_json(const char* text)
{
    json_ptr root(cJSON_Parse(text));
    if (!root) {
        const char* at = cJSON_GetErrorPtr();
        fprintf(stderr, "Error before: [%s]\n", at ? at : "");
        return 1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!data) {
        my_zlog_warn("date数据段为空");
        return 2;
    }
    const cJSON* err_code = cJSON_GetObjectItemCaseSensitive(root.get(), "errCode");
    if (!err_code) {
        my_zlog_warn("errCode数据段为空");
        return 3;
    }
    if (!cJSON_GetObjectItemCaseSensitive(root.get(), "errMsg"))
        my_zlog_warn("errMsg数据段为空");
    // An errCode that is not a number passes this check, and the data fields are still applied.
    if (cJSON_IsNumber(err_code)) {
        g_errCodeValue = err_code->valueint;
        if (g_errCodeValue != 0)
            return 6;
    }
    const cJSON* buzzer = cJSON_GetObjectItemCaseSensitive(data, "enable_buzzer");
    if (cJSON_IsBool(buzzer))
        g_enable_buzzer_value = cJSON_IsTrue(buzzer);
    const cJSON* warn = cJSON_GetObjectItemCaseSensitive(data, "warn_voltage");
    if (cJSON_IsNumber(warn))
        g_warn_voltage_value = warn->valuedouble;
    const cJSON* err = cJSON_GetObjectItemCaseSensitive(data, "err_voltage");
    if (cJSON_IsNumber(err))
        g_err_voltage_value = err->valuedouble;
    const cJSON* shot = cJSON_GetObjectItemCaseSensitive(data, "shot_speed");
    // A value outside 0 to 1, such as 1.5, leaves the previous shot speed in place.
    if (cJSON_IsNumber(shot) && shot->valuedouble >= 0.0 && shot->valuedouble <= 1.0)
        g_shot_speed_value = shot->valuedouble;
    return 0;
}

int request_date_open(void)
{
    http_global_init();
    CURL* curl = curl_easy_init();
    if (!curl)
        return 1;
    char* payload = wirte_json();
    std::string url = settings().device_param_url + "/api/v1/device/config";
    http_body_t body;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // When wirte_json returned null, an empty JSON object is posted instead.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload ? payload : "{}");
    http_set_common(curl, &body, 5000, 8000);
    CURLcode rc = curl_easy_perform(curl);
    // The function returns 0 either way: a failed transfer goes only to standard error, and the
    // result of analysis_request_json is not passed on.
    if (rc != CURLE_OK)
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    else
        analysis_request_json(body.text());
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    free(payload);
    return 0;
}
