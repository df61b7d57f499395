# --version and the refusal of other options, on both programs.
add_executable(test_program_options ${CMAKE_CURRENT_LIST_DIR}/test_program_options.cpp)
target_compile_options(test_program_options PRIVATE ${RESUME_WARNINGS})
target_link_libraries(test_program_options PRIVATE test_support test_support_main)
add_dependencies(test_program_options resume-watcher resume-automation)
target_compile_definitions(test_program_options PRIVATE
  RESUME_VERSION="${PROJECT_VERSION}"
  RESUME_WATCHER_PROGRAM="$<TARGET_FILE:resume-watcher>"
  RESUME_AUTOMATION_PROGRAM="$<TARGET_FILE:resume-automation>")
gtest_discover_tests(test_program_options DISCOVERY_TIMEOUT 60)

# scripts/run without a display says so at once, before it installs or
# builds anything (it used to install and build for minutes first).
add_test(NAME RunScript.WithoutADisplayItSaysSoBeforeInstallingOrBuilding
  COMMAND sh -c "out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH=/nonexistent:/usr/bin:/bin bash \"$1\" 2>&1); code=$?; echo \"$out\"; [ $code -eq 1 ] || exit 1; case \"$out\" in *'no display found'*) ;; *) exit 1;; esac; case \"$out\" in *Installing*|*building*) exit 1;; esac" sh ${PROJECT_SOURCE_DIR}/scripts/run)
set_tests_properties(RunScript.WithoutADisplayItSaysSoBeforeInstallingOrBuilding PROPERTIES TIMEOUT 30)
