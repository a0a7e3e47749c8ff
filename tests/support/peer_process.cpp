/*
 * Runs a peer program as a child with piped stdin and stdout and talks to it in JSON lines. send()
 * and send_candidate() write one object per line under write_mu_. A reader thread splits stdout at
 * newlines, keeps each line that has a string "type" as a PeerMessage in messages_, and wakes
 * waiters on cv_. wait_for and wait_next block on that list, and on_message hands every stored
 * message in order to a single handler. At end of file the reader sets eof_, so waiters return
 * instead of timing out.
 */
#include "support/peer_process.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testsupport {

namespace {

// Walks a dotted path one object key at a time, case-sensitively, so "a.b" looks up a and then b
// inside it. Any missing key, or a null root, gives nullptr.
const cJSON* find_path(const cJSON* root, const std::string& path)
{
    const cJSON* cur = root;
    size_t start = 0;
    while (cur && start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        cur = cJSON_GetObjectItemCaseSensitive(cur, key.c_str());
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return cur;
}

// Owns one parse. Each accessor below parses the JSON again, so every lookup costs a full parse.
struct JsonDoc {
    cJSON* doc;
    explicit JsonDoc(const std::string& s) : doc(cJSON_Parse(s.c_str())) {}
    ~JsonDoc() { cJSON_Delete(doc); }
};

}  // namespace

std::string PeerMessage::str(const std::string& path) const
{
    JsonDoc d(json);
    const cJSON* v = find_path(d.doc, path);
    // A missing or non-string value reads as empty, which is how the reader drops lines without a
    // type.
    return cJSON_IsString(v) ? v->valuestring : "";
}

double PeerMessage::num(const std::string& path, double fallback) const
{
    JsonDoc d(json);
    const cJSON* v = find_path(d.doc, path);
    return cJSON_IsNumber(v) ? v->valuedouble : fallback;
}

bool PeerMessage::has(const std::string& path) const
{
    JsonDoc d(json);
    return find_path(d.doc, path) != nullptr;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& log_path,
                         const std::vector<std::string>& extra_env)
    : child_(argv, ChildOptions{.env = extra_env, .output_file = log_path, .own_group = true, .pipe_stdio = true})
{
    // A peer that died gives EPIPE on a send, not the end of the test.
    signal(SIGPIPE, SIG_IGN);
    // The reader starts only when stdout is piped. Without it, no message or eof_ ever arrives,
    // and waits end by timeout.
    if (child_.stdout_fd() >= 0)
        reader_ = std::thread([this] { reader(); });
}

PeerProcess::~PeerProcess()
{
    {
        std::lock_guard<std::mutex> lock(write_mu_);
        // Closing under write_mu_ keeps a concurrent send from writing as stdin closes. The peer
        // gets 3 s to end on its own before the kill. The join waits for the reader to see end of
        // file.
        child_.close_stdin();
    }
    child_.wait(3000);
    child_.kill_now();
    if (reader_.joinable())
        reader_.join();
}

void PeerProcess::reader()
{
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(child_.stdout_fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // A partial last line stays in buf until its newline arrives. A final line with no newline
        // is never parsed.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            PeerMessage m;
            m.json = line;
            m.type = m.str("type");
            if (m.type.empty())
                continue;  // not ours (a library printing on stdout)
            {
                std::lock_guard<std::mutex> lock(mu_);
                messages_.push_back(m);
            }
            // Waiters are woken before the handler runs, so a slow handler does not delay a test
            // blocked in wait_for.
            cv_.notify_all();
            deliver();
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so a waiter's predicate sees eof_ consistently with the message list.
    eof_ = true;
    cv_.notify_all();
}

// Every field is written as a JSON string; a numeric field needs its own writer, as in
// send_candidate. The loop finishes partial writes and stops on error. Because SIGPIPE is ignored,
// a dead peer gives EPIPE here.
void PeerProcess::send(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "type", type.c_str());
    for (const auto& f : fields)
        cJSON_AddStringToObject(o, f.first.c_str(), f.second.c_str());
    char* text = cJSON_PrintUnformatted(o);
    std::string line = std::string(text) + "\n";
    cJSON_free(text);
    cJSON_Delete(o);
    std::lock_guard<std::mutex> lock(write_mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0 && child_.stdin_fd() >= 0) {
        ssize_t n = write(child_.stdin_fd(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Sends sdpMLineIndex as a JSON number, which send() cannot produce, with a single write call.
void PeerProcess::send_candidate(const std::string& candidate, int mline)
{
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "type", "candidate");
    cJSON_AddStringToObject(o, "candidate", candidate.c_str());
    cJSON_AddNumberToObject(o, "sdpMLineIndex", mline);
    char* text = cJSON_PrintUnformatted(o);
    std::string line = std::string(text) + "\n";
    cJSON_free(text);
    cJSON_Delete(o);
    std::lock_guard<std::mutex> lock(write_mu_);
    if (child_.stdin_fd() >= 0 && write(child_.stdin_fd(), line.data(), line.size()) < 0) {
        // the peer is gone; its log says why
    }
}

bool PeerProcess::wait_for(const std::string& type, PeerMessage* out, int timeout_ms,
                           const std::function<bool(const PeerMessage&)>& pred)
{
    std::unique_lock<std::mutex> lock(mu_);
    // Scans all stored messages, not just new ones, so a match that arrived before the call
    // counts. out gets the first match. eof_ also ends the wait.
    bool found = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& m : messages_) {
            if (m.type == type && (!pred || pred(m))) {
                if (out)
                    *out = m;
                return true;
            }
        }
        return eof_;
    });
    if (!found)
        return false;
    // After a wake caused by eof_, this recheck tells a match that arrived before the end apart
    // from no match at all.
    for (const auto& m : messages_)
        if (m.type == type && (!pred || pred(m)))
            return true;
    return false;  // the peer ended first
}

bool PeerProcess::wait_next(const std::string& type, PeerMessage* out, int timeout_ms, size_t from)
{
    std::unique_lock<std::mutex> lock(mu_);
    // With SIZE_MAX, the default, only messages arriving after the call count. An explicit index,
    // such as an earlier message_count(), also takes in those that came in between.
    const size_t seen = from == SIZE_MAX ? messages_.size() : from;
    bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (size_t i = seen; i < messages_.size(); i++)
            if (messages_[i].type == type)
                return true;
        return eof_;
    });
    if (!ok)
        return false;
    for (size_t i = seen; i < messages_.size(); i++) {
        if (messages_[i].type == type) {
            if (out)
                *out = messages_[i];
            return true;
        }
    }
    return false;
}

size_t PeerProcess::message_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
}

std::vector<PeerMessage> PeerProcess::messages() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

// handler_mu_ serialises delivery between the reader and on_message, so each message reaches the
// handler once and in order. mu_ is released around the call, so the handler can use wait_for or
// messages().
void PeerProcess::deliver()
{
    std::lock_guard<std::mutex> h(handler_mu_);
    for (;;) {
        PeerMessage m;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!handler_ || handled_ >= messages_.size())
                return;
            m = messages_[handled_++];
        }
        handler_(m);
    }
}

// Setting a handler does not rewind handled_. The new handler gets only messages not yet
// delivered, with any backlog handed over at once through deliver().
void PeerProcess::on_message(std::function<void(const PeerMessage&)> handler)
{
    {
        std::lock_guard<std::mutex> h(handler_mu_);
        std::lock_guard<std::mutex> lock(mu_);
        handler_ = std::move(handler);
    }
    deliver();
}

}  // namespace testsupport
