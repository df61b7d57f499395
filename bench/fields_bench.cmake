# The field parser alone: time from a read Document to its parsed record.
add_executable(fields_bench ${CMAKE_CURRENT_LIST_DIR}/fields_bench.cpp)
target_compile_options(fields_bench PRIVATE ${RESUME_WARNINGS})
target_link_libraries(fields_bench PRIVATE parser store)
# The development corpus lies beside the source tree, in shared/.
target_compile_definitions(fields_bench PRIVATE
  RESUME_CORPUS_DEFAULT="${PROJECT_SOURCE_DIR}/../shared/resume-corpus/dev/files")
