# ---- document readers (extract) ---------------------------------------------
# Makers of real small documents (cairo's PDF surface, libzip), shared with the
# service's tests, and the tests of the PDF, OCR and DOCX readers.
pkg_check_modules(TESTDOC_ZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(TESTDOC_FONTS REQUIRED IMPORTED_TARGET fontconfig)
add_library(parser_test_documents STATIC ${CMAKE_CURRENT_SOURCE_DIR}/test_documents.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/other_documents.cpp)
target_include_directories(parser_test_documents PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(parser_test_documents PRIVATE ${RESUME_WARNINGS})
target_link_libraries(parser_test_documents PUBLIC PkgConfig::CAIRO PkgConfig::TESTDOC_ZIP
                      PkgConfig::TESTDOC_FONTS)

# The reader tests' shared reading of a document and its texts.
add_library(parser_extract_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/extract_test_support.cpp)
target_include_directories(parser_extract_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(parser_extract_test_support PRIVATE ${RESUME_WARNINGS})
target_link_libraries(parser_extract_test_support PUBLIC parser PRIVATE test_support)

foreach(name IN ITEMS extract_docx extract_pdf extract_ocr extract_text)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_${name}.cpp)
    add_executable(test_${name} ${CMAKE_CURRENT_SOURCE_DIR}/test_${name}.cpp)
    target_compile_options(test_${name} PRIVATE ${RESUME_WARNINGS})
    target_link_libraries(test_${name} PRIVATE parser parser_extract_test_support parser_test_documents test_support
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60)
  endif()
endforeach()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_extract_threads.cpp)
  add_executable(test_extract_threads ${CMAKE_CURRENT_SOURCE_DIR}/test_extract_threads.cpp)
  target_compile_options(test_extract_threads PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(test_extract_threads PRIVATE parser parser_test_documents GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(test_extract_threads DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
endif()
# ---- end of the document readers' block --------------------------------------
