// The Wi-Fi manager against the stateful nmcli stub and a keyfile folder:
// replies over MQTT, the exact nmcli argv, what is deleted and what stays.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "core/json_ptr.h"
#include "logger/logger.h"
#include "net_fixture.h"
#include "network/wifi_manager.h"

using nettest::NetFixture;
using nettest::NmConnection;
using nettest::Recorder;
using testsupport::file_exists;
using Argv = std::vector<std::string>;

namespace {

class Wifi : public NetFixture {
protected:
    void TearDown() override
    {
        // Stops the background Wi-Fi jobs first, so none is still running when the base TearDown
        // takes down the root and stubs.
        wifi_jobs_stop_for_test();
        NetFixture::TearDown();
    }
    // The last published reply of the type, parsed.
    json_ptr last_reply(int type, cJSON** body)
    {
        auto all = Recorder::get().payloads();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            const std::string& p = *it;
            cJSON* doc;
            cJSON* b = nettest::reply_body(p, type, &doc);
            if (b) {
                *body = b;
                return json_ptr(doc);
            }
            cJSON_Delete(doc);
        }
        *body = nullptr;
        return nullptr;
    }
    int wifi_status()
    {
        cJSON* b;
        json_ptr d = last_reply(3010, &b);
        cJSON* s = cJSON_GetObjectItem(b, "wifi_status");
        // -100 stands for "no 3010 reply or no numeric status". cJSON_GetObjectItem on a null body
        // returns null.
        return cJSON_IsNumber(s) ? s->valueint : -100;
    }
    void send_2008(const std::string& ssid, const std::string& password)
    {
        json_ptr body(cJSON_CreateObject());
        // The upper-case key checks that the save handler ignores key case.
        cJSON_AddStringToObject(body.get(), "WIFI_SSID", ssid.c_str());  // key case ignored
        cJSON_AddStringToObject(body.get(), "wifi_password", password.c_str());
        device_wifi_rec_sava(body.get());
        // The handlers queue work. Draining waits until it has run and published, so the checks
        // that follow see the reply.
        wifi_jobs_drain_for_test();
    }
    void send_2009(const std::string& ssid)
    {
        json_ptr body(cJSON_CreateObject());
        cJSON_AddStringToObject(body.get(), "wifi_ssid", ssid.c_str());
        device_wifi_rec_delete(body.get());
        wifi_jobs_drain_for_test();
    }
    static Argv add_argv(const std::string& s)
    {
        // The argv expected when a new Wi-Fi profile is created on wlan0.
        return {"connection", "add", "type", "wifi", "con-name", s, "ifname", "wlan0", "ssid", s};
    }
    static Argv modify_argv(const std::string& s, const std::string& p)
    {
        // Setting the password also turns autoconnect off and selects WPA-PSK.
        return {"connection", "modify", "id", s, "connection.autoconnect", "no", "wifi-sec.key-mgmt",
                "wpa-psk", "wifi-sec.psk", p};
    }
};

TEST_F(Wifi, ScanReportsStrongestOncePerSsidSortedAndAtLeast50)
{
    // Home appears twice, so only 72 is kept. Weak at 49 falls under 50. The empty SSID is
    // dropped, and the escaped-colon line is not in the result. What remains is sorted by
    // strength, strongest first.
    std::string scan = "Home:40\nCafe:55\nHome:72\nWeak:49\n:80\nEsc\\:aped:90\nOffice:91\n";
    nm_state({}, "Office", scan);
    scan_wifi_json();
    wifi_jobs_drain_for_test();
    cJSON* body;
    json_ptr doc = last_reply(3003, &body);
    ASSERT_TRUE(body);
    EXPECT_STREQ(cJSON_GetObjectItem(body, "current_connected")->valuestring, "Office");
    std::vector<std::pair<std::string, int>> got;
    cJSON* e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(body, "available_wifi"))
        got.emplace_back(cJSON_GetObjectItem(e, "ssid")->valuestring, cJSON_GetObjectItem(e, "strength")->valueint);
    std::vector<std::pair<std::string, int>> want = {{"Office", 91}, {"Home", 72}, {"Cafe", 55}};
    EXPECT_EQ(got, want);
    // multi-line form, body before head
    std::string text = Recorder::get().payloads().back();
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("\"body\""), text.find("\"head\""));
}

