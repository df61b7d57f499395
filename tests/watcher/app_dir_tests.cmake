# Where the watcher keeps its writable files (beside the program or in the
# user's data home).
add_executable(test_app_dir ${CMAKE_CURRENT_LIST_DIR}/test_app_dir.cpp)
target_compile_options(test_app_dir PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_app_dir PRIVATE watcher test_support test_support_main)
gtest_discover_tests(test_app_dir DISCOVERY_TIMEOUT 60)
