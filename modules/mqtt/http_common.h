// What every HTTPS request of the messaging module shares: the body
// collector and the transfer options (certificate and host name always
// verified, the "ca_file" setting or the system store, time limits).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

// Owner of an easy handle.
struct curl_deleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using curl_ptr = std::unique_ptr<CURL, curl_deleter>;

// Largest answer a request takes in (the configuration and parameter
// answers are a few kilobytes).
constexpr size_t kHttpBodyLimit = 256 * 1024;

// A response body growing in memory, always NUL-terminated once written;
// a transfer that would take it past limit fails.
struct http_body_t {
    char* memory = nullptr;
    size_t size = 0;
    size_t limit = kHttpBodyLimit;
    http_body_t() = default;
    http_body_t(const http_body_t&) = delete;
    http_body_t& operator=(const http_body_t&) = delete;
    ~http_body_t();
    const char* text() const { return memory ? memory : ""; }
};

// libcurl write callback appending to an http_body_t.
size_t writememorycallback(void* contents, size_t size, size_t nmemb, void* userp);

// libcurl's global set-up, once per process.
void http_global_init(void);

// Options of every request: body collector, user agent, TLS verification,
// CA bundle, connect and total limits (ms), no signals (worker threads).
void http_set_common(CURL* curl, http_body_t* body, long connect_ms, long total_ms);

// Only https, for the request and every redirect it follows. The one place
// that knows the option's two spellings (CURLOPT_PROTOCOLS_STR from libcurl
// 7.85; the board's Ubuntu has 7.81).
void http_https_only(CURL* curl);

// A value as one URL query component.
std::string http_escape(CURL* curl, const char* value);

// The host of a URL, with its port when it names one: what a failure may
// log (never the user, password or query, which can carry secrets).
std::string http_url_host(const std::string& url);
