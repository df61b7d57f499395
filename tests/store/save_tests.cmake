# Tests of the save_to_db module: the date normaliser on its own, then the
# statistics, the duplicate test and the save against real SQLite files and a
# real MariaDB server.
add_executable(test_clean_date ${CMAKE_CURRENT_SOURCE_DIR}/test_clean_date.cpp)
target_compile_options(test_clean_date PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_clean_date PRIVATE store GTest::gtest_main)
gtest_discover_tests(test_clean_date DISCOVERY_TIMEOUT 60)