// 101 distinct SSIDs are followed by a repeat of net0 at 99. The list stops at 100, so net100
// never enters, but the repeat still raises net0 to 99 and sorts it first.
TEST_F(Wifi, ScanKeepsAHundredSsidsButRepeatsStillRaise)
{
    std::string scan;
    for (int i = 0; i < 101; i++)
        scan += "net" + std::to_string(i) + ":60\n";
    scan += "net0:99\n";
    std::vector<nettest::Published> none;
    auto entries = wifi_parse_scan(scan);
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries[0].ssid, "net0");
    EXPECT_EQ(entries[0].signal, 99);
    for (auto& en : entries)
        EXPECT_NE(en.ssid, "net100");
}

TEST_F(Wifi, SavedListHasKeyfilesFirstThenNmcliOnlyAndTheDefault)
{
    // Both "wifi" and "802-11-wireless" keyfile types count as Wi-Fi. The ethernet keyfile must be
    // left out.
    keyfile("vorna.nmconnection", "vorna", "wifi", "", 100);
    keyfile("Home.nmconnection", "Home", "802-11-wireless", "pw", 200);
    keyfile("Wired connection 1.nmconnection", "Wired connection 1", "ethernet");
    nm_state({{"Home"}, {"Wired connection 1", "802-3-ethernet"}, {"OnlyNm"}, {"vorna"}});
    device_send_saved_wifi();
    wifi_jobs_drain_for_test();
    cJSON* body;
    json_ptr doc = last_reply(3012, &body);
    ASSERT_TRUE(body);
    std::vector<std::string> names;
    cJSON* e;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(body, "available_wifi"))
        names.push_back(cJSON_GetObjectItem(e, "ssid")->valuestring);
    // Home and vorna are known to both sources but listed once. OnlyNm exists only in nmcli and is
    // appended after the keyfile entries.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "OnlyNm");  // keyfile entries first (folder order), then nmcli's
    EXPECT_NE(std::find(names.begin(), names.end(), "vorna"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Wired connection 1"), names.end());
}

TEST_F(Wifi, SaveAddsThenModifiesAndLocksTheKeyfile)
{
    // A first save adds the profile and then sets its password.
    send_2008("Home net", "it's secret");
    EXPECT_EQ(wifi_status(), 0);
    EXPECT_EQ(nm_changes(), (std::vector<Argv>{add_argv("Home net"), modify_argv("Home net", "it's secret")}));
    struct stat st;
    ASSERT_EQ(stat((keyfile_dir() + "/Home net.nmconnection").c_str(), &st), 0);
    // The stored keyfile must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "[SUCCESS] 已保存WiFi配置: Home net"));
    // saved again: only the password changes
    send_2008("Home net", "new");
    EXPECT_EQ(nm_changes().back(), modify_argv("Home net", "new"));
    EXPECT_EQ(nm_changes().size(), 3u);
}

TEST_F(Wifi, BadValuesAreRefusedBeforeNmcli)
{
    struct Case {
        std::string ssid, password, line;
    } cases[] = {
        {"Home", std::string(64, 'p'), "WiFi密码过长"},
        {std::string(64, 's'), "password", "SSID过长"},
        {"Home", "pa;ss", "WiFi凭据含非法字符"},
        {"Ho$me", "password", "WiFi凭据含非法字符"},
        {"Home", "", "SSID或密码为空"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Recorder::get().clear();
        log.clear();
        send_2008(c.ssid, c.password);
        EXPECT_EQ(wifi_status(), 2);
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.line));
        EXPECT_TRUE(nm_changes().empty());
    }
    // 63 is the limit itself
    send_2008(std::string(63, 's'), std::string(63, 'p'));
    EXPECT_EQ(wifi_status(), 0);
}

