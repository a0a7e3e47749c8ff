/*
 * Network test fixture that gives each case a temporary root with NetworkManager directories,
 * routes nmcli to a stub script driven by a JSON state file, and captures published messages and
 * audio prompts. SetUp saves the settings and installs the capture hooks, and TearDown resets the
 * manager's cached SSID before restoring everything. The helpers write and read the stub state
 * file, create keyfiles, and filter the recorded nmcli calls. The Recorder's lists are shared with
 * the free capture callbacks, which lock the same mutex.
 */
#include "net_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json_ptr.h"
#include "network/wifi_manager.h"

namespace nettest {

Recorder& Recorder::get()
{
    // A function-local static gives one Recorder for the whole process, so callbacks without
    // captured state can reach it.
    static Recorder r;
    return r;
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> lock(mu);
    published.clear();
    prompts.clear();
}

std::vector<std::string> Recorder::payloads()
{
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& p : published)
        out.push_back(p.payload);
    return out;
}

std::vector<std::string> Recorder::prompt_list()
{
    std::lock_guard<std::mutex> lock(mu);
    return prompts;
}

namespace {

// Appends topic and payload in call order under the recorder's mutex; the third argument is
// ignored.
int record_publish(const char* topic, const char* payload, int)
{
    Recorder& r = Recorder::get();
    std::lock_guard<std::mutex> lock(r.mu);
    r.published.push_back({topic, payload});
    return 1;
}

void record_prompt(const char* name)
{
    Recorder& r = Recorder::get();
    std::lock_guard<std::mutex> lock(r.mu);
    r.prompts.push_back(name);
}

std::string stub_state_path(const testsupport::TempDir& root) { return root.path() + "/nmcli-state.json"; }

}  // namespace

void NetFixture::SetUp()
{
    // Saved before anything changes so TearDown can restore both the settings and the file root.
    saved_settings = settings();
    settings_t& s = settings_mutable();
    s.root = root.path();
    fileroot_set(root.path());
    root.sub("etc/NetworkManager/system-connections");
    root.sub("tmp");
    // Overwrite is set so each case points at its own temp root's state file.
    setenv("NMCLI_STUB_STATE", stub_state_path(root).c_str(), 1);
    stubs.add_script("nmcli", "exec /usr/bin/python3 \"" VC_SOURCE_DIR "/tests/network/nmcli_stub.py\" \"$@\"\n");
    // Writes a state with no connections and an empty active SSID, so the file exists before any
    // test calls nmcli.
    nm_state({});
    Recorder::get().clear();
    network_set_publisher(record_publish);
    // Reset to defaults before hooking play_audio_file, so no hooks remain from an earlier case.
    network_audio_ops() = network_audio_ops_t{};
    network_audio_ops().play_audio_file = record_prompt;
    network_video_ops() = network_video_ops_t{};
}

void NetFixture::TearDown()
{
    // The manager keeps the last SSID it read: read it again from an empty
    // state so the next case does not start connected to this one's network.
    nm_state({});
    get_current_wifi();
    network_set_publisher(nullptr);
    network_audio_ops() = network_audio_ops_t{};
    network_video_ops() = network_video_ops_t{};
    settings_mutable() = saved_settings;
    fileroot_set(saved_settings.root);
    unsetenv("NMCLI_STUB_STATE");
}

void NetFixture::nm_state(const std::vector<NmConnection>& connections, const std::string& active_ssid,
                          const std::string& scan, const std::map<std::string, int>& rc,
                          const std::map<std::string, int>& connect_rc)
{
    json_ptr doc(cJSON_CreateObject());
    cJSON* arr = cJSON_AddArrayToObject(doc.get(), "connections");
    for (const NmConnection& c : connections) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", c.name.c_str());
        // An empty uuid is derived from the name, so "home" becomes "uuid-home".
        cJSON_AddStringToObject(o, "uuid", (c.uuid.empty() ? "uuid-" + c.name : c.uuid).c_str());
        cJSON_AddStringToObject(o, "type", c.type.c_str());
        cJSON_AddStringToObject(o, "device", c.device.c_str());
        cJSON_AddItemToArray(arr, o);
    }
    cJSON_AddStringToObject(doc.get(), "active_ssid", active_ssid.c_str());
    cJSON_AddStringToObject(doc.get(), "scan", scan.c_str());
    cJSON_AddStringToObject(doc.get(), "keyfile_dir", keyfile_dir().c_str());
    cJSON* r = cJSON_AddObjectToObject(doc.get(), "rc");
    for (const auto& [k, v] : rc)
        cJSON_AddNumberToObject(r, k.c_str(), v);
    cJSON* c = cJSON_AddObjectToObject(doc.get(), "connect_rc");
    for (const auto& [k, v] : connect_rc)
        cJSON_AddNumberToObject(c, k.c_str(), v);
    // cJSON_Print allocates the text, which must be released with cJSON_free after it is written.
    char* text = cJSON_Print(doc.get());
    testsupport::write_file(stub_state_path(root), text);
    cJSON_free(text);
}

std::vector<std::string> NetFixture::nm_names()
{
    std::vector<std::string> out;
    // Reads the file on each call; this assumes it parses and that every connection has a string
    // name.
    json_ptr doc(cJSON_Parse(testsupport::read_file(stub_state_path(root)).c_str()));
    cJSON* c;
    cJSON_ArrayForEach(c, cJSON_GetObjectItem(doc.get(), "connections"))
        out.push_back(cJSON_GetObjectItem(c, "name")->valuestring);
    return out;
}

std::string NetFixture::nm_active()
{
    json_ptr doc(cJSON_Parse(testsupport::read_file(stub_state_path(root)).c_str()));
    cJSON* a = cJSON_GetObjectItem(doc.get(), "active_ssid");
    // A missing or non-string active_ssid gives an empty string.
    return cJSON_IsString(a) ? a->valuestring : "";
}

std::string NetFixture::keyfile(const std::string& file, const std::string& id, const std::string& type,
                                const std::string& psk, long mtime)
{
    std::string text = "[connection]\nid=" + id + "\ntype=" + type + "\n";
    if (!psk.empty())
        text += "\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=" + psk + "\n";
    std::string p = root.file("etc/NetworkManager/system-connections/" + file, text);
    // Zero leaves the timestamps as written; otherwise both access and modification times become
    // mtime seconds.
    if (mtime) {
        timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, p.c_str(), ts, 0);
    }
    return p;
}

std::vector<std::vector<std::string>> NetFixture::nm_changes()
{
    std::vector<std::vector<std::string>> out;
    // Keeps calls with at least two arguments that don't start with "-t", so terse queries are
    // dropped and a call like {"connection","delete","x"} is kept.
    for (auto& c : stubs.calls("nmcli"))
        if (c.size() >= 2 && c[0] != "-t")
            out.push_back(c);
    return out;
}

// The caller owns *doc and must free it even when nullptr is returned; for type 5, a
// head.message_type of 5 returns the body, while 4 or a missing head returns nullptr.
cJSON* reply_body(const std::string& payload, int type, cJSON** doc)
{
    *doc = cJSON_Parse(payload.c_str());
    cJSON* head = cJSON_GetObjectItem(*doc, "head");
    cJSON* mt = cJSON_GetObjectItem(head, "message_type");
    if (!cJSON_IsNumber(mt) || mt->valueint != type)
        return nullptr;
    return cJSON_GetObjectItem(*doc, "body");
}

}  // namespace nettest
