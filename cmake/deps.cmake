# System libraries, as imported targets. Every module links only what it uses.
find_package(GTest)

pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)

find_path(ZLOG_INCLUDE_DIR zlog.h)
find_library(ZLOG_LIBRARY zlog)
if(NOT ZLOG_INCLUDE_DIR OR NOT ZLOG_LIBRARY)
    message(FATAL_ERROR "zlog not found: run scripts/setup")
endif()
add_library(zlog::zlog UNKNOWN IMPORTED)
set_target_properties(zlog::zlog PROPERTIES
    IMPORTED_LOCATION ${ZLOG_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZLOG_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES Threads::Threads)

# The board's GPIO library; absent on build machines, where only the sim
# backend exists.
find_library(WIRINGPI_LIBRARY wiringPi)

# Live video: GLib main loop, GStreamer pipelines, WebSocket signaling.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
# The GStreamer sender: webrtcbin's promises and session descriptions, SDP parsing.
pkg_check_modules(GSTWEBRTC REQUIRED IMPORTED_TARGET gstreamer-webrtc-1.0 gstreamer-sdp-1.0)
pkg_check_modules(JSONGLIB REQUIRED IMPORTED_TARGET json-glib-1.0)
pkg_check_modules(SOUP3 REQUIRED IMPORTED_TARGET libsoup-3.0)
# Tests only: GIO loads GnuTLS at run time for wss://; linking it into the
# test programs gives it static thread-local storage, which LeakSanitizer
# can walk (a dlopen'ed GnuTLS makes the leak check crash).
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

# Messaging and HTTP
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
# 7.62 brings the URL API; newer options go through one guard
# (http_https_only in modules/mqtt/http_common.cpp).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.62)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# WebRTC transports (modules/rtc): ICE, DTLS, SRTP, SCTP.
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