TEST_F(Wifi, MalformedBodiesAreIgnored)
{
    // A numeric wifi_ssid makes both handlers return without publishing anything, not even a
    // failure reply.
    json_ptr body(cJSON_Parse(R"({"wifi_ssid":5,"wifi_password":"x"})"));
    device_wifi_rec_sava(body.get());
    device_wifi_rec_delete(body.get());
    wifi_jobs_drain_for_test();
    EXPECT_TRUE(Recorder::get().payloads().empty());
}

TEST_F(Wifi, HostileValuesReachNmcliAsOneArgument)
{
    const std::string marker = root.path() + "/X";
    const std::string hostile[] = {
        "a'b\"c",           // refused: double quote
        "$(touch " + marker + ")",
        "x; touch " + marker,
        "`touch " + marker + "`",
        "two words  here",
        "line\nbreak",
        "-rf",
        "\xff\xfe\x80 bytes",
        "it's",
    };
    for (const std::string& v : hostile) {
        SCOPED_TRACE(v);
        Recorder::get().clear();
        testsupport::write_file(stubs.dir() + "/.nmcli.calls", "");
        send_2008(v, v);
        // These are the characters that get refused: double quote, backquote, dollar, pipe,
        // semicolon and backslash. Spaces, a newline, a leading dash, invalid UTF-8 and an
        // apostrophe pass and must reach nmcli verbatim.
        bool refused = v.find_first_of("\"`$|;\\") != std::string::npos;
        if (refused) {
            EXPECT_EQ(wifi_status(), 2);
            EXPECT_TRUE(nm_changes().empty());
        } else {
            EXPECT_EQ(wifi_status(), 0);
            EXPECT_EQ(nm_changes(), (std::vector<Argv>{add_argv(v), modify_argv(v, v)}));
        }
    }
    EXPECT_FALSE(file_exists(marker));
}

TEST_F(Wifi, DeleteTouchesOnlyThatWifiProfile)
{
    keyfile("Home.nmconnection", "Home", "wifi", "a");
    keyfile("Home-5G.nmconnection", "Home-5G", "wifi", "b");
    keyfile("Wired connection 1.nmconnection", "Wired connection 1", "ethernet");
    nm_state({{"Home", "802-11-wireless", "", "u-home"},
              {"Home-5G", "802-11-wireless", "", "u-5g"},
              {"Wired connection 1", "802-3-ethernet", "eth0", "u-wired"},
              {"Office", "802-11-wireless", "wlan0", "u-office"}},
             "Office");

    // An ethernet profile cannot be deleted through this message (status 4), and its keyfile
    // stays.
    send_2009("Wired connection 1");
    EXPECT_EQ(wifi_status(), 4);
    EXPECT_TRUE(file_exists(keyfile_dir() + "/Wired connection 1.nmconnection"));

    // The deletion goes by uuid, so the similarly named Home-5G keeps both its keyfile and its
    // profile.
    send_2009("Home");
    EXPECT_EQ(wifi_status(), 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "删除成功"));
    EXPECT_FALSE(file_exists(keyfile_dir() + "/Home.nmconnection"));
    EXPECT_TRUE(file_exists(keyfile_dir() + "/Home-5G.nmconnection"));
    EXPECT_EQ(nm_changes(), (std::vector<Argv>{{"connection", "delete", "uuid", "u-home"}}));
    EXPECT_EQ(nm_names(), (std::vector<std::string>{"Home-5G", "Wired connection 1", "Office"}));

    // Office is active on wlan0, so it is refused with status 4. vorna gets status 3, an unknown
    // name gets 4, and the single nmcli change so far stays the only one.
    send_2009("Office");  // in use
    EXPECT_EQ(wifi_status(), 4);
    send_2009("vorna");
    EXPECT_EQ(wifi_status(), 3);
    send_2009("Nowhere");
    EXPECT_EQ(wifi_status(), 4);
    EXPECT_EQ(nm_changes().size(), 1u);
    // The direct call gives -1 for the wired profile and -2 for vorna.
    EXPECT_EQ(app_wifi_delete("Wired connection 1"), -1);
    EXPECT_EQ(app_wifi_delete("vorna"), -2);
}

