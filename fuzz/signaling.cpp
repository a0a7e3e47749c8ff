// Text frames from the signaling service, through the push loop's own
// handler: the nesting scan, json-glib and the dispatch by message type,
// with the idle work it schedules run as the main loop would.
#include <glib.h>

#include <string>

#include "video/push_app.h"
#include "video/ws_signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static webrtcpush_app* app = new webrtcpush_app;
    ws_signaling_handle_text_for_test(app, reinterpret_cast<const char*>(data), size);
    for (int i = 0; i < 256 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    return 0;
}
