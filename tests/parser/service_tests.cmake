# ---- the service ---------------------------------------------------------------
# The service in the test process with its workers run by the real
# resume-parser program, and the programs end to end (resume-watcher uploading
# to resume-parser serve).
add_library(service_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/test_service_support.cpp)
target_include_directories(service_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(service_test_support PRIVATE ${RESUME_WARNINGS})
target_compile_definitions(service_test_support PUBLIC
  RESUME_PARSER_PROGRAM="$<TARGET_FILE:resume-parser>")
target_link_libraries(service_test_support
  PUBLIC parser parser_test_documents nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(service_test_support resume-parser)

foreach(name IN ITEMS service service_worker service_http)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_${name}.cpp)
    add_executable(test_${name} ${CMAKE_CURRENT_LIST_DIR}/test_${name}.cpp)
    target_compile_options(test_${name} PRIVATE ${RESUME_WARNINGS})
    target_link_libraries(test_${name} PRIVATE service_test_support store_test_support
      test_support test_support_main PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
      GTest::gmock)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS threaded TIMEOUT 300)
  endif()
endforeach()
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_end_to_end_service.cpp)
  add_executable(test_end_to_end_service ${CMAKE_CURRENT_LIST_DIR}/test_end_to_end_service.cpp)
  target_compile_options(test_end_to_end_service PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(test_end_to_end_service PRIVATE service_test_support store_test_support
    test_support test_support_main GTest::gmock)
  add_dependencies(test_end_to_end_service resume-watcher)
  target_compile_definitions(test_end_to_end_service PRIVATE
    RESUME_WATCHER_PROGRAM="$<TARGET_FILE:resume-watcher>")
  gtest_discover_tests(test_end_to_end_service DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS threaded TIMEOUT 300)
endif()
# The window with the real service in one process, on one store.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_end_to_end_desktop.cpp AND TARGET console_test_support)
  add_executable(test_end_to_end_desktop ${CMAKE_CURRENT_LIST_DIR}/test_end_to_end_desktop.cpp)
  target_compile_options(test_end_to_end_desktop PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(test_end_to_end_desktop PRIVATE service_test_support
    console_test_support)
  gtest_discover_tests(test_end_to_end_desktop DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS threaded TIMEOUT 300)
endif()
# ---- end of the service's block ---------------------------------------------------

# The sanitizer detection in worker.h, with GCC and clang where both are
# installed: each compiler says "sanitizer on" its own way.
find_program(SANITIZER_TEST_CLANGXX NAMES clang++ clang++-14)
foreach(compiler IN ITEMS ${CMAKE_CXX_COMPILER} ${SANITIZER_TEST_CLANGXX})
  get_filename_component(compiler_name ${compiler} NAME_WE)
  foreach(mode IN ITEMS address thread none)
    if(mode STREQUAL "none")
      set(mode_flags -DEXPECT_SANITIZED=false)
    else()
      set(mode_flags -fsanitize=${mode} -DEXPECT_SANITIZED=true)
    endif()
    add_test(NAME SanitizerDetection.${compiler_name}_${mode}
             COMMAND ${compiler} -std=c++20 -fsyntax-only ${mode_flags}
                     -I${PROJECT_SOURCE_DIR}/src/parser
                     ${CMAKE_CURRENT_LIST_DIR}/sanitizer_detection.cpp)
  endforeach()
endforeach()
