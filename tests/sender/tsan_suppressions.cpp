// ThreadSanitizer sees neither GLib's locks (futexes, not pthread mutexes)
// nor what is built on them, so memory that libnice and GLib hand between
// their threads looks racy (GStreamer, for the microphone cases, alike). Their own calls are left unchecked; our code,
// OpenSSL, libsrtp and usrsctp (pthread locks) are still checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libnice.so.10\n"
           "called_from_lib:libgstreamer-1.0.so.0\n"
           "called_from_lib:libgstbase-1.0.so.0\n"
           "called_from_lib:libgstapp-1.0.so.0\n";
}
