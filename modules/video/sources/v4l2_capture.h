// Finding the camera: the capture-device pick over /dev/video* and sysfs,
// and the probe of a device's 720p capture modes. Device access sits behind
// a small interface so the probe can run against described cameras.
#pragma once

#include <optional>
#include <string>

class v4l2_device_io {
public:
    virtual ~v4l2_device_io() = default;
    // A descriptor, or -1. The path has the file root applied.
    virtual int open_device(const std::string& path) = 0;
    virtual int xioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void close_device(int fd) = 0;
};

// Tests: null restores the real device calls.
void v4l2_set_device_io_for_test(v4l2_device_io* io);

// "/dev/videoN" of the first capture device among video0..video31.
std::optional<std::string> pick_v4l2_capture_device();

// 1 raw NV12 at 24 fps or more, 2 MJPEG at exactly 24 fps, 3 MJPEG at 30
// fps or more, 4 raw YUYV at 24 fps or more (converted to NV12), 0 none
// (each at 1280x720, in that order of preference). open_error, when given,
// gets the errno of an open that failed (0 when the device opened).
int probe_720p_capture_mode(const char* device, int* open_error = nullptr);
