# The candidate list at scale (search, count, export, building the search for
# an existing store) on SQLite and on MariaDB (RESUME_TEST_MYSQL_*).
add_executable(store_candidates_bench ${CMAKE_CURRENT_LIST_DIR}/store_candidates_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_bench_support.cpp)
target_compile_options(store_candidates_bench PRIVATE ${RESUME_WARNINGS})
target_link_libraries(store_candidates_bench PRIVATE store PkgConfig::MARIADB Threads::Threads)
