// Message 2028 against recording sudo, tailscale and systemctl stubs, with
// the installer served by a local HTTPS server under the test CA.
#include <thread>

#include "core/json_ptr.h"
#include "logger/logger.h"
#include "net_fixture.h"
#include "network/vpn_control.h"
#include "support/https_server.h"
#include "support/test_ca.h"

using nettest::NetFixture;
using testsupport::HttpsServer;
using testsupport::HttpsServerOptions;
using Argv = std::vector<std::string>;

namespace {

// The sudo stub records its arguments and then execs them. Commands run under sudo therefore reach
// the other stubs while still being recorded. The installer URL points at port 1 unless a test
// serves the installer itself.
class Vpn : public NetFixture {
protected:
    void SetUp() override
    {
        NetFixture::SetUp();
        settings_mutable().ca_file = testsupport::test_ca().ca_cert;
        settings_mutable().vpn_installer_url = "https://127.0.0.1:1/install.sh";
        stubs.add_script("sudo", "exec \"$@\"\n");
        stubs.add("systemctl");
        // Only the installer script writes this file, so its presence proves that the installer
        // ran.
        marker = root.path() + "/installed";
    }
    // A client stub: "down" prints "stopped" and exits 0. Any other call runs up_body, whose
    // default echoes $2, the --authkey argument, so the log shows how it was masked.
    void install_client(const std::string& up_body = "echo \"joined with $2\"\nexit 0\n")
    {
        stubs.add_script("tailscale", "[ \"$1\" = down ] && { echo 'stopped'; exit 0; }\n" + up_body);
    }
    int control(const std::string& json)
    {
        // cJSON_Parse gives null for invalid JSON, and json_ptr frees the parsed tree after the
        // call.
        json_ptr body(cJSON_Parse(json.c_str()));
        return tailscale_control(body.get());
    }
    // The installer: writes the marker and puts the client in place.
    std::string installer_script() const
    {
        // Writes the marker, then puts an exit-0 tailscale stub into the stub folder. After
        // installing, the client is found on PATH.
        return "#!/bin/sh\necho yes > '" + marker + "'\n"
               "printf '#!/bin/sh\\nexit 0\\n' > '" + stubs.dir() + "/tailscale'\n"
               "chmod 755 '" + stubs.dir() + "/tailscale'\n";
    }
    std::string marker;
};

TEST_F(Vpn, StopRunsOnlyTheOffCommand)
{
    install_client();
    // "stop" runs only "tailscale down" through sudo and never touches systemctl.
    EXPECT_EQ(control(R"({"authkey":"stop"})"), 0);
    EXPECT_EQ(stubs.calls("sudo"), (std::vector<Argv>{{"tailscale", "down"}}));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "tailscale output: stopped"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "tailscale_control: Tailscale stopped successfully"));
    stubs.add_script("tailscale", "echo 'not running' >&2\nexit 3\n");
    // A client exit status of 3 becomes -3. Its stderr is logged as output too.
    EXPECT_EQ(control(R"({"authkey":"stop"})"), -3);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "tailscale output: not running"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "tailscale_control: Failed to stop Tailscale, ret=3"));
    EXPECT_TRUE(stubs.calls("systemctl").empty());
}

TEST_F(Vpn, BadBodiesRunNothing)
{
    // Null gives -1. A non-string, missing, "file:"-prefixed or empty authkey gives -2, and
    // nothing runs.
    EXPECT_EQ(tailscale_control(nullptr), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "tailscale_control: body is NULL"));
    for (const char* body : {R"({"authkey":12345})", R"({})", R"({"authkey":"file:/etc/shadow"})", R"({"authkey":""})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(control(body), -2);
    }
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "tailscale_control: authkey is missing or invalid"));
    EXPECT_TRUE(stubs.calls("sudo").empty());
}

TEST_F(Vpn, KeyReachesTailscaleAsOneArgumentAndIsNeverLogged)
{
    install_client();
    // The key mixes both quote kinds, a command substitution, spaces and a trailing "-y". It must
    // stay one argv element.
    const std::string key = "tskey-auth 'x\" $(touch " + root.path() + "/X); -y";
    json_ptr body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "AuthKey", key.c_str());  // member name case ignored
    EXPECT_EQ(tailscale_control(body.get()), 0);
    // tailscaled is started before "up". The key travels inside the single "--authkey=" argument.
    EXPECT_EQ(stubs.calls("sudo"), (std::vector<Argv>{{"systemctl", "start", "tailscaled"},
                                                      {"tailscale", "up", "--authkey=" + key, "--hostname", "orangepi-01"}}));
    EXPECT_FALSE(testsupport::file_exists(root.path() + "/X"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "tailscale up output: joined with --authkey=****"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "tailscale_control: Tailscale started successfully"));
    // No log line may contain the key's text.
    for (const auto& l : log.lines())
        EXPECT_EQ(l.second.find("tskey-auth"), std::string::npos) << l.second;
    // "STOP" is a key, not the stop word
    EXPECT_EQ(control(R"({"authkey":"STOP"})"), 0);
    // Only lower-case "stop" stops the client. "STOP" is passed on as a key.
    EXPECT_EQ(stubs.calls("sudo").back(), (Argv{"tailscale", "up", "--authkey=STOP", "--hostname", "orangepi-01"}));
}

