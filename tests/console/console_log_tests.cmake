# Tests of the activity console: entries, tags, markers, counters, posting
# order from several threads and entries posted after the window is gone.
add_executable(test_console_log ${CMAKE_CURRENT_LIST_DIR}/test_console_log.cpp)
target_compile_options(test_console_log PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_console_log PRIVATE console_test_support SQLite::SQLite3)
gtest_discover_tests(test_console_log DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
