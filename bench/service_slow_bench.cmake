# The parser service: a normal upload's latency while 1,000 idle and 50 slow
# connections are open, against its unloaded latency.
if(TARGET resume-parser)
  add_executable(service_slow_bench ${CMAKE_CURRENT_LIST_DIR}/service_slow_bench.cpp)
  target_compile_options(service_slow_bench PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(service_slow_bench PRIVATE parser store PkgConfig::HTTPLIB OpenSSL::SSL
                        OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(service_slow_bench PRIVATE
    RESUME_CORPUS_DEFAULT="${PROJECT_SOURCE_DIR}/../shared/resume-corpus/dev/files"
    RESUME_PARSER_PROGRAM="$<TARGET_FILE:resume-parser>")
  add_dependencies(service_slow_bench resume-parser)
endif()
