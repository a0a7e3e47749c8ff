#include "support/ws_server.h"

#include "support/glib_call.h"

#include <libsoup/soup.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/glib_call.h"
#include "support/support.h"
#include "support/test_ca.h"

namespace testsupport {

namespace {
const char* kPing = "{\"type\":\"ping\",\"message\":\"keeplive\"}";
}

struct WsServer::Impl {
    Tls tls;
    std::string path;
    int port = 0;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::thread thread;

    mutable std::mutex mu;
    std::vector<Handshake> handshakes;
    std::vector<Frame> frames;
    std::vector<int> close_codes;
    std::vector<SoupWebsocketConnection*> conns;  // server thread only
    std::vector<GSocket*> sockets;                 // of each connection, in the same order

    // Runs fn on the server thread and waits for it.
    void run(const std::function<void()>& fn) { run_on_context(ctx, fn); }

    static void on_message(SoupWebsocketConnection*, gint type, GBytes* msg, gpointer p)
    {
        auto* self = static_cast<Impl*>(p);
        // Binary frames are ignored; text is copied by length because the payload has no NUL
        // terminator, and stamped with GLib's monotonic clock in microseconds.
        if (type != SOUP_WEBSOCKET_DATA_TEXT)
            return;
        gsize n = 0;
        const char* d = static_cast<const char*>(g_bytes_get_data(msg, &n));
        std::lock_guard<std::mutex> lk(self->mu);
        self->frames.push_back({std::string(d ? d : "", n), g_get_monotonic_time()});
    }

    static void on_closed(SoupWebsocketConnection* conn, gpointer p)
    {
        auto* self = static_cast<Impl*>(p);
        {
            std::lock_guard<std::mutex> lk(self->mu);
            self->close_codes.push_back(soup_websocket_connection_get_close_code(conn));
        }
        // Finds the connection's index to drop its socket at the same position, keeping conns and
        // sockets parallel.
        for (auto it = self->conns.begin(); it != self->conns.end(); ++it) {
            if (*it == conn) {
                size_t at = static_cast<size_t>(it - self->conns.begin());
                g_object_unref(self->sockets[at]);
                self->sockets.erase(self->sockets.begin() + static_cast<long>(at));
                self->conns.erase(it);
                // Handlers go first so no further signal reaches self for this connection; the
                // reference taken in on_websocket is released by the idle source's destroy notify
                // on the server context instead of here, during the connection's own closed
                // emission.
                g_signal_handlers_disconnect_by_data(conn, self);
                // let go after the emission
                GSource* src = g_idle_source_new();
                g_source_set_callback(
                    src, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, conn, g_object_unref);
                g_source_attach(src, self->ctx);
                g_source_unref(src);
                break;
            }
        }
    }

    static void on_websocket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* conn,
                             gpointer p)
    {
        auto* self = static_cast<Impl*>(p);
        GUri* uri = soup_server_message_get_uri(msg);
        const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
        {
            std::lock_guard<std::mutex> lk(self->mu);
            self->handshakes.push_back(
                {path ? path : "", g_uri_get_query(uri) ? g_uri_get_query(uri) : "", origin ? origin : ""});
        }
        // Extra references on the connection and its socket keep both usable until on_closed or
        // thread shutdown releases them; the socket is what unsent_bytes queries.
        g_object_ref(conn);
        self->conns.push_back(conn);
        self->sockets.push_back(G_SOCKET(g_object_ref(soup_server_message_get_socket(msg))));
        g_signal_connect(conn, "message", G_CALLBACK(on_message), self);
        g_signal_connect(conn, "closed", G_CALLBACK(on_closed), self);
    }

    void listen_here()
    {
        GError* err = nullptr;
        GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* addr = g_inet_socket_address_new(lo, static_cast<guint16>(port));
        // Only the HTTPS option differs between TLS and plain; the certificate itself was given to
        // the server when it was created.
        gboolean ok = soup_server_listen(server, addr, tls == Tls::none ? SoupServerListenOptions(0)
                                                                        : SOUP_SERVER_LISTEN_HTTPS,
                                         &err);
        g_object_unref(addr);
        g_object_unref(lo);
        if (!ok) {
            std::string m = err ? err->message : "?";
            g_clear_error(&err);
            throw std::runtime_error("ws server listen failed: " + m);
        }
        // port 0: the system's pick, never one another case took meanwhile
        GSList* listeners = soup_server_get_listeners(server);
        // The first listener's local address gives the real port when port was 0; since the result
        // is stored in port, a later listen() after stop() binds the same port again, so clients
        // can reconnect to the same address.
        GSocketAddress* bound = listeners ? g_socket_get_local_address(G_SOCKET(listeners->data), nullptr) : nullptr;
        g_slist_free(listeners);
        if (!bound)
            throw std::runtime_error("ws server listens on no address");
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_object_unref(bound);
    }

    void close_conns(int code)
    {
        // Iterates a copy, since closing may run on_closed, which erases from conns.
        for (SoupWebsocketConnection* c : std::vector<SoupWebsocketConnection*>(conns))
            if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(c, static_cast<gushort>(code), nullptr);
    }
};

