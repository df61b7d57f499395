# Where the window finds its icon. The program sits in the build tree's top
# folder beside the assets that the desktop program's build copies there.
add_executable(test_resources ${CMAKE_CURRENT_LIST_DIR}/test_resources.cpp)
target_compile_options(test_resources PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_resources PRIVATE console test_support GTest::gtest_main)
set_target_properties(test_resources PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(test_resources resume-automation)
gtest_discover_tests(test_resources DISCOVERY_TIMEOUT 60)
