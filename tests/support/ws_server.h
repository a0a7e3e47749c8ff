// An in-process WebSocket server on a free loopback port (libsoup-3.0), plain
// or TLS with the test CA's server certificate. It runs its own GLib
// context on its own thread; every method may be called from the test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class WsServer {
public:
    enum class Tls { none, trusted, untrusted };
    explicit WsServer(Tls tls = Tls::none, const std::string& path = "/websocket");
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    int port() const;
    // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT".
    std::string base_url() const;

    struct Handshake {
        std::string path;
        std::string query;
        std::string origin;
    };
    std::vector<Handshake> handshakes() const;
    int open_connections() const;

    struct Frame {
        std::string text;
        int64_t t_us;  // monotonic receive time
    };
    std::vector<Frame> received() const;
    // Received texts other than the keep-alive ping.
    std::vector<std::string> received_except_pings() const;
    int count_received(const std::string& text) const;
    // Close codes the clients sent when they closed.
    std::vector<int> client_close_codes() const;

    // To every open connection.
    void send_text(const std::string& text);
    // Each, in order, in one pass of the server thread.
    void send_texts(const std::vector<std::string>& texts);
    // The most bytes one connection's socket holds that its client has not
    // taken yet: what a sender at full rate waits on.
    size_t unsent_bytes() const;
    void close_all(int code = 1000);
    // Closes every connection and stops listening; listen() takes the same
    // port again.
    void stop();
    void listen();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
