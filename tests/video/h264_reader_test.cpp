// The Annex-B file reader on a file written by x264enc and on small
// hand-made streams.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/support.h"
#include "video/sources/h264_reader.h"

using testsupport::TempDir;

namespace {

using bytes = std::vector<uint8_t>;

// One NAL unit with a 4-byte start code: its type and, for slices, whether
// its first macroblock is 0.
bytes nal(int type, bool first_mb_zero = true, int fill = 0x11)
{
    const bool slice = type >= 1 && type <= 5;
    // A slice header's first_mb_in_slice: ue(v) 0 is a lone 1 bit.
    const uint8_t mb = first_mb_zero ? 0x88 : 0x40;
    const uint8_t f = static_cast<uint8_t>(fill);
    if (slice)
        return {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type), mb, f, 0x22, 0x33};
    return {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type), f, 0x22, 0x33};
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string write(const TempDir& dir, const std::string& name, const bytes& b)
{
    return dir.file(name, std::string(b.begin(), b.end()));
}

// Types of the NAL units of one unit.
std::vector<int> types(const uint8_t* d, size_t n)
{
    std::vector<int> t;
    for (size_t i = 0; i + 4 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1)
            t.push_back(d[i + 4] & 0x1F);
    return t;
}

TEST(H264Reader, SplitsHandMadeStreamsAndPrependsParameterSets)
{
    TempDir dir;
    // A P slice before the first IDR; an IDR of two slices; SEI before a P
    // picture; an AUD; a second IDR without SPS and PPS.
    const bytes stream = cat({nal(1), nal(7), nal(8), nal(5), nal(5, false), nal(6), nal(1), nal(9), nal(1),
                              nal(9), nal(5), nal(1)});
    std::string error;
    h264_reader* r = h264_reader_open(write(dir, "a.h264", stream).c_str(), &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(h264_reader_frame_count(r), 6u);
    struct step {
        int want_idr;
        std::vector<int> types;
        int idr;
    } steps[] = {
        {0, {7, 8, 5, 5}, 1},    // starts at the first IDR
        {0, {6, 1}, 0},          // SEI goes with the picture after it
        {0, {9, 1}, 0},
        {0, {9, 7, 8, 5}, 1},    // stored SPS and PPS after the delimiter
        {0, {1}, 0},
        {0, {7, 8, 5, 5}, 1},    // the loop goes back to the first IDR, not the stray P
        {1, {9, 7, 8, 5}, 1},    // an IDR wish skips to the next IDR
        {1, {7, 8, 5, 5}, 1},
    };
    for (const auto& s : steps) {
        const uint8_t* d = nullptr;
        size_t n = 0;
        int idr = -1;
        ASSERT_EQ(h264_reader_next(r, s.want_idr, &d, &n, &idr), 1);
        EXPECT_EQ(types(d, n), s.types);
        EXPECT_EQ(idr, s.idr);
    }
    h264_reader_close(r);
}

TEST(H264Reader, RefusesWhatIsNoPlayableStream)
{
    TempDir dir;
    struct row {
        bytes content;
        std::string error;
    } rows[] = {
        {{'h', 'e', 'l', 'l', 'o'}, "not an Annex-B H.264 file (no start code)"},
        {{}, "not an Annex-B H.264 file (no start code)"},
        {cat({nal(7), nal(8), nal(1), nal(1)}), "invalid H.264 stream: frames=2 sps=1 pps=1 idr=0"},
        {cat({nal(7), nal(5)}), "invalid H.264 stream: frames=1 sps=1 pps=0 idr=1"},
    };
    int i = 0;
    for (const auto& r : rows) {
        std::string error;
        EXPECT_EQ(h264_reader_open(write(dir, "f" + std::to_string(i++), r.content).c_str(), &error), nullptr);
        EXPECT_EQ(error, r.error);
    }
    std::string error;
    EXPECT_EQ(h264_reader_open((dir.path() + "/missing").c_str(), &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(h264_reader_open(dir.path().c_str(), &error), nullptr);  // a folder
}

TEST(H264Reader, ReadsAFileWrittenByX264)
{
    gst_init(nullptr, nullptr);
    TempDir dir;
    const std::string path = dir.path() + "/x264.h264";
    GError* err = nullptr;
    const std::string desc = "videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=320,height=240,framerate=24/1"
                             " ! x264enc key-int-max=24 speed-preset=ultrafast tune=zerolatency"
                             " ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline"
                             " ! filesink location=" + path;
    GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
    ASSERT_NE(pipe, nullptr) << (err ? err->message : "");
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipe);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(m), GST_MESSAGE_EOS);
    gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);

    std::string error;
    h264_reader* r = h264_reader_open(path.c_str(), &error);
    ASSERT_NE(r, nullptr) << error;
    EXPECT_EQ(h264_reader_frame_count(r), 60u);
    int idr_count = 0;
    for (int i = 0; i < 120; ++i) {  // twice round the loop
        const uint8_t* d;
        size_t n;
        int idr = 0;
        ASSERT_EQ(h264_reader_next(r, 0, &d, &n, &idr), 1);
        const auto t = types(d, n);
        ASSERT_FALSE(t.empty());
        if (i == 0 || i == 60) {
            EXPECT_EQ(idr, 1) << i;
        }
        if (idr) {
            ++idr_count;
            EXPECT_NE(std::find(t.begin(), t.end(), 7), t.end());
            EXPECT_NE(std::find(t.begin(), t.end(), 8), t.end());
        }
    }
    EXPECT_EQ(idr_count, 6);  // frames 0, 24 and 48, twice
    h264_reader_close(r);
}

}  // namespace
