# ---- the service on its store and its storage folder ------------------------------
# Real resume-parser serve processes on SQLite and on MariaDB: parallel
# uploads, a server killed and restarted, the --store option, file names,
# failed saves, document sniffing, services sharing a storage folder.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_service_store.cpp)
  pkg_check_modules(SERVICE_STORE_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_executable(test_service_store ${CMAKE_CURRENT_LIST_DIR}/test_service_store.cpp)
  target_compile_options(test_service_store PRIVATE ${RESUME_WARNINGS})
  target_link_libraries(test_service_store PRIVATE service_test_support store_test_support
    test_support test_support_main PkgConfig::SERVICE_STORE_LIBZIP GTest::gmock)
  gtest_discover_tests(test_service_store DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS threaded TIMEOUT 300)
endif()
