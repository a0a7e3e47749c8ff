# One static library per module. Sources are every .cpp under the module's
# folder, so adding a file needs no edit here.
set(VC_APP_LIBS "" CACHE INTERNAL "")

# vc_module(NAME [DEPENDS mod...] [LIBS lib...])
function(vc_module name)
    cmake_parse_arguments(M "" "" "DEPENDS;LIBS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/modules)
    target_link_libraries(${name} PUBLIC ${M_DEPENDS} ${M_LIBS} Threads::Threads)
    set(VC_APP_LIBS ${VC_APP_LIBS} ${name} CACHE INTERNAL "")
endfunction()

# Test code is built for compile speed: most of a CI run is spent compiling
# test programs, and their GoogleTest bodies gain nothing from -O2. The
# modules they test keep the build type's flags. Line tables stay for the
# sanitizers' reports.
set(VC_TEST_COMPILE_OPTIONS -Og -g1 CACHE STRING "Compile options of the test programs' own sources")
set(VC_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <fstream> <functional>
    <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>
    CACHE INTERNAL "")

# Compile options (and ccache's PCH settings) of test code.
function(vc_test_flags target)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VC_TEST_COMPILE_OPTIONS}>)
    # ccache caches a compile that uses a precompiled header only with these
    get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
    if(launcher MATCHES "ccache")
        set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
            "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${launcher}")
    endif()
endfunction()

# A test program's sources: the test flags and one precompiled header that
# every test program shares (built once, by the first program's host).
function(vc_test_code target)
    vc_test_flags(${target})
    if(NOT TARGET vc_test_pch)
        set(host ${CMAKE_BINARY_DIR}/vc_test_pch.cpp)
        if(NOT EXISTS ${host})
            file(WRITE ${host} "int main() { return 0; }\n")
        endif()
        add_executable(vc_test_pch ${host})
        target_link_libraries(vc_test_pch PRIVATE test_support GTest::gmock)
        target_compile_definitions(vc_test_pch PRIVATE
            VC_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VC_BINARY_DIR="${CMAKE_BINARY_DIR}")
        vc_test_flags(vc_test_pch)
        target_precompile_headers(vc_test_pch PRIVATE ${VC_TEST_PCH_HEADERS})
    endif()
    target_precompile_headers(${target} REUSE_FROM vc_test_pch)
endfunction()

# vc_test(NAME [LIBS lib...] [LABELS label...] [TIMEOUT s] [SERIAL regex])
# Every .cpp in the calling folder goes into one executable; each test case
# becomes its own CTest entry so the suite runs in parallel. Suites labelled
# tsan are collected into the target tsan_tests (see the top CMakeLists).
# Cases whose names match SERIAL time what the program does against a
# bound: they run alone (RUN_SERIAL), so the rest of the suite cannot
# starve the program they time.
function(vc_test name)
    cmake_parse_arguments(T "" "TIMEOUT;SERIAL" "LIBS;LABELS" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_executable(test_${name} ${srcs})
    if("tsan" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY VC_TSAN_TESTS test_${name})
    endif()
    target_link_libraries(test_${name} PRIVATE ${T_LIBS} test_support test_environment GTest::gmock GTest::gtest_main)
    vc_test_code(test_${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    target_compile_definitions(test_${name} PRIVATE
        VC_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VC_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # gtest_discover_tests flattens list-valued PROPERTIES (every label
    # after the first, TIMEOUT and ENVIRONMENT were lost), so the properties
    # are set by a script that ctest runs after the discovered list; it
    # reads the discovered cases from the generated file (its TEST_LIST
    # leaves out every name with a square bracket).
    gtest_discover_tests(test_${name}
        DISCOVERY_MODE PRE_TEST)
    set(labels ${name} ${T_LABELS})
    set(props ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_properties.cmake)
    file(WRITE ${props}
        "set(VC_TESTS_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/test_${name}[1]_tests.cmake]==])\n"
        "set(VC_TEST_LABELS \"${labels}\")\n"
        "set(VC_TEST_TIMEOUT ${T_TIMEOUT})\n"
        "set(VC_TEST_ENV \"VC_SOURCE_DIR=${CMAKE_SOURCE_DIR};VC_BINARY_DIR=${CMAKE_BINARY_DIR}\")\n"
        "set(VC_TEST_SERIAL [==[${T_SERIAL}]==])\n"
        "include([==[${CMAKE_SOURCE_DIR}/cmake/test_properties.cmake]==])\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# For a vc_test program that brings up GLib, GStreamer and GIO's TLS:
# GnuTLS is linked in from the start (one loaded at run time makes the leak
# checker crash), and the sanitizers' GLib/GStreamer defaults come along.
function(vc_test_with_glib name)
    target_link_options(test_${name} PRIVATE LINKER:--no-as-needed)
    target_link_libraries(test_${name} PRIVATE PkgConfig::GNUTLS glib_sanitizer_suppressions)
endfunction()
