# ---- field parser (fields) -----------------------------------------------------
# The field parser on Documents built in code, and on real small documents made
# by the readers' makers, through parse_resume_file.
foreach(name IN ITEMS fields fields_documents fields_layouts fields_contact)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_${name}.cpp)
    add_executable(test_${name} ${CMAKE_CURRENT_LIST_DIR}/test_${name}.cpp)
    target_compile_options(test_${name} PRIVATE ${RESUME_WARNINGS})
    target_link_libraries(test_${name} PRIVATE parser parser_extract_test_support parser_test_documents test_support
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60)
  endif()
endforeach()
