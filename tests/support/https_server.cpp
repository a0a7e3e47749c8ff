/*
 * A loopback HTTP server for tests, with optional TLS. The constructor loads the certificate,
 * binds a kernel-chosen port and starts an accept thread; that thread gives each connection its
 * own thread running serve. serve reads and parses each request, has answer_for record it and pick
 * an answer (handler, then the queued script, then the default) under mu_, and writes the answer.
 * stop sets stopping_, wakes accept with a shutdown, joins the accept thread, wakes delayed
 * answers through stop_cv_ and joins every connection thread.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "support/test_ca.h"

namespace testsupport {

namespace {

// Codes not listed get the generic phrase "Status"; the status line is still well formed.
const char* reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// One connection's byte stream, with or without TLS.
struct Stream {
    int fd;
    SSL* ssl = nullptr;
    // Gives the byte count, 0 at end of stream, or below 0 on error, including the receive timeout
    // that accept_loop sets.
    int read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); }
    // A write may take only part of the data, so it loops; the first failed or zero-byte write
    // gives false and the rest goes unsent.
    bool write_all(const std::string& s)
    {
        size_t off = 0;
        while (off < s.size()) {
            int n = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                        : static_cast<int>(::write(fd, s.data() + off, s.size() - off));
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
};

// "GET /x HTTP/1.1" gives method "GET" and target "/x"; a first line without two spaces fails.
// Header lines lie between the first line and header_end, the index of "\r\n\r\n"; with no
// headers, pos starts at header_end + 2 and the loop is skipped.
bool parse_request(const std::string& raw, size_t header_end, HttpRequest* req, size_t* content_length)
{
    size_t line_end = raw.find("\r\n");
    std::string first = raw.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return false;
    req->method = first.substr(0, sp1);
    req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    *content_length = 0;
    size_t pos = line_end + 2;
    while (pos < header_end) {
        size_t e = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        // A header line without a colon is skipped.
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // Only leading spaces are trimmed; trailing ones stay in the value.
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        if (strcasecmp(name.c_str(), "Content-Length") == 0)
            *content_length = static_cast<size_t>(std::strtoul(value.c_str(), nullptr, 10));
        req->headers.emplace_back(name, value);
    }
    return true;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const
{
    // The first header of that name wins.
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return "";
}

HttpsServer::HttpsServer(HttpsServerOptions options) : options_(std::move(options))
{
    // a client that hangs up mid-handshake must not kill the test process
    signal(SIGPIPE, SIG_IGN);
    if (options_.tls) {
        const TestCa& ca = test_ca();
        if (options_.cert_file.empty())
            options_.cert_file = ca.server_cert;
        if (options_.key_file.empty())
            options_.key_file = ca.server_key;
        // A certificate or key that does not load throws, so the server is never built.
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("https server: certificate or key not usable");
        ctx_ = ctx;
    }
    // a is zeroed, so its port is 0 and bind lets the kernel pick a free one; getsockname reads it
    // back.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, options_.bind.c_str(), &a.sin_addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0)
        throw std::runtime_error("https server: cannot listen");
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, once the socket, port_ and ctx_ are all set.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer()
{
    stop();
    if (ctx_)
        SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::base_url() const
{
    return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

void HttpsServer::push(HttpResponse response)
{
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back(std::move(response));
}

void HttpsServer::set_default(HttpResponse response)
{
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(response);
}

void HttpsServer::set_handler(std::function<HttpResponse(const HttpRequest&)> handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpsServer::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t HttpsServer::request_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

void HttpsServer::stop()
{
    // exchange lets only the first call do the work, so the destructor after an explicit stop()
    // returns at once.
    if (stopping_.exchange(true))
        return;
    shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
    if (accept_thread_.joinable())
        accept_thread_.join();
    // Closed only after the accept thread has been joined, so accept4 never runs on a closed or
    // reused descriptor number.
    close(listen_fd_);
    // Wakes connection threads waiting out a delay_ms in serve.
    stop_cv_.notify_all();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The accept thread is joined, so no thread is added after this swap; joining outside mu_
        // matters because connection threads take mu_ in answer_for and for delays.
        threads.swap(conn_threads_);
    }
    for (std::thread& t : threads)
        t.join();
}

void HttpsServer::accept_loop()
{
    while (!stopping_.load()) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // An error while stopping ends the loop; any other error is retried.
        if (fd < 0) {
            if (stopping_.load())
                return;
            continue;
        }
        connections_++;
        // A ten-second receive timeout bounds how long a silent client keeps its thread in read,
        // and with it how long stop() waits to join it.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Held because stop() swaps the vector out under the same lock.
        std::lock_guard<std::mutex> lock(mu_);
        conn_threads_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

// Every request is recorded, even those the handler answers. The handler runs with mu_ held, so a
// handler that calls push, requests or another locking method here blocks on it.
HttpResponse HttpsServer::answer_for(const HttpRequest& request)
{
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    if (handler_)
        return handler_(request);
    if (!script_.empty()) {
        HttpResponse r = std::move(script_.front());
        script_.pop_front();
        return r;
    }
    return default_;
}

void HttpsServer::serve(int fd)
{
    Stream s{fd};
    if (ctx_) {
        s.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(s.ssl, fd);
        // A refused handshake counts as failed and ends the connection with no request recorded.
        if (SSL_accept(s.ssl) != 1) {
            failed_handshakes_++;
            SSL_free(s.ssl);
            return;
        }
    }
    // raw lives across requests, so bytes of a next request that came with the current one are
    // kept for the next round.
    std::string raw;
    char buf[4096];
    for (bool more = true; more && !stopping_.load();) {
        size_t header_end = std::string::npos;
        HttpRequest req;
        size_t content_length = 0;
        bool ok = false;
        for (;;) {
            // The headers are parsed once per request, as soon as the blank line has arrived; a
            // bad request line ends the connection unanswered.
            if (header_end == std::string::npos) {
                header_end = raw.find("\r\n\r\n");
                if (header_end != std::string::npos && !parse_request(raw, header_end, &req, &content_length))
                    break;
            }
            // Waits for the whole body: with header_end 100 and Content-Length 5, raw needs 109
            // bytes and the body is bytes 104 to 108.
            if (header_end != std::string::npos && raw.size() >= header_end + 4 + content_length) {
                req.body = raw.substr(header_end + 4, content_length);
                raw.erase(0, header_end + 4 + content_length);
                ok = true;
                break;
            }
            // End of stream, an error or the ten-second timeout ends the connection without an
            // answer.
            int n = s.read(buf, sizeof buf);
            if (n <= 0)
                break;
            raw.append(buf, static_cast<size_t>(n));
        }
        if (!ok)
            break;
        HttpResponse r = answer_for(req);
        if (r.delay_ms > 0) {
            // Waiting on stop_cv_ under mu_ lets stop() end the delay early.
            std::unique_lock<std::mutex> lock(mu_);
            stop_cv_.wait_for(lock, std::chrono::milliseconds(r.delay_ms), [this] { return stopping_.load(); });
        }
        if (r.close_without_answer || stopping_.load())
            break;
        // A connection stays open only with keep_alive, a whole body and no "Connection: close"
        // from the client.
        more = options_.keep_alive && r.cut_body_at < 0 && strcasecmp(req.header("Connection").c_str(), "close") != 0;
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
        out += "Content-Type: " + r.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        for (const auto& h : r.headers)
            out += h.first + ": " + h.second + "\r\n";
        out += more ? "\r\n" : "Connection: close\r\n\r\n";
        // A cut answer still announces the full Content-Length but sends only cut_body_at bytes;
        // more is false then, so the connection closes after it.
        out += r.cut_body_at >= 0 ? r.body.substr(0, static_cast<size_t>(r.cut_body_at)) : r.body;
        if (!s.write_all(out))
            break;
    }
    if (s.ssl) {
        SSL_shutdown(s.ssl);
        SSL_free(s.ssl);
    }
}

}  // namespace testsupport
