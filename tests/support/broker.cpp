/*
 * Runs a mosquitto process for a test from files it writes into its own temporary directory, and
 * gives tests a small MQTT client that records what arrives. The constructor writes the password
 * file (and, when subscriptions are to be refused, the dynamic-security access list), then the
 * config, then launches; with port 0 it retries on fresh free ports. launch() judges success from
 * the broker's appended log plus a TCP connect, which lets stop() and start() restart it on the
 * same port. MqttProbe runs libmosquitto's network thread, whose callbacks update the connection
 * flag, SUBACK count and message list under one mutex that the waiting methods poll through
 * eventually().
 */
#include "support/broker.h"

#include <mosquitto.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/json_ptr.h"
#include "platform/command.h"

namespace testsupport {

namespace {

// mosquitto reads its files after it dropped root for its own user.
void give_to_broker_user(const std::string& path, mode_t mode)
{
    // Only root can hand the file to the broker's user, and only when a "mosquitto" account
    // exists; otherwise only the mode below changes.
    if (geteuid() == 0) {
        if (passwd* pw = getpwnam("mosquitto"))
            if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            }
    }
    chmod(path.c_str(), mode);
}

// Stdout and stderr come back as one captured text, so an error can quote the tool's own messages.
command_result_t run_captured(const std::vector<std::string>& argv)
{
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    return run_command(argv, o);
}

// The first of these install paths that exists wins; none found throws, which fails the broker's
// constructor through write_config().
const char* dynamic_security_plugin()
{
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
                          "/usr/lib/aarch64-linux-gnu/mosquitto_dynamic_security.so",
                          "/usr/lib/mosquitto_dynamic_security.so", "/usr/local/lib/mosquitto_dynamic_security.so"})
        if (file_exists(p))
            return p;
    throw std::runtime_error("mosquitto_dynamic_security.so not found");
}

// One dynamic-security ACL entry; the caller owns the returned object until it is added to an
// array.
cJSON* acl(const char* type, const std::string& topic, bool allow, int priority = 0)
{
    cJSON* a = cJSON_CreateObject();
    cJSON_AddStringToObject(a, "acltype", type);
    cJSON_AddStringToObject(a, "topic", topic.c_str());
    cJSON_AddBoolToObject(a, "allow", allow);
    cJSON_AddNumberToObject(a, "priority", priority);
    return a;
}

}  // namespace

MosquittoBroker::MosquittoBroker(BrokerOptions options) : options_(std::move(options))
{
    conf_ = dir_.path() + "/mosquitto.conf";
    log_file_ = dir_.path() + "/mosquitto.log";
    write_passwords();
    // A port chosen here may be retaken, so the loop tries up to ten free ports; a port the caller
    // asked for gets one try and its failure throws at once.
    bool pick = options_.port == 0;
    for (int attempt = 0; attempt < 10; attempt++) {
        if (pick)
            options_.port = free_tcp_port();
        write_config();
        if (launch())
            return;
        if (!pick)
            break;  // the asked-for port is taken
    }
    // The broker's log is appended so the reason it would not start shows in the test output.
    throw std::runtime_error("mosquitto did not start: " + log());
}

void MosquittoBroker::write_passwords()
{
    std::string pwfile = dir_.path() + "/passwd";
    // The old file goes first so set_users() starts from scratch; "-c" on the first user creates
    // the file and later users are added to it.
    std::remove(pwfile.c_str());
    bool first = true;
    for (const auto& [user, password] : options_.users) {
        std::vector<std::string> argv = {"mosquitto_passwd", "-b"};
        if (first)
            argv.push_back("-c");
        argv.insert(argv.end(), {pwfile, user, password});
        command_options_t o;
        o.capture_output = true;
        o.merge_stderr = true;
        command_result_t r = run_command(argv, o);
        if (r.status != 0)
            throw std::runtime_error("mosquitto_passwd failed: " + r.output);
        first = false;
    }
    // With no users no password file is written, and write_config() turns on anonymous access
    // instead.
    if (!options_.users.empty())
        give_to_broker_user(pwfile, 0600);
    // The access list is rebuilt here too, so set_users() also rewrites it with the new users.
    if (!options_.subscribe_refused.empty())
        write_access_list();
}

