# Tests of the notifier, the watcher runs, the upload's certificate store, the
# tests' stand-in of the parser service and the
# headless program.
foreach(name notifier runs ca_store stand_in headless)
  add_executable(test_${name} ${CMAKE_CURRENT_SOURCE_DIR}/test_${name}.cpp)
  target_compile_options(test_${name} PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(test_${name} PRIVATE watcher test_support test_support_main)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
endforeach()

# The headless test runs the program itself as a child process.
add_dependencies(test_headless resume-watcher)
target_compile_definitions(test_headless PRIVATE
  RESUME_WATCHER_PROGRAM="$<TARGET_FILE:resume-watcher>")
