# Memory and throughput of the streamed upload of a 1 GiB file to a local
# HTTPS server, compared with the curl command-line tool.
if(TARGET test_support)
  add_executable(watcher_upload_bench ${CMAKE_CURRENT_LIST_DIR}/watcher_upload_bench.cpp)
  target_compile_options(watcher_upload_bench PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(watcher_upload_bench PRIVATE watcher test_support)
endif()

# Peak memory of uploads whose answers are nothing but nesting.
if(TARGET test_support)
  add_executable(watcher_answer_bench ${CMAKE_CURRENT_LIST_DIR}/watcher_answer_bench.cpp)
  target_compile_options(watcher_answer_bench PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(watcher_answer_bench PRIVATE watcher test_support)
endif()