// The plugin's file: the users (their password hashes as mosquitto_ctrl
// makes them) with one role that refuses the listed subscriptions ahead of
// allowing everything.
void MosquittoBroker::write_access_list()
{
    // Every client entry in the list is made from a user and password, so refusals cannot apply
    // without users.
    if (options_.users.empty())
        throw std::runtime_error("an access list needs users");
    json_ptr doc(cJSON_CreateObject());
    cJSON* clients = cJSON_AddArrayToObject(doc.get(), "clients");
    for (const auto& [user, password] : options_.users) {
        const std::string one = dir_.path() + "/dynsec-" + user + ".json";
        // A scratch file per user lets mosquitto_ctrl produce the client entry with its password
        // hash; only that entry is kept, and the file is removed.
        command_result_t r = run_captured({"mosquitto_ctrl", "dynsec", "init", one, user, password});
        if (r.status != 0)
            throw std::runtime_error("mosquitto_ctrl dynsec init failed: " + r.output);
        json_ptr made(cJSON_Parse(read_file(one).c_str()));
        std::filesystem::remove(one);
        // The first client of the scratch file is taken; if it is missing the whole broker
        // construction fails with this message.
        cJSON* client = cJSON_DetachItemFromArray(cJSON_GetObjectItem(made.get(), "clients"), 0);
        if (!client)
            throw std::runtime_error("mosquitto_ctrl dynsec init wrote no client");
        // Whatever roles the tool gave the client are replaced by the single shared role "access".
        cJSON_DeleteItemFromObject(client, "roles");
        cJSON* role = cJSON_CreateObject();
        cJSON_AddStringToObject(role, "rolename", "access");
        cJSON_AddItemToArray(cJSON_AddArrayToObject(client, "roles"), role);
        cJSON_AddItemToArray(clients, client);
    }
    // Refusals carry priority 1 and the allow-all entries on "#" priority 0, so a listed
    // subscription is refused before the catch-all allows it.
    cJSON* role = cJSON_CreateObject();
    cJSON_AddStringToObject(role, "rolename", "access");
    cJSON* acls = cJSON_AddArrayToObject(role, "acls");
    for (const std::string& topic : options_.subscribe_refused)
        cJSON_AddItemToArray(acls, acl("subscribePattern", topic, false, 1));
    for (const char* type : {"subscribePattern", "unsubscribePattern", "publishClientSend", "publishClientReceive"})
        cJSON_AddItemToArray(acls, acl(type, "#", true));
    cJSON_AddItemToArray(cJSON_AddArrayToObject(doc.get(), "roles"), role);
    // Defaults deny everything, so a client's access comes only from the "access" role.
    cJSON* defaults = cJSON_AddObjectToObject(doc.get(), "defaultACLAccess");
    for (const char* key : {"publishClientSend", "publishClientReceive", "subscribe", "unsubscribe"})
        cJSON_AddBoolToObject(defaults, key, false);
    // cJSON_Print can return null; then an empty file is written rather than crashing.
    char* text = cJSON_Print(doc.get());
    const std::string file = dir_.path() + "/dynsec.json";
    write_file(file, text ? text : "");
    cJSON_free(text);
    give_to_broker_user(file, 0600);
}

void MosquittoBroker::write_config()
{
    // The listener binds one address, which lets several brokers share a port on different
    // loopback addresses.
    std::string text = "listener " + std::to_string(options_.port) + " " + options_.bind + "\n";
    text += "persistence false\n";
    text += "log_dest stderr\n";
    // The subscribe log type is what puts each subscription into log() as "<client id> 0 <topic>".
    text += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n";
    text += "connection_messages true\n";
    if (options_.users.empty()) {
        text += "allow_anonymous true\n";
    } else {
        text += "allow_anonymous false\n";
        text += "password_file " + dir_.path() + "/passwd\n";
    }
    if (!options_.subscribe_refused.empty()) {
        text += std::string("plugin ") + dynamic_security_plugin() + "\n";
        text += "plugin_opt_config_file " + dir_.path() + "/dynsec.json\n";
    }
    write_file(conf_, text);
    give_to_broker_user(conf_, 0644);
}

