# The resume parser: parse time per kind of document, worker memory, and the
# service's throughput at 1 and 8 concurrent uploads.
if(TARGET resume-parser)
  add_executable(parser_bench ${CMAKE_CURRENT_LIST_DIR}/parser_bench.cpp)
  target_compile_options(parser_bench PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(parser_bench PRIVATE parser store PkgConfig::HTTPLIB OpenSSL::SSL
                        OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(parser_bench PRIVATE
    RESUME_CORPUS_DEFAULT="${PROJECT_SOURCE_DIR}/../shared/resume-corpus/dev/files"
    RESUME_PARSER_PROGRAM="$<TARGET_FILE:resume-parser>")
  add_dependencies(parser_bench resume-parser)
  # The large DOCX is made by the tests' document maker; its floor is the
  # archive read and the XML parsed, by the same libraries as the reader.
  if(TARGET parser_test_documents)
    pkg_check_modules(BENCH_ZIP REQUIRED IMPORTED_TARGET libzip)
    pkg_check_modules(BENCH_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
    target_link_libraries(parser_bench PRIVATE parser_test_documents PkgConfig::BENCH_ZIP
                          PkgConfig::BENCH_PUGIXML)
    target_compile_definitions(parser_bench PRIVATE PARSER_BENCH_LARGE_DOCX=1)
  endif()
endif()
