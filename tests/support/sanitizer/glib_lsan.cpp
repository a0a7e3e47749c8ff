// Leak checking with GLib and GStreamer in the process: GLib keeps
// per-process and per-thread allocations for its whole life (one is made
// from its library constructor), and with the default fast unwinding such a
// leak shows only GLib's allocator frame. Leaks through GLib's allocator
// are left out; everything this program allocates with new or malloc is
// still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