TEST_F(Wifi, EleventhSaveDeletesTheOldestUnusedProfile)
{
    std::vector<NmConnection> conns;
    for (int i = 0; i < 10; i++) {
        std::string n = "net" + std::to_string(i);
        // The modification times work out as net0 = 1000 − 900 = 100, net3 = 1000 − 500 = 500, and
        // netN = 1000 + N otherwise. net0 is oldest but active, so net3 goes. vorna, older still
        // at 1, is not the one deleted.
        keyfile(n + ".nmconnection", n, "wifi", "pw", 1000 + (i == 3 ? -500 : i) + (i == 0 ? -900 : 0));
        conns.push_back({n, "802-11-wireless", i == 0 ? "wlan0" : "", "u-" + n});
    }
    keyfile("vorna.nmconnection", "vorna", "wifi", "", 1);
    conns.push_back({"vorna"});
    nm_state(conns, "net0");  // net0 is the oldest but in use; net3 goes
    send_2008("eleventh", "password");
    EXPECT_EQ(wifi_status(), 0);
    // The changes are the delete, then the add and modify of the new profile.
    auto changes = nm_changes();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], (Argv{"connection", "delete", "uuid", "u-net3"}));
    EXPECT_EQ(changes[1], add_argv("eleventh"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "非默认WiFi已满10个，删除最旧未使用配置: net3"));
    EXPECT_FALSE(file_exists(keyfile_dir() + "/net3.nmconnection"));

    // saving a name that is already saved never deletes, even at the limit
    testsupport::write_file(stubs.dir() + "/.nmcli.calls", "");
    // Saving a name that already exists only updates its password, even with ten saved.
    send_2008("net5", "other");
    EXPECT_EQ(nm_changes(), (std::vector<Argv>{modify_argv("net5", "other")}));
}

TEST_F(Wifi, LimitNotReachableFailsTheSave)
{
    std::vector<NmConnection> conns;
    for (int i = 0; i < 10; i++) {
        std::string n = "net" + std::to_string(i);
        keyfile(n + ".nmconnection", n);
        // Every profile reports a device, so none counts as unused. The save fails with status 2
        // and changes nothing.
        conns.push_back({n, "802-11-wireless", "wlan0"});  // every one reports a device
    }
    nm_state(conns);
    send_2008("eleventh", "password");
    EXPECT_EQ(wifi_status(), 2);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "非默认WiFi已满10个，且无未在用的配置可删(当前非默认10个)"));
    EXPECT_TRUE(nm_changes().empty());
}

TEST_F(Wifi, AgentListShowsPasswordsActiveAndProtected)
{
    // vorna's keyfile has no psk, yet it is listed with a fixed password and marked protected.
    // Home is active with its own psk, and Cafe has an empty password.
    keyfile("vorna.nmconnection", "vorna");  // no psk line: the default password
    keyfile("Home.nmconnection", "Home", "wifi", "homepw");
    keyfile("Cafe.nmconnection", "Cafe", "wifi");
    nm_state({{"vorna"}, {"Home", "802-11-wireless", "wlan0"}, {"Cafe"}}, "Home");
    json_ptr list(app_wifi_list_query());
    ASSERT_TRUE(list);
    std::map<std::string, std::tuple<std::string, bool, bool>> got;
    cJSON* e;
    cJSON_ArrayForEach(e, list.get())
        got[cJSON_GetObjectItem(e, "ssid")->valuestring] = {cJSON_GetObjectItem(e, "password")->valuestring,
                                                              cJSON_IsTrue(cJSON_GetObjectItem(e, "active")),
                                                              cJSON_IsTrue(cJSON_GetObjectItem(e, "protected"))};
    EXPECT_EQ(got["vorna"], std::make_tuple(std::string("90618273"), false, true));
    EXPECT_EQ(got["Home"], std::make_tuple(std::string("homepw"), true, false));
    EXPECT_EQ(got["Cafe"], std::make_tuple(std::string(""), false, false));
}

