# Tests of the store's db module, and the store's shared test helpers
# (store_test_support, also used by the save_to_db tests).
add_library(store_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/store_test_support.cpp)
target_include_directories(store_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(store_test_support PRIVATE RESUME_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_options(store_test_support PRIVATE ${RESUME_WARNINGS})
target_link_libraries(store_test_support
  PUBLIC store GTest::gtest spdlog::spdlog
  PRIVATE PkgConfig::MARIADB Threads::Threads)

# Binaries whose tests run store code on more than one thread.
set(threaded_tests sqlite_wait channels)
foreach(name IN ITEMS adapters schema setup sqlite_wait channels)
  set(target test_db_${name})
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
    target_compile_options(${target} PRIVATE ${RESUME_WARNINGS})
    target_link_libraries(${target} PRIVATE store store_test_support GTest::gmock GTest::gtest_main
      PkgConfig::MARIADB SQLite::SQLite3 Threads::Threads)
    # Every test takes seconds; a time-out that is not applied shows as a hang,
    # which the limit turns into a failure.
    if(name IN_LIST threaded_tests)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded TIMEOUT 120)
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
    endif()
  endif()
endforeach()

# The MySQL client library is loaded at run time, so the desktop program has
# no link to it and starts on a system without it.
if(TARGET resume-automation)
  add_test(NAME StoreLink.DesktopProgramHasNoLinkToTheMysqlClient
    COMMAND sh -c "out=$(ldd \"$1\") || exit 2; case \"$out\" in *libmariadb*|*libmysqlclient*) echo \"$out\"; exit 1;; esac" sh $<TARGET_FILE:resume-automation>)
endif()
