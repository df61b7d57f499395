# Store statistics (get_db_stats) on SQLite and on MariaDB with 100,000
# candidates and 300,000 resumes. MariaDB is taken from RESUME_TEST_MYSQL_*.
add_executable(store_db_bench ${CMAKE_CURRENT_LIST_DIR}/store_db_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_bench_support.cpp)
target_compile_options(store_db_bench PRIVATE ${RESUME_WARNINGS})
target_link_libraries(store_db_bench PRIVATE store PkgConfig::MARIADB Threads::Threads)
