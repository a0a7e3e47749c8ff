// A temporary root with the prompt folder and the install directory,
// recording stubs first on PATH (with a "which" that answers from markers),
// the log, and the replies the audio module publishes.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_common.h"
#include "audio/audio_play.h"
#include "audio/prompts.h"
#include "audio/tts.h"
#include "core/device_id.h"
#include "core/settings.h"
#include "platform/fileroot.h"
#include "support/support.h"

namespace audiotest {

// This is one publish recorded by record_publish.
struct published_t {
    std::string topic;
    std::string payload;
};

// Function-local statics in inline functions give every translation unit that includes this header
// one shared instance. The mutex guards the store because record_publish and the readers may run
// on different threads.
inline std::mutex& published_mutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<published_t>& published_store()
{
    static std::vector<published_t> v;
    return v;
}
// A null topic or payload is stored as an empty string. qos is ignored, and 1 is always returned.
inline int record_publish(const char* topic, const char* payload, int qos)
{
    std::lock_guard<std::mutex> lock(published_mutex());
    published_store().push_back({topic ? topic : "", payload ? payload : ""});
    return 1;
}

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // settings are saved here and restored in TearDown, so the changes below stay within one
        // test.
        saved = settings();
        settings_t& s = settings_mutable();
        s.startup_wait_scale = 0.001;
        s.ca_file.clear();
        fileroot_set(root.path());
        install = root.sub("home/orangepi/car/master");
        prompts = root.sub("home/orangepi/audio");
        // "which NAME" holds while the marker .have-NAME is there
        stubs.add_script("which", "[ -e \"$(dirname \"$0\")/.have-$1\" ]\n");
        // Both players are present by default, and a test calls lack() to hide one from the which
        // stub.
        have("ffplay");
        have("paplay");
        // sudo runs what it is given, as the board's does
        stubs.add_script("sudo", "[ \"$1\" = \"-n\" ] && shift\nexec \"$@\"\n");
        stubs.add("ffplay");
        stubs.add("paplay");
        stubs.add("ffmpeg");
        {
            // The store is cleared before the recorder is installed, so a test starts with no
            // publishes.
            std::lock_guard<std::mutex> lock(published_mutex());
            published_store().clear();
        }
        audio_set_publisher_for_test(record_publish);
        // Playback and TTS state are reset so nothing carries over from an earlier test.
        audioplay_reset_for_test();
        tts_reset_for_test();
        audio_set_language("zh");
        std::remove((prompts + "/offline_lang.txt").c_str());
        // The log is cleared so SetUp's own lines are not seen by the test.
        log.clear();
    }
    void TearDown() override
    {
        // The recorder is detached first so nothing is published into the store after the test.
        // The file root is reset before the TempDir member is destroyed, since members outlive
        // TearDown.
        audio_set_publisher_for_test(nullptr);
        audioplay_reset_for_test();
        tts_reset_for_test();
        settings_mutable() = saved;
        fileroot_set("");
    }

    // have and lack create or remove the .have-NAME marker that the which stub tests with -e.
    void have(const std::string& tool) { testsupport::write_file(stubs.dir() + "/.have-" + tool, ""); }
    void lack(const std::string& tool) { std::remove((stubs.dir() + "/.have-" + tool).c_str()); }

    // A copy is returned under the lock, so the caller can inspect it while audio threads keep
    // publishing.
    std::vector<published_t> published() const
    {
        std::lock_guard<std::mutex> lock(published_mutex());
        return published_store();
    }
    void published_clear()
    {
        std::lock_guard<std::mutex> lock(published_mutex());
        published_store().clear();
    }
    static std::string mqtt_topic_pure_number_for_test() { return mqtt_topic_pure_number(); }
    // This writes a prompt file under home/orangepi/audio in the temporary root, with "mp3" as its
    // default content, and returns its path.
    std::string prompt(const std::string& rel, const std::string& content = "mp3")
    {
        return root.file("home/orangepi/audio/" + rel, content);
    }

    settings_t saved;
    testsupport::TempDir root;
    testsupport::StubCommands stubs;
    testsupport::LogCapture log;
    std::string install;
    std::string prompts;
};

}  // namespace audiotest
