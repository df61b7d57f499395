# The console end to end: a real watcher run behind the window, and the
# desktop program as a child process (closing while busy, refusing to start).
add_executable(test_end_to_end ${CMAKE_CURRENT_LIST_DIR}/test_end_to_end.cpp)
target_compile_options(test_end_to_end PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_end_to_end PRIVATE console_test_support)
gtest_discover_tests(test_end_to_end DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)

# Starts the console as the real program does and closes its window while a
# run is busy.
# Like the program, it opens libcurl at its first use (curl_on_demand.cpp), so
# the upload it makes goes through that.
add_executable(close_child ${CMAKE_CURRENT_LIST_DIR}/close_child.cpp)
target_compile_options(close_child PRIVATE ${RESUME_WARNINGS})
target_link_libraries(close_child PRIVATE console curl_on_demand ${CMAKE_DL_LIBS})
target_link_options(close_child PRIVATE LINKER:--as-needed)

# The watcher's upload tests once more, with libcurl opened at its first use
# as the desktop program does: every option, callback and answer passes
# through curl_on_demand.cpp.
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/watcher/test_upload.cpp)
  add_executable(test_upload_on_demand ${PROJECT_SOURCE_DIR}/tests/watcher/test_upload.cpp)
  target_compile_options(test_upload_on_demand PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(test_upload_on_demand PRIVATE watcher curl_on_demand ${CMAKE_DL_LIBS}
                        test_support_main nlohmann_json::nlohmann_json)
  target_link_options(test_upload_on_demand PRIVATE LINKER:--as-needed)
  gtest_discover_tests(test_upload_on_demand TEST_PREFIX CurlOnDemand. DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS threaded)
endif()

add_executable(test_program ${CMAKE_CURRENT_LIST_DIR}/test_program.cpp)
target_compile_options(test_program PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_program PRIVATE test_support test_support_main)
add_dependencies(test_program close_child resume-automation resume-watcher)
target_compile_definitions(test_program PRIVATE
  CLOSE_CHILD_PROGRAM="$<TARGET_FILE:close_child>"
  RESUME_AUTOMATION_PROGRAM="$<TARGET_FILE:resume-automation>"
  RESUME_WATCHER_PROGRAM="$<TARGET_FILE:resume-watcher>")
gtest_discover_tests(test_program DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
