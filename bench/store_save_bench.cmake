# save_parsed_resume with a realistic record, against the same rows written by
# plain statements in one transaction, on SQLite and on MariaDB (taken from
# RESUME_TEST_MYSQL_*).
add_executable(store_save_bench ${CMAKE_CURRENT_LIST_DIR}/store_save_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_bench_support.cpp)
target_compile_options(store_save_bench PRIVATE ${RESUME_WARNINGS})
target_link_libraries(store_save_bench PRIVATE store PkgConfig::MARIADB Threads::Threads)
