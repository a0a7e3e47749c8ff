// Described cameras for the V4L2 probe: formats, their frame sizes and the
// frame intervals at 1280x720, answered through the device-io interface.
#pragma once

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "video/sources/v4l2_capture.h"

namespace fake_camera {

// A frame interval of num/den seconds, so fps(30) gives 1/30.
struct interval {
    uint32_t type;  // V4L2_FRMIVAL_TYPE_*
    uint32_t num, den;
};
struct size {
    uint32_t type;  // V4L2_FRMSIZE_TYPE_*
    // For a stepwise or continuous size, w and h are the maxima the probe sees, and min_w and
    // min_h are the minima.
    uint32_t w, h;  // discrete; for ranges the maxima, minima below
    uint32_t min_w = 0, min_h = 0;
    std::vector<interval> intervals;
};
struct format {
    uint32_t pixfmt;
    std::vector<size> sizes;
};

inline size discrete(uint32_t w, uint32_t h, std::vector<interval> iv)
{
    return {V4L2_FRMSIZE_TYPE_DISCRETE, w, h, 0, 0, std::move(iv)};
}
inline interval fps(uint32_t n) { return {V4L2_FRMIVAL_TYPE_DISCRETE, 1, n}; }

// A fake camera for the probe. It answers the three V4L2 enumeration requests from the formats
// list, and the test fills that list before the probe runs.
class camera : public v4l2_device_io {
public:
    std::vector<format> formats;
    bool open_ok = true;
    int open_errno = EACCES;  // what a refused open sets
    std::string opened;

    int open_device(const std::string& path) override
    {
        opened = path;
        if (open_ok)
            return 42;
        errno = open_errno;
        return -1;
    }
    void close_device(int) override {}
    int xioctl(int, unsigned long request, void* arg) override
    {
        if (request == VIDIOC_ENUM_FMT) {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            // Failing with EINVAL once the index passes the end is how V4L2 enumeration tells the
            // caller that the list is over.
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= formats.size())
                return einval();
            f->pixelformat = formats[f->index].pixfmt;
            return 0;
        }
        if (request == VIDIOC_ENUM_FRAMESIZES) {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            const format* fmt = find(s->pixel_format);
            if (!fmt || s->index >= fmt->sizes.size())
                return einval();
            const size& z = fmt->sizes[s->index];
            s->type = z.type;
            if (z.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                s->discrete.width = z.w;
                s->discrete.height = z.h;
            } else {
                s->stepwise.min_width = z.min_w;
                s->stepwise.max_width = z.w;
                s->stepwise.min_height = z.min_h;
                s->stepwise.max_height = z.h;
                s->stepwise.step_width = s->stepwise.step_height = 1;
            }
            return 0;
        }
        if (request == VIDIOC_ENUM_FRAMEINTERVALS) {
            auto* iv = static_cast<v4l2_frmivalenum*>(arg);
            const format* fmt = find(iv->pixel_format);
            if (!fmt)
                return einval();
            // the intervals of the first size that holds the asked one
            for (const size& z : fmt->sizes) {
                // A range such as 640x480 up to 1920x1080 holds 1280x720, so its intervals answer
                // a request for that size.
                bool fits = z.type == V4L2_FRMSIZE_TYPE_DISCRETE
                                ? (z.w == iv->width && z.h == iv->height)
                                : (z.min_w <= iv->width && z.w >= iv->width && z.min_h <= iv->height &&
                                   z.h >= iv->height);
                if (!fits)
                    continue;
                // Only the first size that fits is consulted. An index past its list fails even if
                // a later size also fits.
                if (iv->index >= z.intervals.size())
                    return einval();
                const interval& i = z.intervals[iv->index];
                iv->type = i.type;
                if (i.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    iv->discrete.numerator = i.num;
                    iv->discrete.denominator = i.den;
                } else {
                    iv->stepwise.min = {i.num, i.den};
                    iv->stepwise.max = {1, 1};
                    iv->stepwise.step = {1, 1};
                }
                return 0;
            }
            // No listed size holds the requested width and height.
            return einval();
        }
        return einval();
    }

private:
    static int einval()
    {
        errno = EINVAL;
        return -1;
    }
    // Returns the first format with that pixel code, as a pointer into formats, which changing the
    // vector would invalidate.
    const format* find(uint32_t pf) const
    {
        for (const format& f : formats)
            if (f.pixfmt == pf)
                return &f;
        return nullptr;
    }
};

}  // namespace fake_camera
