# Tests of the run controls: Start, Stop and Browse, with watcher runs on
# temporary folders and the local stand-in of the parser service.
add_executable(test_run_controls ${CMAKE_CURRENT_LIST_DIR}/test_run_controls.cpp)
target_compile_options(test_run_controls PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_run_controls PRIVATE console_test_support SQLite::SQLite3)
gtest_discover_tests(test_run_controls DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
# Start against a real headless watcher that holds the application
# directory's lock.
add_dependencies(test_run_controls resume-watcher)
target_compile_definitions(test_run_controls PRIVATE
  RESUME_WATCHER_PROGRAM="$<TARGET_FILE:resume-watcher>")
