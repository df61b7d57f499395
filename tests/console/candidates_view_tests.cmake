# Tests of the Candidates view on real SQLite files: opening, typing, filters,
# paging, sorting, the detail pane, open, export, delete, following the store,
# and a locked or unreachable store.
add_executable(test_candidates_view ${CMAKE_CURRENT_LIST_DIR}/test_candidates_view.cpp)
target_compile_options(test_candidates_view PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_candidates_view PRIVATE console_test_support SQLite::SQLite3
  OpenSSL::Crypto)
gtest_discover_tests(test_candidates_view DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
