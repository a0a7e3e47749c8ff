/*
 * Finds a V4L2 capture device and ranks a device's 1280x720 capture modes for the H.264 pipeline.
 * Every device access goes through the v4l2_device_io interface held in s_io, so tests can replace
 * ioctl and open. pick_v4l2_capture_device looks at each /dev/videoN node through root_path and
 * reads its sysfs device_caps. probe_720p_capture_mode walks formats, then frame sizes, then frame
 * intervals, and folds the findings into a code: 1 raw NV12, 2 MJPEG at exactly 24 fps, 3 MJPEG at
 * 30 fps or more, 4 YUYV, 0 none.
 */
#include "video/sources/v4l2_capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "logger/logger.h"
#include "platform/fileroot.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 24;
constexpr unsigned long kCaptureCaps = 0x1001;  // single- or multi-planar capture

class real_device_io : public v4l2_device_io {
public:
    int open_device(const std::string& path) override { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
    // Retries an ioctl that a signal interrupted (EINTR), so the enumeration loops do not take an
    // interruption for the end of a list.
    int xioctl(int fd, unsigned long request, void* arg) override
    {
        int r;
        do
            r = ::ioctl(fd, request, arg);
        while (r < 0 && errno == EINTR);
        return r;
    }
    void close_device(int fd) override { ::close(fd); }
};

real_device_io s_real_io;
// Replaced by v4l2_set_device_io_for_test; passing null there points it back at s_real_io.
v4l2_device_io* s_io = &s_real_io;

bool exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool size_fits(const v4l2_frmsizeenum& fs)
{
    if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE)
        return fs.discrete.width == kWidth && fs.discrete.height == kHeight;
    if (fs.type == V4L2_FRMSIZE_TYPE_STEPWISE || fs.type == V4L2_FRMSIZE_TYPE_CONTINUOUS)
        return fs.stepwise.min_width <= kWidth && fs.stepwise.max_width >= kWidth &&
               fs.stepwise.min_height <= kHeight && fs.stepwise.max_height >= kHeight;
    return false;
}

}  // namespace

void v4l2_set_device_io_for_test(v4l2_device_io* io) { s_io = io ? io : &s_real_io; }

std::optional<std::string> pick_v4l2_capture_device()
{
    // Scans video0 to video31 in order and returns the first match as an unprefixed path. A node
    // with no device_caps file is accepted as it is, while an unreadable or blank file skips the
    // node.
    for (int n = 0; n < 32; ++n) {
        std::string dev = "/dev/video" + std::to_string(n);
        if (!exists(root_path(dev)))
            continue;
        std::string caps_path = root_path("/sys/class/video4linux/video" + std::to_string(n) + "/device_caps");
        if (!exists(caps_path))
            return dev;
        std::ifstream in(caps_path);
        std::stringstream ss;
        if (!in || !(ss << in.rdbuf()))
            continue;
        std::string text = ss.str();
        size_t b = text.find_first_not_of(" \t\r\n");
        if (b == std::string::npos)
            continue;
        // Base 0 accepts sysfs hex such as "0x04200001", and ANDing that with 0x1001 gives 1,
        // which counts as capture.
        unsigned long caps = std::strtoul(text.c_str() + b, nullptr, 0);
        if (caps & kCaptureCaps)
            return dev;
    }
    return std::nullopt;
}

int probe_720p_capture_mode(const char* device, int* open_error)
{
    // Cleared so that an open failing without setting errno is reported as EIO.
    errno = 0;
    int fd = s_io->open_device(root_path(device));
    if (open_error)
        *open_error = fd < 0 ? (errno ? errno : EIO) : 0;
    if (fd < 0) {
        my_zlog_warn("mpp_h264_source: %s cannot be opened: %s", device, strerror(errno ? errno : EIO));
        return 0;
    }
    bool nv12 = false, yuyv = false, mjpeg24 = false, mjpeg30 = false;
    // Each level counts its index up from 0 until the ioctl fails, which marks the end of that
    // list.
    for (unsigned fi = 0;; ++fi) {
        v4l2_fmtdesc fmt{};
        fmt.index = fi;
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (s_io->xioctl(fd, VIDIOC_ENUM_FMT, &fmt) < 0)
            break;
        const uint32_t pf = fmt.pixelformat;
        for (unsigned si = 0;; ++si) {
            v4l2_frmsizeenum fs{};
            fs.index = si;
            fs.pixel_format = pf;
            if (s_io->xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) < 0)
                break;
            if (!size_fits(fs))
                continue;
            for (unsigned ii = 0;; ++ii) {
                v4l2_frmivalenum iv{};
                iv.index = ii;
                iv.pixel_format = pf;
                iv.width = kWidth;
                iv.height = kHeight;
                if (s_io->xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0)
                    break;
                // discrete, or the minimum interval of a range
                const v4l2_fract& f = iv.type == V4L2_FRMIVAL_TYPE_DISCRETE ? iv.discrete : iv.stepwise.min;
                if (f.numerator == 0 || f.denominator == 0)
                    continue;
                // Integer division truncates, so 1/30 gives 30 but 1001/30000 gives 29. Such a
                // mode counts for NV12 or YUYV at 24 or more, but it matches neither MJPEG test.
                unsigned fps = f.denominator / f.numerator;
                if (pf == V4L2_PIX_FMT_NV12 && fps >= kFps)
                    nv12 = true;
                if (pf == V4L2_PIX_FMT_YUYV && fps >= kFps)
                    yuyv = true;
                if (pf == V4L2_PIX_FMT_MJPEG && fps == kFps)
                    mjpeg24 = true;
                if (pf == V4L2_PIX_FMT_MJPEG && fps >= 30)
                    mjpeg30 = true;
            }
        }
    }
    s_io->close_device(fd);
    // The first flag set decides the code, so NV12 wins even when MJPEG modes are also present.
    if (nv12) {
        my_zlog_info("mpp_h264_source: %s supports 720p raw >=%dfps, use NV12/YUYV direct", device, kFps);
        return 1;
    }
    if (mjpeg24) {
        my_zlog_info("mpp_h264_source: %s supports 720p MJPEG@%dfps direct", device, kFps);
        return 2;
    }
    if (mjpeg30) {
        my_zlog_info("mpp_h264_source: %s 720p MJPEG@30fps -> mppjpegdec -> videorate@%dfps", device, kFps);
        return 3;
    }
    // YUYV needs a conversion in software before the encoder: the JPEG
    // decoder of the board is cheaper, so this comes last.
    if (yuyv) {
        my_zlog_info("mpp_h264_source: %s supports 720p YUYV >=%dfps, convert to NV12", device, kFps);
        return 4;
    }
    my_zlog_warn("mpp_h264_source: %s has no suitable 720p capture mode", device);
    return 0;
}
