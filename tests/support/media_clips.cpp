/*
 * Builds the shared test clips once per process by running two gst-launch-1.0 pipelines into a
 * temporary directory and then splitting what they wrote. The H.264 byte stream becomes access
 * units, each flagged key or not. The Ogg file becomes Opus packets. split_annexb cuts Annex B
 * data at three-byte start codes, and ogg_packets rebuilds packets from Ogg page lacing.
 * media_clips() keeps the result in a function-local static filled under std::call_once, so every
 * caller after the first gets the same clips or the same error text.
 */
#include "support/media_clips.h"

#include <mutex>

#include "platform/command.h"
#include "support/support.h"

namespace testsupport {

namespace {

// Words are split at single spaces, so no property value, the filesink path included, may hold a
// space. The run is limited to 60 s, and stderr is merged into the output that is reported on
// failure.
bool gst_launch(const std::string& pipeline, std::string* error)
{
    std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
    // gst-launch takes the description as separate words.
    size_t start = 0;
    while (start < pipeline.size()) {
        size_t sp = pipeline.find(' ', start);
        if (sp == std::string::npos)
            sp = pipeline.size();
        // Consecutive spaces give empty words, which are skipped.
        if (sp > start)
            argv.push_back(pipeline.substr(start, sp - start));
        start = sp + 1;
    }
    command_options_t o;
    o.capture_output = true;
    o.merge_stderr = true;
    o.timeout_ms = 60000;
    command_result_t r = run_command(argv, o);
    if (r.status != 0)
        *error = "gst-launch-1.0 failed: " + r.output;
    return r.status == 0;
}

// Ogg pages carry the Opus packets (RFC 7845): the first two are headers.
std::vector<std::vector<uint8_t>> ogg_packets(const std::string& data)
{
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> cur;
    size_t p = 0;
    // A page is a 27-byte header whose last byte is the segment count, then that many lacing
    // bytes, then the body. Any data that does not begin with OggS ends the scan.
    while (p + 27 <= data.size() && data.compare(p, 4, "OggS") == 0) {
        size_t nseg = static_cast<uint8_t>(data[p + 26]);
        size_t body = p + 27 + nseg;
        if (body > data.size())
            break;
        size_t off = body;
        for (size_t i = 0; i < nseg; i++) {
            size_t lace = static_cast<uint8_t>(data[p + 27 + i]);
            if (off + lace > data.size())
                return packets;
            cur.insert(cur.end(), data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + lace));
            off += lace;
            // A lacing value under 255 ends a packet, while 255 means it continues, possibly into
            // the next page; that is why cur lives across pages. For example, laces 255, 255, 10
            // make one 520-byte packet.
            if (lace < 255) {
                packets.push_back(cur);
                cur.clear();
            }
        }
        p = off;
    }
    return packets;
}

}  // namespace

std::vector<std::vector<uint8_t>> split_annexb(const std::vector<uint8_t>& d)
{
    std::vector<std::vector<uint8_t>> nals;
    size_t i = 0, start = std::string::npos;
    // A four-byte start code 00 00 00 01 is matched on its last three bytes, and the trailing-zero
    // loop trims the extra zero from the previous NAL. Bytes before the first start code are
    // dropped.
    while (i + 2 < d.size()) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && d[end - 1] == 0)
                    end--;
                nals.emplace_back(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            i++;
        }
    }
    // The last NAL runs to the end of the buffer, untrimmed.
    if (start != std::string::npos && start < d.size())
        nals.emplace_back(d.begin() + static_cast<long>(start), d.end());
    return nals;
}

const MediaClips& media_clips()
{
    static MediaClips clips;
    static std::once_flag once;
    std::call_once(once, [] {
        TempDir dir;
        const std::string v = dir.path() + "/v.h264", a = dir.path() + "/a.ogg";
        // aud=true makes x264enc put a delimiter before each frame, which the grouping below
        // relies on. On any failure, clips.error is set and the vectors stay empty. call_once
        // still counts as done, so later callers get the same error without a rerun.
        if (!gst_launch("videotestsrc num-buffers=90 pattern=ball ! "
                        "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
                        "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=600 aud=true ! "
                        "video/x-h264,profile=constrained-baseline ! h264parse config-interval=-1 ! "
                        "video/x-h264,stream-format=byte-stream,alignment=au ! filesink location=" + v,
                        &clips.error) ||
            !gst_launch("audiotestsrc num-buffers=150 samplesperbuffer=960 wave=sine ! "
                        "audio/x-raw,rate=48000,channels=2 ! opusenc frame-size=20 ! oggmux ! filesink location=" + a,
                        &clips.error))
            return;
        std::string vs = read_file(v);
        std::vector<uint8_t> bytes(vs.begin(), vs.end());
        // Access units start at each access unit delimiter (NAL type 9).
        std::vector<uint8_t> au;
        bool key = false;
        for (const auto& nal : split_annexb(bytes)) {
            if (nal.empty())
                continue;
            int type = nal[0] & 0x1f;
            if (type == 9) {
                if (!au.empty()) {
                    clips.h264.push_back(au);
                    clips.h264_key.push_back(key);
                }
                au.clear();
                key = false;
            }
            if (type == 5)
                key = true;
            // Each NAL gets a four-byte start code back, so every access unit is standalone Annex
            // B.
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), nal.begin(), nal.end());
        }
        if (!au.empty()) {
            clips.h264.push_back(au);
            clips.h264_key.push_back(key);
        }
        auto packets = ogg_packets(read_file(a));
        // Packets from index 2 on are audio; empty ones are dropped.
        for (size_t i = 2; i < packets.size(); i++)
            if (!packets[i].empty())
                clips.opus.push_back(packets[i]);
        if (clips.h264.empty() || clips.opus.empty())
            clips.error = "clips came out empty";
    });
    return clips;
}

}  // namespace testsupport