TEST_F(Wifi, SwitchConnectsWithTheSavedPassword)
{
    keyfile("Home.nmconnection", "Home", "wifi", "homepw");
    keyfile("Open.nmconnection", "Open", "wifi");
    // The connect_rc entry makes connecting to Open exit 4.
    nm_state({{"Home"}, {"Open"}}, "", "", {}, {{"Open", 4}});
    EXPECT_EQ(app_wifi_switch("Home"), 0);
    // The saved psk is passed as the password.
    EXPECT_EQ(nm_changes().back(), (Argv{"device", "wifi", "connect", "Home", "password", "homepw"}));
    EXPECT_EQ(app_wifi_switch("Open"), -2);
    // A profile without a psk connects without a password argument, and the failure gives -2.
    // Unknown or empty names give -1 without connecting.
    EXPECT_EQ(nm_changes().back(), (Argv{"device", "wifi", "connect", "Open"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "app_wifi_switch: WiFi 已保存但连接失败 SSID=Open"));
    EXPECT_EQ(app_wifi_switch("Unknown"), -1);
    EXPECT_EQ(app_wifi_switch(""), -1);
}

// "nmcli connection delete ... 2>/dev/null": a refused delete says nothing
// on the controller's terminal.
TEST_F(Wifi, RefusedDeleteWritesNothingToOurTerminal)
{
    keyfile("Home.nmconnection", "Home");
    // The rc map makes nmcli's delete exit 10. Any error text it printed must not reach our
    // stderr.
    nm_state({{"Home", "802-11-wireless", "", "u-home"}}, "", "", {{"delete", 10}});
    ::testing::internal::CaptureStderr();
    device_wifi_delete_saved_profile("Home");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(nm_changes(), (std::vector<Argv>{{"connection", "delete", "uuid", "u-home"}}));
}

TEST_F(Wifi, KeyfileLinksAreNotFollowed)
{
    // The keyfile folder holds a symlink to a profile outside it. The link is neither listed nor
    // deleted through, and its target survives.
    std::string outside = root.file("outside.nmconnection", "[connection]\nid=Evil\ntype=wifi\n");
    symlink(outside.c_str(), (keyfile_dir() + "/Evil.nmconnection").c_str());
    nm_state({});
    for (const auto& e : collect_saved_wifi_entries())
        EXPECT_NE(e.name, "Evil");
    EXPECT_EQ(device_wifi_delete_saved_profile("Evil"), -1);
    EXPECT_TRUE(file_exists(outside));
}

}  // namespace

namespace {

// The Wi-Fi lock held by another thread (a connect, two minutes at most)
// until release().
class HeldLock {
public:
    // The worker thread takes the Wi-Fi mutex and flags locked_. The constructor waits for that
    // flag, so the lock is surely held once construction ends. The thread keeps the mutex until
    // release_ is set.
    HeldLock()
        : thread_([this] {
              // The guard lives until the lambda returns, which happens only after release_ is
              // set. That keeps the Wi-Fi mutex held for the whole wait.
              std::lock_guard<std::recursive_mutex> wifi(wifi_change_mutex());
              std::unique_lock<std::mutex> lock(mu_);
              locked_ = true;
              cv_.notify_all();
              // Waiting gives up mu_, so release() can take it and set the flag.
              cv_.wait(lock, [&] { return release_; });
          })
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return locked_; });
    }
    ~HeldLock() { release(); }
    // Setting the flag under mu_ keeps the worker from missing the notify. The joinable check lets
    // a second call, as from the destructor, do nothing.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            release_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool locked_ = false, release_ = false;
    std::thread thread_;
};