TEST_F(Vpn, InstalledClientNeedsNoDownloadNorBootChange)
{
    // The client is present but "up" exits 1, which gives -5. No installer is fetched, sudo runs
    // just start and up, and boot-time settings are left alone.
    install_client("exit 1\n");
    HttpsServer server;
    settings_mutable().vpn_installer_url = server.base_url() + "/install.sh";
    EXPECT_EQ(control(R"({"authkey":"k"})"), -5);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(stubs.calls("sudo").size() == 2);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "tailscale_control: Failed to start Tailscale, ret=1"));
    for (auto& c : stubs.calls("sudo"))
        EXPECT_NE(c, (Argv{"systemctl", "disable", "tailscaled"}));
}

// With no client on PATH, the installer is fetched from the test server and run. tailscaled is
// then disabled before it is started and "up" runs.
TEST_F(Vpn, MissingClientIsInstalledFromVerifiedHttps)
{
    HttpsServer server;
    server.push({200, installer_script(), "text/x-sh"});
    settings_mutable().vpn_installer_url = server.base_url() + "/install.sh";
    EXPECT_EQ(control(R"({"authkey":"k"})"), 0);
    EXPECT_EQ(server.requests().at(0).target, "/install.sh");
    EXPECT_TRUE(testsupport::file_exists(marker));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "tailscale_control: Tailscale not found. Installing..."));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "tailscale_control: Tailscale installed successfully"));
    EXPECT_EQ(stubs.calls("sudo"), (std::vector<Argv>{{"systemctl", "disable", "tailscaled"},
                                                      {"systemctl", "start", "tailscaled"},
                                                      {"tailscale", "up", "--authkey=k", "--hostname", "orangepi-01"}}));
}

// An unverifiable certificate and a 404 both fail the download with ret=-1 and give -4. The
// installer never runs, and the marker and sudo log stay empty.
TEST_F(Vpn, FailedDownloadsRunNoInstaller)
{
    HttpsServerOptions untrusted;
    untrusted.cert_file = testsupport::test_ca().other_cert;
    untrusted.key_file = testsupport::test_ca().other_key;
    HttpsServer bad_cert(untrusted);
    bad_cert.set_default({200, installer_script(), "text/x-sh"});
    HttpsServer not_found;
    not_found.set_default({404, installer_script(), "text/x-sh"});
    for (HttpsServer* s : {&bad_cert, &not_found}) {
        settings_mutable().vpn_installer_url = s->base_url() + "/install.sh";
        EXPECT_EQ(control(R"({"authkey":"k"})"), -4);
    }
    EXPECT_EQ(log.count("tailscale_control: Failed to install Tailscale, ret=-1"), 2);
    EXPECT_FALSE(testsupport::file_exists(marker));
    EXPECT_TRUE(stubs.calls("sudo").empty());
    // the installer's own failure
    HttpsServer failing;
    // The installer itself exits 7, which also gives -4 and logs ret=7.
    failing.set_default({200, "#!/bin/sh\nexit 7\n", "text/x-sh"});
    settings_mutable().vpn_installer_url = failing.base_url() + "/install.sh";
    EXPECT_EQ(control(R"({"authkey":"k"})"), -4);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "tailscale_control: Failed to install Tailscale, ret=7"));
}

TEST_F(Vpn, SameMessageFromSeveralBrokersRunsOneAtATime)
{
    const std::string trace = root.path() + "/trace";
    // Each "up" writes begin, sleeps 0.2 s and writes end. Overlapping runs would interleave the
    // lines in the trace.
    install_client("echo begin >> '" + trace + "'\nsleep 0.2\necho end >> '" + trace + "'\nexit 0\n");
    std::vector<std::thread> brokers;
    for (int i = 0; i < 3; i++)
        brokers.emplace_back([&] { EXPECT_EQ(control(R"({"authkey":"k"})"), 0); });
    for (auto& t : brokers)
        t.join();
    EXPECT_EQ(testsupport::read_file(trace), "begin\nend\nbegin\nend\nbegin\nend\n");
}

TEST(VpnMask, EveryOccurrenceIsMasked)
{
    // "KEYKEY" holds two occurrences, so it gets 8 stars. An empty key leaves the text unchanged.
    EXPECT_EQ(vpn_mask_key("a KEY b KEYKEY", "KEY"), "a **** b ********");
    EXPECT_EQ(vpn_mask_key("nothing", ""), "nothing");
}

}  // namespace
