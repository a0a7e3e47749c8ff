# Run by ctest after a test program's discovered list (see vc_test): gives
# every case that list adds the program's labels, timeout and environment.
# The names are read from the add_test() lines themselves, one at a time
# and never as a CMake list, so a case whose name holds square brackets or
# semicolons gets them too (the discovered TEST_LIST leaves those out).
#
# In: VC_TESTS_FILE, VC_TEST_LABELS, VC_TEST_TIMEOUT, VC_TEST_ENV and
# VC_TEST_SERIAL (a regex of the case names that run alone, or empty).
if(NOT EXISTS "${VC_TESTS_FILE}")
    return()  # the program is not built in this tree
endif()
file(READ "${VC_TESTS_FILE}" vc_rest)
set(vc_more ON)
while(vc_more)
    # add_test([=[name]=] ...): the guard's '=' count varies with the name
    string(REGEX MATCH "add_test\\(\\[=*\\[" vc_open "${vc_rest}")
    if(NOT vc_open)
        set(vc_more OFF)
        continue()
    endif()
    string(FIND "${vc_rest}" "${vc_open}" vc_at)
    string(LENGTH "${vc_open}" vc_n)
    math(EXPR vc_from "${vc_at} + ${vc_n}")
    string(SUBSTRING "${vc_rest}" ${vc_from} -1 vc_rest)
    string(REGEX REPLACE "^add_test\\(\\[(=*)\\[$" "]\\1]" vc_close "${vc_open}")
    string(FIND "${vc_rest}" "${vc_close}" vc_end)
    if(vc_end EQUAL -1)
        set(vc_more OFF)
        continue()
    endif()
    string(SUBSTRING "${vc_rest}" 0 ${vc_end} vc_name)
    set_tests_properties("${vc_name}" PROPERTIES LABELS "${VC_TEST_LABELS}" TIMEOUT ${VC_TEST_TIMEOUT}
                         ENVIRONMENT "${VC_TEST_ENV}")
    if(NOT VC_TEST_SERIAL STREQUAL "" AND vc_name MATCHES "${VC_TEST_SERIAL}")
        set_tests_properties("${vc_name}" PROPERTIES RUN_SERIAL TRUE)
    endif()
    string(SUBSTRING "${vc_rest}" ${vc_end} -1 vc_rest)
endwhile()
