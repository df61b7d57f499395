# Tests of the statistics refresh off the GUI thread: a save by another
# process, a locked table, file or unreachable store during a flood, a reading in flight
# when the window closes, and the event loop's turn after every slice.
add_executable(store_save_child ${CMAKE_CURRENT_LIST_DIR}/store_save_child.cpp)
target_compile_options(store_save_child PRIVATE ${RESUME_WARNINGS})
target_link_libraries(store_save_child PRIVATE store)

add_executable(test_stats_refresh ${CMAKE_CURRENT_LIST_DIR}/test_stats_refresh.cpp)
target_compile_options(test_stats_refresh PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_stats_refresh PRIVATE console_test_support SQLite::SQLite3
  PkgConfig::MARIADB)
add_dependencies(test_stats_refresh store_save_child close_child)
target_compile_definitions(test_stats_refresh PRIVATE
  STORE_SAVE_CHILD_PROGRAM="$<TARGET_FILE:store_save_child>"
  CLOSE_CHILD_PROGRAM="$<TARGET_FILE:close_child>")
gtest_discover_tests(test_stats_refresh DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
