# --version and the refusal of other options, on both programs.
add_executable(test_program_options ${CMAKE_CURRENT_LIST_DIR}/test_program_options.cpp)
target_compile_options(test_program_options PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_program_options PRIVATE test_support test_support_main)
add_dependencies(test_program_options resume-watcher resume-automation)
target_compile_definitions(test_program_options PRIVATE
  RESUME_VERSION="${PROJECT_VERSION}"
  RESUME_WATCHER_PROGRAM="$<TARGET_FILE:resume-watcher>"
  RESUME_AUTOMATION_PROGRAM="$<TARGET_FILE:resume-automation>")
gtest_discover_tests(test_program_options DISCOVERY_TIMEOUT 60)
