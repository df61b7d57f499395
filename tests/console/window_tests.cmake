# Tests of the main window: its properties, widgets, looks, placement, icon
# and statistics labels.
add_executable(test_window ${CMAKE_CURRENT_LIST_DIR}/test_window.cpp)
target_compile_options(test_window PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_window PRIVATE console_test_support)
gtest_discover_tests(test_window DISCOVERY_TIMEOUT 60)
