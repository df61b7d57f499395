# The desktop program's own parser service, with a stand-in of resume-parser.
add_executable(parser_stand_in ${CMAKE_CURRENT_LIST_DIR}/parser_stand_in.cpp)
target_compile_options(parser_stand_in PRIVATE ${RESUME_WARNINGS})

add_executable(test_local_parser ${CMAKE_CURRENT_LIST_DIR}/test_local_parser.cpp)
target_compile_options(test_local_parser PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_local_parser PRIVATE console test_support test_support_main)
add_dependencies(test_local_parser parser_stand_in)
target_compile_definitions(test_local_parser PRIVATE
  PARSER_STAND_IN="$<TARGET_FILE:parser_stand_in>")
gtest_discover_tests(test_local_parser DISCOVERY_TIMEOUT 60)
