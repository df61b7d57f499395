# Tests of the activity log, the resume pipeline and the upload.
foreach(name activity_log pipeline upload)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_${name}.cpp)
    add_executable(test_${name} ${CMAKE_CURRENT_LIST_DIR}/test_${name}.cpp)
    target_compile_options(test_${name} PRIVATE ${RESUME_WARNINGS})
    target_link_libraries(test_${name} PRIVATE watcher test_support_main
                          nlohmann_json::nlohmann_json)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
  endif()
endforeach()

add_executable(pipeline_exit_helper ${CMAKE_CURRENT_LIST_DIR}/pipeline_exit_helper.cpp)
target_compile_options(pipeline_exit_helper PRIVATE ${RESUME_WARNINGS})
target_link_libraries(pipeline_exit_helper PRIVATE watcher)
if(TARGET test_pipeline)
  add_dependencies(test_pipeline pipeline_exit_helper)
  target_compile_definitions(test_pipeline PRIVATE
                             PIPELINE_EXIT_HELPER="$<TARGET_FILE:pipeline_exit_helper>")
endif()
