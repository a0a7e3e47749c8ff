// A small HTTPS (or plain HTTP) server on loopback that answers with
// scripted responses and records every request it got.
//
//   testsupport::HttpsServer server;                  // TLS with the test CA's
//                                                     // "localhost" certificate
//   server.push({200, R"({"code":200})"});            // answers, in order
//   server.set_default({500, "down"});                // once the script is used up
//   ... request server.base_url() + "/device/getConfig?deviceNo=X",
//       trusting testsupport::test_ca().ca_cert ...
//   EXPECT_EQ(server.requests()[0].target, "/device/getConfig?deviceNo=X");
//
// Each connection carries one request and is closed after the answer
// ("Connection: close"), unless the options keep connections alive. A response can wait before answering (delay_ms),
// or close the connection without any answer. For a certificate the client
// must refuse, pass test_ca().other_cert / other_key in the options.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;               // wait before answering
    bool close_without_answer = false;
    // Further header lines ("Location", ...), sent as given.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // >= 0: announces the whole body but sends only this many bytes of it,
    // then closes the connection (a transfer cut short).
    long cut_body_at = -1;
};

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of this name (case ignored), or "".
    std::string header(const std::string& name) const;
};

struct HttpsServerOptions {
    bool tls = true;
    std::string cert_file;  // "" = test_ca().server_cert
    std::string key_file;   // "" = test_ca().server_key
    std::string bind = "127.0.0.1";
    // Serve further requests on a connection until the client closes it,
    // as a storage server does (off: one request per connection).
    bool keep_alive = false;
};

class HttpsServer {
public:
    explicit HttpsServer(HttpsServerOptions options = {});
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "https://localhost:<port>" ("http://..." without TLS).
    std::string base_url() const;

    // Queues the answer to the next request that has none yet.
    void push(HttpResponse response);
    // The answer once the queue is empty (built in: 404 with an empty body).
    void set_default(HttpResponse response);
    // Answers every request itself, ahead of the queue.
    void set_handler(std::function<HttpResponse(const HttpRequest&)> handler);

    std::vector<HttpRequest> requests() const;
    size_t request_count() const;
    // Connections that ended without a request (a refused handshake).
    int failed_handshakes() const { return failed_handshakes_.load(); }
    // Connections accepted so far.
    int connections() const { return connections_.load(); }

    // Stops listening and ends every connection; the destructor calls it.
    void stop();

private:
    void accept_loop();
    void serve(int fd);
    HttpResponse answer_for(const HttpRequest& request);

    HttpsServerOptions options_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> failed_handshakes_{0};
    std::atomic<int> connections_{0};
    std::thread accept_thread_;

    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    std::vector<std::thread> conn_threads_;
    std::deque<HttpResponse> script_;
    HttpResponse default_{404, "", "text/plain"};
    std::function<HttpResponse(const HttpRequest&)> handler_;
    std::vector<HttpRequest> requests_;
};

}  // namespace testsupport