WsServer::WsServer(Tls tls, const std::string& path) : impl_(new Impl)
{
    impl_->tls = tls;
    impl_->path = path;
    impl_->port = 0;
    impl_->ctx = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->ctx, FALSE);
    std::promise<std::string> started;
    // started lives on the constructor's stack; the thread touches it only before the
    // constructor's get() returns.
    impl_->thread = std::thread([this, &started] {
        // Makes ctx the thread default so the server and its sources attach to this loop rather
        // than the global default context.
        g_main_context_push_thread_default(impl_->ctx);
        try {
            GTlsCertificate* cert = nullptr;
            if (impl_->tls != Tls::none) {
                const TestCa& ca = test_ca();
                GError* err = nullptr;
                bool trusted = impl_->tls == Tls::trusted;
                cert = g_tls_certificate_new_from_files(trusted ? ca.server_cert.c_str() : ca.other_cert.c_str(),
                                                        trusted ? ca.server_key.c_str() : ca.other_key.c_str(), &err);
                if (!cert) {
                    std::string m = err ? err->message : "?";
                    g_clear_error(&err);
                    throw std::runtime_error("server certificate: " + m);
                }
            }
            impl_->server = cert ? soup_server_new("tls-certificate", cert, nullptr) : soup_server_new(nullptr, nullptr);
            if (cert)
                g_object_unref(cert);
            soup_server_add_websocket_handler(impl_->server, impl_->path.c_str(), nullptr, nullptr,
                                              &Impl::on_websocket, impl_.get(), nullptr);
            impl_->listen_here();
            started.set_value("");
        } catch (const std::exception& e) {
            started.set_value(e.what());
        }
        g_main_loop_run(impl_->loop);
        // After the loop quits, connections still open are closed with code 1001, then the held
        // references to connections and sockets are released and the server disconnected.
        impl_->close_conns(1001);
        for (SoupWebsocketConnection* c : impl_->conns) {
            g_signal_handlers_disconnect_by_data(c, impl_.get());
            g_object_unref(c);
        }
        impl_->conns.clear();
        for (GSocket* sock : impl_->sockets)
            g_object_unref(sock);
        impl_->sockets.clear();
        if (impl_->server) {
            soup_server_disconnect(impl_->server);
            g_object_unref(impl_->server);
        }
        // Drains pending sources, including the idle unrefs queued by on_closed, before the
        // context is popped and later freed.
        while (g_main_context_iteration(impl_->ctx, FALSE)) {
        }
        g_main_context_pop_thread_default(impl_->ctx);
    });
    // Blocks until the thread has listened or failed; an empty string means success.
    std::string err = started.get_future().get();
    if (!err.empty()) {
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
        throw std::runtime_error(err);
    }
}

WsServer::~WsServer()
{
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->ctx);
}

int WsServer::port() const { return impl_->port; }

std::string WsServer::base_url() const
{
    return std::string(impl_->tls == Tls::none ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<WsServer::Handshake> WsServer::handshakes() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->handshakes;
}

int WsServer::open_connections() const
{
    int n = 0;
    // Counted on the server thread, which owns conns; run() waits, so n is final when it is
    // returned.
    impl_->run([&] {
        for (SoupWebsocketConnection* c : impl_->conns)
            if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
                ++n;
    });
    return n;
}

std::vector<WsServer::Frame> WsServer::received() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->frames;
}

std::vector<std::string> WsServer::received_except_pings() const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Frames are compared with the exact ping text, so a ping formatted any other way is kept.
    for (const Frame& f : impl_->frames)
        if (f.text != kPing)
            out.push_back(f.text);
    return out;
}

int WsServer::count_received(const std::string& text) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    int n = 0;
    for (const Frame& f : impl_->frames)
        n += f.text == text;
    return n;
}

std::vector<int> WsServer::client_close_codes() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->close_codes;
}

void WsServer::send_text(const std::string& text)
{
    impl_->run([&] {
        for (SoupWebsocketConnection* c : impl_->conns)
            if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_send_text(c, text.c_str());
    });
}

void WsServer::send_texts(const std::vector<std::string>& texts)
{
    impl_->run([&] {
        for (SoupWebsocketConnection* c : impl_->conns)
            if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
                for (const std::string& t : texts)
                    soup_websocket_connection_send_text(c, t.c_str());
    });
}

size_t WsServer::unsent_bytes() const
{
    size_t most = 0;
    impl_->run([&] {
        for (GSocket* sock : impl_->sockets) {
            int n = 0;
            // SIOCOUTQ gives the bytes still in the socket's send queue; the largest across
            // connections is returned, 0 with none, and a socket whose ioctl fails is skipped.
            if (ioctl(g_socket_get_fd(sock), SIOCOUTQ, &n) == 0 && static_cast<size_t>(n) > most)
                most = static_cast<size_t>(n);
        }
    });
    return most;
}

void WsServer::close_all(int code)
{
    impl_->run([&] { impl_->close_conns(code); });
}

void WsServer::stop()
{
    impl_->run([&] {
        // Closes clients with 1001 and stops listening; the server object and the recorded lists
        // stay, so listen() can reopen it on the same port.
        impl_->close_conns(1001);
        soup_server_disconnect(impl_->server);
    });
}

void WsServer::listen()
{
    std::string err;
    // Exceptions are caught on the server thread and carried back through err, then rethrown on
    // the caller's thread.
    impl_->run([&] {
        try {
            impl_->listen_here();
        } catch (const std::exception& e) {
            err = e.what();
        }
    });
    if (!err.empty())
        throw std::runtime_error(err);
}

}  // namespace testsupport
