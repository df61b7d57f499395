# Latency, burst and idle figures of the resume-watcher program. The local
# HTTPS stand-in of the parser service comes from the tests' support library.
if(TARGET test_support)
  add_executable(watcher_runs_bench ${CMAKE_CURRENT_LIST_DIR}/watcher_runs_bench.cpp)
  target_compile_options(watcher_runs_bench PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(watcher_runs_bench PRIVATE test_support)
  add_dependencies(watcher_runs_bench resume-watcher)
  target_compile_definitions(watcher_runs_bench PRIVATE
    RESUME_WATCHER_PROGRAM="$<TARGET_FILE:resume-watcher>")
endif()
