// Sanitizer defaults for every program that brings up GLib, GStreamer or
// libnice (the controller and the test programs that run the push, the
// sender or the transports in-process).

#if defined(__SANITIZE_ADDRESS__)
// Leak checking: GLib keeps per-process and per-thread allocations for its
// whole life (one is made from its library constructor), and with the
// default fast unwinding such a leak shows only GLib's allocator frame.
// Leaks through GLib's allocator are left out; everything allocated with
// new or malloc is still checked.
#if defined(VC_SUPPRESS_GSTREAMER_DTLS)
// Programs that run webrtcbin: OpenSSL gives every thread that draws random
// bytes a generator of its own, and one made for webrtcbin's DTLS on a
// libnice or GStreamer pool thread is lost when that thread ends late (in
// the exit handlers, after OpenSSL's cleanup), which happens now and then.
// None of our own OpenSSL use runs in these programs' cases (the native
// sender's and the transports' suites check it).
#define VC_GSTREAMER_DTLS_LEAKS "leak:libcrypto.so.3\n"
#else
#define VC_GSTREAMER_DTLS_LEAKS ""
#endif
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n" VC_GSTREAMER_DTLS_LEAKS; }
#endif

#if defined(__SANITIZE_THREAD__)
#if defined(VC_SUPPRESS_GSTREAMER_DTLS)
// Programs that run webrtcbin (the GStreamer sender's suite): its DTLS
// elements hand one OpenSSL session and its memory BIOs between their
// streaming threads under GStreamer's locks, and its SRTP elements do the
// same with their libsrtp sessions (and the NSS/NSPR crypto under them).
// Left out of the other programs, where our own OpenSSL and libsrtp use is
// checked.
#define VC_GSTREAMER_DTLS_SUPPRESSIONS \
    "race:libssl.so.3\n" "race:libcrypto.so.3\n" "race:libsrtp2.so.1\n" "race:libnspr4.so\n" "race:libnss3.so\n" \
    "race:libfreeblpriv3.so\n"
#else
#define VC_GSTREAMER_DTLS_SUPPRESSIONS ""
#endif
// ThreadSanitizer sees neither GLib's locks (futexes, not pthread mutexes)
// nor what is built on them, so what GLib, libnice and GStreamer hand
// between their own threads looks racy: their own calls are left
// unchecked. Our code and the libraries on pthread locks (OpenSSL, libsrtp,
// usrsctp) are still checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libnice.so.10\n"
           "called_from_lib:libgstreamer-1.0.so\n"
           "called_from_lib:libgstbase-1.0.so\n"
           "called_from_lib:libgstapp-1.0.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgst\n"
           "mutex:libglib-2.0.so\n"
           "mutex:libgst\n"
           // the signaling session's GLib mutexes, taken inside libsoup
           "mutex:libsoup-3.0.so\n"
           // x264enc's own worker threads, synchronised inside libx264
           "race:libx264.so\n"
           // libsoup's proxy lookup: libproxy objects made on one thread are
           // used on GIO's worker threads, handed over through a GLib queue
           "race:libproxy.so.1\n"
           // opusenc's output, written by libopus on a streaming thread and
           // pulled from the app sink under its GLib lock
           "race:libopus.so.0\n"
           // Orc's opcode tables, registered once under GLib's locks by the
           // first GStreamer elements that need them (videoconvert, audioconvert)
           "race:liborc-0.4.so\n"
           // GIO's TLS backend, which GStreamer's and libsoup's threads share
           // under GLib's locks
           "race:libgnutls.so.30\n"
           VC_GSTREAMER_DTLS_SUPPRESSIONS;
}
#endif