// The replies published so far, in short: the type, then the names of a
// list (sorted) or the status of a 3010; a reply the same as the one before it left
// out (the first request of a burst may already run when the next come).
std::vector<std::string> reply_summaries()
{
    // Lines look like "3012 Cafe Home Work" or "3010 status 1". A missing head gives type -1, and
    // a line equal to the one before it is skipped.
    std::vector<std::string> out;
    for (const std::string& p : Recorder::get().payloads()) {
        json_ptr doc(cJSON_Parse(p.c_str()));
        const cJSON* body = cJSON_GetObjectItem(doc.get(), "body");
        const cJSON* type = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "head"), "message_type");
        std::string s = std::to_string(cJSON_IsNumber(type) ? type->valueint : -1);
        std::vector<std::string> names;
        const cJSON* e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(body, "available_wifi"))
            names.push_back(cJSON_GetObjectItem(e, "ssid")->valuestring);
        std::sort(names.begin(), names.end());  // the folder's order is the file system's
        for (const std::string& n : names)
            s += " " + n;
        const cJSON* st = cJSON_GetObjectItem(body, "wifi_status");
        if (cJSON_IsNumber(st))
            s += " status " + std::to_string(st->valueint);
        if (out.empty() || out.back() != s)
            out.push_back(s);
    }
    return out;
}

// While a connect holds the Wi-Fi lock, 2003 and 2007 come in bursts: each
// handler is back at once, and once the lock is free one scan answers the
// scans and one list the lists that waited one after another.
TEST_F(Wifi, ScanAndListWaitForALongConnectOffTheCallersThread)
{
    // While the lock is held, 200 scans and 200 list requests publish nothing, so the handlers
    // return without waiting.
    nm_state({{"Home"}}, "Home", "Cafe:70\n");
    HeldLock held;
    for (int i = 0; i < 200; i++)
        scan_wifi_json();
    for (int i = 0; i < 200; i++)
        device_send_saved_wifi();
    EXPECT_TRUE(Recorder::get().payloads().empty());
    held.release();
    wifi_jobs_drain_for_test();
    std::vector<int> types;
    for (const std::string& p : Recorder::get().payloads())
        for (int t : {3003, 3012}) {
            cJSON* doc;
            if (nettest::reply_body(p, t, &doc))
                types.push_back(t);
            cJSON_Delete(doc);
        }
    // the first scan may already wait on the lock when the next come (then
    // one more scan answers those)
    ASSERT_FALSE(types.empty());
    // The lists collapse into exactly one 3012, which comes last. At most two scans answer, and no
    // job is dropped.
    EXPECT_EQ(types.back(), 3012);
    EXPECT_EQ(std::count(types.begin(), types.end(), 3012), 1);
    EXPECT_LE(std::count(types.begin(), types.end(), 3003), 2);
    EXPECT_FALSE(log.has_text("dropped"));
}

