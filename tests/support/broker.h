// A real mosquitto broker for a test, and a small MQTT client to talk to it.
//
//   testsupport::MosquittoBroker broker;            // 127.0.0.1, a free port,
//                                                   // user "qeltu" password "qeltu"
//   testsupport::MqttProbe probe(broker.host(), broker.port());
//   probe.subscribe("dev2app/#");
//   ... code under test publishes ...
//   EXPECT_TRUE(probe.wait_for("dev2app/X", [](const std::string& p) { return p.find("\"ip\"") != npos; }));
//
// The broker runs `mosquitto -c FILE` with a password file; clients must
// log in (set users empty to allow anonymous clients instead). Started as
// root, mosquitto switches to its own user, so its files are made readable
// by that user. stop() and start() restart it on the same address and
// port, for reconnect tests. Several brokers can share one port on
// different loopback addresses (bind "127.0.0.2" ...), which is how a test
// gives a device with one port setting several brokers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/support.h"

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

struct BrokerOptions {
    std::string bind = "127.0.0.1";
    int port = 0;  // 0: a free port
    // user -> password; empty: anonymous clients allowed
    std::map<std::string, std::string> users = {{"qeltu", "qeltu"}};
    // Topic filters the broker refuses to subscribe these users to ("Not
    // authorized" in its SUBACK), through the access list of mosquitto's
    // dynamic-security plugin (its acl_file never refuses a subscription);
    // every other subscription and publication is allowed. Needs users.
    std::vector<std::string> subscribe_refused;
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(BrokerOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    const std::string& host() const { return options_.bind; }
    int port() const { return options_.port; }
    // Stops the broker (clients see the connection drop).
    void stop();
    // Starts it again on the same address and port; waits until it listens.
    void start();
    bool running();
    // Replaces the logins; they take effect at the next start().
    void set_users(const std::map<std::string, std::string>& users);
    // What the broker logged so far (connections and subscriptions included:
    // a subscription shows as "<client id> 0 <topic>").
    std::string log() const;

private:
    bool launch();
    void write_passwords();
    void write_access_list();
    void write_config();
    BrokerOptions options_;
    TempDir dir_;
    std::string conf_;
    std::string log_file_;
    ChildProcess proc_;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int64_t t_ms = 0;  // arrival, monotonic ms (the clock of the sim GPIO trace)
};

// An MQTT 3.1.1 client on its own network thread that records every
// message it receives.
class MqttProbe {
public:
    MqttProbe(const std::string& host, int port, const std::string& user = "qeltu",
              const std::string& password = "qeltu");
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Waits for the broker's acceptance.
    bool wait_connected(int timeout_ms = 10000);
    // Subscribes at QoS 0 and waits for the broker's acknowledgement.
    bool subscribe(const std::string& topic, int timeout_ms = 10000);
    // QoS 0 publication; true when handed to the library.
    bool publish(const std::string& topic, const std::string& payload);
    std::vector<MqttMessage> messages() const;
    std::vector<std::string> payloads(const std::string& topic) const;
    // Waits until a message on topic satisfies pred (any message when null).
    bool wait_for(const std::string& topic, std::function<bool(const std::string&)> pred = nullptr,
                  int timeout_ms = 10000) const;
    void clear();

private:
    static void on_connect(mosquitto*, void*, int);
    static void on_subscribe(mosquitto*, void*, int, int, const int*);
    static void on_message(mosquitto*, void*, const mosquitto_message*);
    mosquitto* mosq_ = nullptr;
    mutable std::mutex mu_;
    bool connected_ = false;
    int suback_count_ = 0;
    std::vector<MqttMessage> messages_;
};

}  // namespace testsupport
