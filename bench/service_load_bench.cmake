# The parser service as its own process under 32 clients' distinct uploads,
# on SQLite and on MariaDB (RESUME_TEST_MYSQL_*): answers, throughput,
# latency, rows and files afterwards. Uses the tests' document makers and
# store helpers.
if(TARGET resume-parser AND TARGET service_test_support AND TARGET store_test_support)
  add_executable(service_load_bench ${CMAKE_CURRENT_LIST_DIR}/service_load_bench.cpp)
  target_compile_options(service_load_bench PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(service_load_bench PRIVATE service_test_support store_test_support
    test_support Threads::Threads)
  target_compile_definitions(service_load_bench PRIVATE
    RESUME_PARSER_PROGRAM="$<TARGET_FILE:resume-parser>")
  add_dependencies(service_load_bench resume-parser)
endif()