// A 2003 or 2007 rode on one that waited before a save or a delete queued
// between them, and so ran ahead of it: 2007, 2007, 2009 "Work", 2007 gave
// two lists with Work, then the 3010, and no list after the delete. A list
// now rides only on the one waiting last; what is asked after a change
// shows it.
TEST_F(Wifi, ScansAndListsWaitBehindTheChangesSentBeforeThem)
{
    auto list = [] { device_send_saved_wifi(); };
    auto scan = [] { scan_wifi_json(); };
    auto remove = [](const char* ssid) {
        return [ssid] {
            json_ptr body(cJSON_CreateObject());
            cJSON_AddStringToObject(body.get(), "wifi_ssid", ssid);
            device_wifi_rec_delete(body.get());
        };
    };
    auto save = [](const char* ssid) {
        return [ssid] {
            json_ptr body(cJSON_CreateObject());
            cJSON_AddStringToObject(body.get(), "wifi_ssid", ssid);
            cJSON_AddStringToObject(body.get(), "wifi_password", "secret12");
            device_wifi_rec_sava(body.get());
        };
    };
    struct Case {
        const char* name;
        std::vector<std::function<void()>> sent;
        std::vector<std::string> replies;
    } cases[] = {
        {"2007, 2007, 2009 Work, 2007",
         {list, list, remove("Work"), list},
         {"3012 Home Work", "3010 status 1", "3012 Home"}},
        {"2007, 2008 Cafe, 2007, 2007",
         {list, save("Cafe"), list, list},
         {"3012 Home Work", "3010 status 0", "3012 Cafe Home Work"}},
        {"2003, 2009 Work, 2007, 2003",
         {scan, remove("Work"), list, scan},
         {"3003 Cafe", "3010 status 1", "3012 Home", "3003 Cafe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The keyfiles and the nmcli state are rebuilt for each case, so a profile deleted in one
        // case exists again in the next.
        keyfile("Home.nmconnection", "Home", "wifi", "homepw", 1000);
        keyfile("Work.nmconnection", "Work", "wifi", "workpw", 2000);
        nm_state({{"Home"}, {"Work"}}, "", "Cafe:70\n");
        Recorder::get().clear();
        {
            // Every message is sent while the lock is held. The lock is freed as this block ends,
            // and only then do the queued jobs run.
            HeldLock held;
            for (const auto& f : c.sent)
                f();
        }
        wifi_jobs_drain_for_test();
        EXPECT_EQ(reply_summaries(), c.replies);
        // Removes the Cafe keyfile saved by the second case, so it does not show up in later
        // lists.
        std::remove((keyfile_dir() + "/Cafe.nmconnection").c_str());
    }
}

// While the Wi-Fi lock is held, a burst of 2008 or 2009 fills the queue of
// 16: the oldest waiting jobs are dropped, and each dropped one is answered
// as a job that cannot be queued.
TEST_F(Wifi, JobsDroppedFromAFullQueueAreAnswered)
{
    struct Case {
        bool save;
        int ran, dropped;
    } cases[] = {{true, WIFI_SAVED, WIFI_SAVE_FAILED}, {false, WIFI_DELETE_DEFAULT, WIFI_DELETE_FAILED}};
    constexpr int kBurst = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.save ? "2008" : "2009");
        Recorder::get().clear();
        {
            // Holding the Wi-Fi mutex on the test's own thread stops the job worker, while all 40
            // messages are queued.
            std::lock_guard<std::recursive_mutex> wifi(wifi_change_mutex());
            for (int i = 0; i < kBurst; i++) {
                json_ptr body(cJSON_CreateObject());
                cJSON_AddStringToObject(body.get(), "wifi_ssid", c.save ? "Home" : "vorna");
                if (c.save) {
                    cJSON_AddStringToObject(body.get(), "wifi_password", "secret1");
                    device_wifi_rec_sava(body.get());
                } else {
                    device_wifi_rec_delete(body.get());
                }
            }
        }
        wifi_jobs_drain_for_test();
        std::map<int, int> statuses;
        for (const std::string& p : Recorder::get().payloads()) {
            cJSON* doc;
            cJSON* b = nettest::reply_body(p, 3010, &doc);
            cJSON* s = cJSON_GetObjectItem(b, "wifi_status");
            if (cJSON_IsNumber(s))
                statuses[s->valueint]++;
            cJSON_Delete(doc);
        }
        // one running (or about to) and 16 waiting ran; the rest were dropped
        EXPECT_EQ(statuses[c.ran] + statuses[c.dropped], kBurst);
        EXPECT_GE(statuses[c.dropped], kBurst - 17);
        EXPECT_LE(statuses[c.dropped], kBurst - 16);
        // No status other than these two appears.
        EXPECT_EQ(statuses.size(), 2u);
    }
}

}  // namespace
