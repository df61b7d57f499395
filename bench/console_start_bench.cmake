# The desktop program's first window beside a bare Qt window of the same size
# and a plain one with its widgets and texts (console_start_bench, under Xvfb).
if(TARGET resume-automation)
  add_executable(bare_qt_window ${CMAKE_CURRENT_LIST_DIR}/bare_qt_window.cpp)
  target_link_libraries(bare_qt_window PRIVATE Qt6::Widgets)
  add_executable(plain_qt_window ${CMAKE_CURRENT_LIST_DIR}/plain_qt_window.cpp)
  target_link_libraries(plain_qt_window PRIVATE Qt6::Widgets)
  add_executable(console_start_bench ${CMAKE_CURRENT_LIST_DIR}/console_start_bench.cpp)
  target_compile_options(console_start_bench PRIVATE ${RESUME_WARNINGS})
  pkg_check_modules(BENCH_XCB REQUIRED IMPORTED_TARGET xcb)
  target_link_libraries(console_start_bench PRIVATE PkgConfig::BENCH_XCB)
  add_dependencies(console_start_bench bare_qt_window plain_qt_window resume-automation)
  target_compile_definitions(console_start_bench PRIVATE
    RESUME_AUTOMATION_PROGRAM="$<TARGET_FILE:resume-automation>"
    BARE_QT_WINDOW_PROGRAM="$<TARGET_FILE:bare_qt_window>"
    PLAIN_QT_WINDOW_PROGRAM="$<TARGET_FILE:plain_qt_window>")
endif()
