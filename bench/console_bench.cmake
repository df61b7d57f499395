# The desktop console under load: a flood of activity-log lines into the open
# window (console_log_bench), the memory of the idle window
# (console_idle_bench) and the Candidates view on a large store
# (candidates_view_bench). All run on Qt's offscreen platform.
if(TARGET console)
  foreach(bench console_log_bench console_idle_bench candidates_view_bench)
    add_executable(${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp
      ${CMAKE_CURRENT_LIST_DIR}/console_bench_support.cpp
      ${CMAKE_CURRENT_LIST_DIR}/store_bench_support.cpp)
    target_compile_options(${bench} PRIVATE ${RESUME_WARNINGS})
    target_link_libraries(${bench} PRIVATE console store PkgConfig::MARIADB Threads::Threads)
  endforeach()
endif()
