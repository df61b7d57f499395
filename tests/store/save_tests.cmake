# Tests of the save_to_db module: the date normaliser on its own, then the
# statistics, the duplicate test and the save against real SQLite files and a
# real MariaDB server.
add_executable(test_clean_date ${CMAKE_CURRENT_SOURCE_DIR}/test_clean_date.cpp)
target_compile_options(test_clean_date PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_clean_date PRIVATE store GTest::gtest_main)
gtest_discover_tests(test_clean_date DISCOVERY_TIMEOUT 60)

add_library(save_test_fixture STATIC ${CMAKE_CURRENT_SOURCE_DIR}/test_save_fixture.cpp)
target_include_directories(save_test_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(save_test_fixture PRIVATE ${RESUME_WARNINGS})
target_link_libraries(save_test_fixture PUBLIC store store_test_support GTest::gtest)

foreach(name IN ITEMS save save_names stats)
  add_executable(test_${name} ${CMAKE_CURRENT_SOURCE_DIR}/test_${name}.cpp)
  target_compile_options(test_${name} PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(test_${name} PRIVATE save_test_fixture GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60)
endforeach()

# Saves on several threads at once.
add_executable(test_save_race ${CMAKE_CURRENT_SOURCE_DIR}/test_save_race.cpp)
target_compile_options(test_save_race PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_save_race PRIVATE save_test_fixture GTest::gmock GTest::gtest_main
  Threads::Threads)
gtest_discover_tests(test_save_race DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded TIMEOUT 120)

# The statistics read from other threads and beside other programs (the
# sqlite3 command-line program writes the file in some of them).
add_executable(test_stats_readers ${CMAKE_CURRENT_SOURCE_DIR}/test_stats_readers.cpp)
target_compile_options(test_stats_readers PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_stats_readers PRIVATE save_test_fixture GTest::gmock GTest::gtest_main
  SQLite::SQLite3 Threads::Threads)
gtest_discover_tests(test_stats_readers DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded TIMEOUT 120)

# The candidate list: search, detail, delete and CSV export on both engines.
add_executable(test_candidates ${CMAKE_CURRENT_SOURCE_DIR}/test_candidates.cpp)
target_compile_options(test_candidates PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_candidates PRIVATE store store_test_support GTest::gmock
  GTest::gtest_main OpenSSL::Crypto)
# The command line runs as a real process.
add_dependencies(test_candidates resume-candidates)
target_compile_definitions(test_candidates PRIVATE
  RESUME_CANDIDATES_PROGRAM="$<TARGET_FILE:resume-candidates>")
gtest_discover_tests(test_candidates DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