// Only the files change here; the running broker keeps the old logins until it is stopped and
// started again.
void MosquittoBroker::set_users(const std::map<std::string, std::string>& users)
{
    options_.users = users;
    write_passwords();
    write_config();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

bool MosquittoBroker::launch()
{
    // The log offset before this launch keeps a " running" line from an earlier run from counting
    // as this run's start.
    const size_t logged = log().size();  // the log is appended to across restarts
    if (!proc_.start({"mosquitto", "-c", conf_}, {.output_file = log_file_}))
        return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (!proc_.running())
            return false;  // e.g. the port was taken meanwhile
        // "running" comes once every listener is open. Until then a
        // connect may reach whoever took the port in the meantime (the
        // broker of a case running beside this one), and this broker exits.
        const std::string text = log();
        // Both the log line and an accepted TCP connect are required, so the port is known to be
        // this broker's.
        if (text.find(" running\n", logged) != std::string::npos && tcp_port_accepts(options_.bind, options_.port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A launch that timed out is stopped so the next attempt can start a new process.
    proc_.stop();
    return false;
}

void MosquittoBroker::stop() { proc_.stop(); }

void MosquittoBroker::start()
{
    // start() does nothing while the broker still runs.
    if (proc_.running())
        return;
    // The old listener may need a moment to go; mosquitto reuses the address.
    for (int attempt = 0; attempt < 50; attempt++) {
        // Up to 50 launches 100 ms apart, about five seconds of waiting on top of each launch's
        // own time.
        if (launch())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("mosquitto did not restart: " + log());
}

bool MosquittoBroker::running() { return proc_.running(); }

std::string MosquittoBroker::log() const { return read_file(log_file_); }

// --- MqttProbe -----------------------------------------------------------------

MqttProbe::MqttProbe(const std::string& host, int port, const std::string& user, const std::string& password)
{
    // The library is set up once per process for every probe.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    // A clean session with this object as user data, which is how the static callbacks find their
    // probe.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_)
        throw std::runtime_error("mosquitto_new failed");
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    if (!user.empty())
        mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    // A fixed one-second reconnect delay, so after a broker restart the network thread reconnects
    // about once a second and on_connect sets the flag again.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // The connect is asynchronous: it returns before the broker answers, and wait_connected()
    // observes on_connect instead; 60 is the keepalive in seconds.
    if (mosquitto_connect_async(mosq_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("probe connect failed");
    // Callbacks run on this network thread, which is why every field they touch is guarded by mu_.
    mosquitto_loop_start(mosq_);
}

MqttProbe::~MqttProbe()
{
    // Disconnecting first lets loop_stop without force wait for the network thread to end.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void MqttProbe::on_connect(mosquitto*, void* obj, int rc)
{
    auto* self = static_cast<MqttProbe*>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    // A refused login leaves the flag false, so wait_connected() times out rather than failing
    // fast.
    self->connected_ = rc == 0;
}

void MqttProbe::on_subscribe(mosquitto*, void* obj, int, int, const int*)
{
    auto* self = static_cast<MqttProbe*>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    // Every SUBACK counts, whatever the granted QoS; subscribe() compares counts instead of
    // matching message ids.
    self->suback_count_++;
}

void MqttProbe::on_message(mosquitto*, void* obj, const struct mosquitto_message* m)
{
    auto* self = static_cast<MqttProbe*>(obj);
    std::lock_guard<std::mutex> lock(self->mu_);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // The payload is copied by its length, so binary payloads without a terminator arrive whole.
    self->messages_.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)), now});
}

bool MqttProbe::wait_connected(int timeout_ms)
{
    return eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mu_);
            return connected_;
        },
        timeout_ms);
}

bool MqttProbe::subscribe(const std::string& topic, int timeout_ms)
{
    if (!wait_connected(timeout_ms))
        return false;
    // The count is read before sending so the acknowledgement of this request is what raises it.
    int before;
    {
        std::lock_guard<std::mutex> lock(mu_);
        before = suback_count_;
    }
    if (mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS)
        return false;
    // A SUBACK that refuses the topic ("Not authorized") still raises the count, so true means
    // acknowledged, not granted.
    return eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mu_);
            return suback_count_ > before;
        },
        timeout_ms);
}

bool MqttProbe::publish(const std::string& topic, const std::string& payload)
{
    // QoS 0 and not retained; true only means the library queued it, not that the broker got it.
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                             false) == MOSQ_ERR_SUCCESS;
}

std::vector<MqttMessage> MqttProbe::messages() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // A copy is returned so callers can read it while the network thread keeps appending.
    return messages_;
}

std::vector<std::string> MqttProbe::payloads(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const MqttMessage& m : messages_)
        if (m.topic == topic)
            out.push_back(m.payload);
    return out;
}

bool MqttProbe::wait_for(const std::string& topic, std::function<bool(const std::string&)> pred,
                         int timeout_ms) const
{
    // pred runs while mu_ is held, so it must not call the probe's own locking methods, and it
    // holds up on_message while it runs.
    return eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mu_);
            for (const MqttMessage& m : messages_)
                if (m.topic == topic && (!pred || pred(m.payload)))
                    return true;
            return false;
        },
        timeout_ms);
}

void MqttProbe::clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
}

}  // namespace testsupport
