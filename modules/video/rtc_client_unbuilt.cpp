// PLACEHOLDER — DELETE THIS FILE WHEN THE NATIVE SENDER LANDS.
//
// The native sender (the real implementation of rtc_client.h) is not part
// of this build yet. Until it is, every call reports "not available": the
// start fails, so the push run takes its fatal path, the push is disabled
// and the stream supervisor opens the browser page, as after any failed
// start. This file must define exactly the functions of rtc_client.h and
// nothing else (a test sender replaces all of them at link time).
#include "logger/logger.h"
#include "video/rtc_client.h"
#include "video/webrtcpush.h"

int rtc_client_start(webrtcpush_app* app)
{
    my_zlog_error("rtc_client: the native sender is not part of this build");
    if (app)
        app->rtc = nullptr;
    return -1;
}

void rtc_client_stop(webrtcpush_app* app)
{
    if (app)
        app->rtc = nullptr;
}

void rtc_client_reset(webrtcpush_app*) {}

int rtc_client_handle_offer(webrtcpush_app*, const char*) { return -1; }

void rtc_client_handle_remote_ice(webrtcpush_app*, JsonObject*) {}

int rtc_client_is_active(webrtcpush_app*) { return 0; }

int rtc_client_media_open(webrtcpush_app*) { return 0; }
