# Where the watcher keeps its writable files: the platform's application
# directory, which for a test program in the build tree is the build tree.
add_executable(test_app_dir ${CMAKE_CURRENT_LIST_DIR}/test_app_dir.cpp)
target_compile_options(test_app_dir PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_app_dir PRIVATE watcher test_support test_support_main)
gtest_discover_tests(test_app_dir DISCOVERY_TIMEOUT 60)
