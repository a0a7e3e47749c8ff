// ThreadSanitizer sees neither GLib's locks (futexes, not pthread mutexes)
// nor what is built on them, so what GLib, libnice and GStreamer hand
// between their own threads looks racy: their own calls are left
// unchecked. Our code and the libraries on pthread locks (OpenSSL, libsrtp,
// usrsctp) are still checked. The same list as the controller's.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libnice.so.10\n"
           "called_from_lib:libgstreamer-1.0.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgst\n"
           "mutex:libglib-2.0.so\n"
           "mutex:libgst\n"
           // the signaling server's GLib mutexes, taken inside libsoup
           "mutex:libsoup-3.0.so\n"
           // x264enc's own worker threads, synchronised inside libx264
           "race:libx264.so\n"
           // libsoup's proxy lookup hands libproxy objects to GIO's workers
           "race:libproxy.so.1\n"
           // opusenc's output, written by libopus on a streaming thread and
           // pulled from the app sink under its GLib lock
           "race:libopus.so.0\n";
}
