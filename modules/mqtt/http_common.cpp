/*
 * Gathers HTTP answer bodies into a growing, NUL-terminated buffer capped at the body's limit, and
 * sets the options every transfer shares: write callback, TLS checks, optional CA file, timeouts
 * and no signals. http_global_init must run before any handle is made; http_set_common and
 * http_https_only are applied to each handle before its transfer. The escape and host helpers
 * serve URLs and log lines.
 */
#include "mqtt/http_common.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/settings.h"
#include "logger/logger.h"

http_body_t::~http_body_t() { free(memory); }

size_t writememorycallback(void* contents, size_t size, size_t nmemb, void* userp)
{
    size_t realsize = size * nmemb;
    // The first test keeps limit - realsize from wrapping; the second is size + realsize > limit
    // without overflow: with limit 1000, size 900 and a 200-byte chunk, 900 > 800 refuses it.
    // Returning 0 makes curl abort the transfer.
    auto* body = static_cast<http_body_t*>(userp);
    // an answer far beyond any configuration ends the transfer before it
    // is parsed
    if (realsize > body->limit || body->size > body->limit - realsize) {
        my_zlog_warn("HTTP answer over %zu bytes refused", body->limit);
        return 0;
    }
    // One extra byte keeps the buffer NUL-terminated after every chunk; a null memory makes
    // realloc act as malloc.
    char* grown = static_cast<char*>(realloc(body->memory, body->size + realsize + 1));
    if (!grown) {
        my_zlog_error("not enough memory (realloc returned NULL)");
        return 0;
    }
    body->memory = grown;
    memcpy(body->memory + body->size, contents, realsize);
    body->size += realsize;
    body->memory[body->size] = '\0';
    return realsize;
}

void http_global_init(void)
{
    static std::once_flag once;
    // curl_global_init is not thread-safe, so call_once runs it a single time, whichever thread
    // comes first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void http_set_common(CURL* curl, http_body_t* body, long connect_ms, long total_ms)
{
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writememorycallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    // Both the peer certificate and the host name are checked; an empty ca_file leaves curl's
    // built-in CA store.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& ca = settings().ca_file;
    if (!ca.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
    // Keeps curl from using signals for timeouts, which transfers on worker threads require.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

void http_https_only(CURL* curl)
{
#if CURL_AT_LEAST_VERSION(7, 85, 0)
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
}

std::string http_escape(CURL* curl, const char* value)
{
    // A length of 0 makes curl take the string's own length; a failed escape yields an empty
    // string.
    char* e = curl_easy_escape(curl, value, 0);
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

std::string http_url_host(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "(unparsable URL)";
    std::string out;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
        out = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK && part)
        out += std::string(":") + part;
    curl_free(part);
    return out;
}
