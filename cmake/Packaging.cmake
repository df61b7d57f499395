# Install rules and the Debian package (CPack, DEB generator). Included at the
# end of the top-level CMakeLists so that every program target exists; the
# parser service's rules apply once its target does.
include(GNUInstallDirs)

set(RESUME_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(RESUME_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(RESUME_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/resume-automation)
set(SYSTEMD_USER_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)
# Debian names the documentation folder after the package.
set(RESUME_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/resume-automation)

# The user unit serves the parser where the default parser URL points when
# that URL is plain HTTP on loopback (the package's build); otherwise on a
# fixed loopback port.
set(RESUME_LOCAL_PARSER_LISTEN "127.0.0.1:8740")
if(RESUME_PARSER_URL MATCHES "^http://(127\\.0\\.0\\.1|localhost):([0-9]+)/")
  set(RESUME_LOCAL_PARSER_LISTEN "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}")
endif()

set(RESUME_HAS_PARSER OFF)
set(RESUME_METAINFO_PARSER_BINARY "")
if(TARGET resume-parser)
  set(RESUME_HAS_PARSER ON)
  set(RESUME_METAINFO_PARSER_BINARY "\n    <binary>resume-parser</binary>")
endif()

# ---- programs and read-only assets ----------------------------------------
install(TARGETS resume-automation resume-watcher resume-candidates RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/assets/icon.ico ${PROJECT_SOURCE_DIR}/assets/icon.png
        DESTINATION ${RESUME_SHARE_DIR}/assets)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${RESUME_PACKAGING_DIR}/resume-automation.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${RESUME_PACKAGING_DIR}/resume-automation.metainfo.xml.in
               ${RESUME_PACKAGING_OUT}/resume-automation.metainfo.xml @ONLY)
install(FILES ${RESUME_PACKAGING_OUT}/resume-automation.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# ---- manual pages, user units, Debian documents ----------------------------
set(RESUME_MAN_PAGES resume-automation resume-watcher resume-candidates)
set(RESUME_USER_UNITS resume-watcher)
if(RESUME_HAS_PARSER)
  list(APPEND RESUME_MAN_PAGES resume-parser)
  list(APPEND RESUME_USER_UNITS resume-parser)
  install(TARGETS resume-parser RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The one version number, for its --version as for the other programs'.
  target_compile_definitions(resume-parser PRIVATE RESUME_VERSION="${PROJECT_VERSION}")
  # Data files the parser reads at run time (its skills taxonomy), beside
  # the other read-only assets.
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/parser/fields/data)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/parser/fields/data/ DESTINATION ${RESUME_SHARE_DIR}/parser)
  endif()
endif()

# Debian wants manual pages and the changelog compressed, without a time
# stamp in the gzip header (-n) so that rebuilds give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(RESUME_COMPRESSED_DOCS)
function(resume_gzip source target)
  add_custom_command(OUTPUT ${target}
    COMMAND ${GZIP_PROGRAM} -9nc ${source} > ${target}
    DEPENDS ${source} VERBATIM)
  set(RESUME_COMPRESSED_DOCS ${RESUME_COMPRESSED_DOCS} ${target} PARENT_SCOPE)
endfunction()

foreach(page IN LISTS RESUME_MAN_PAGES)
  configure_file(${RESUME_PACKAGING_DIR}/man/${page}.1.in ${RESUME_PACKAGING_OUT}/${page}.1 @ONLY)
  resume_gzip(${RESUME_PACKAGING_OUT}/${page}.1 ${RESUME_PACKAGING_OUT}/${page}.1.gz)
  install(FILES ${RESUME_PACKAGING_OUT}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
foreach(unit IN LISTS RESUME_USER_UNITS)
  configure_file(${RESUME_PACKAGING_DIR}/systemd/${unit}.service.in
                 ${RESUME_PACKAGING_OUT}/${unit}.service @ONLY)
  install(FILES ${RESUME_PACKAGING_OUT}/${unit}.service DESTINATION lib/systemd/user)
endforeach()
configure_file(${RESUME_PACKAGING_DIR}/changelog.in ${RESUME_PACKAGING_OUT}/changelog @ONLY)
resume_gzip(${RESUME_PACKAGING_OUT}/changelog ${RESUME_PACKAGING_OUT}/changelog.gz)
install(FILES ${RESUME_PACKAGING_OUT}/changelog.gz ${RESUME_PACKAGING_DIR}/copyright
        DESTINATION ${RESUME_DOC_DIR})
add_custom_target(resume-packaging-docs ALL DEPENDS ${RESUME_COMPRESSED_DOCS})

# ---- the Debian package ------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME resume-automation)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Resume Automation developers")
set(CPACK_PACKAGE_CONTACT "Resume Automation developers <maintainers@resume-automation.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch a folder for resumes and send them to a resume parser")
set(CPACK_PACKAGE_DESCRIPTION
  "A desk tool for recruiters. It watches one folder, by default Downloads, for
resume files (PDF and DOCX), waits until each is completely written, uploads it
to the resume parser service and reports every outcome in a colour-coded
console, a log file and on standard error. The candidates go into a MySQL
store, or a local SQLite file when no server is configured.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The store falls back to SQLite without the MySQL client library; the
# console's symbols are drawn from the colour emoji font where it is there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libmariadb3, fonts-noto-color-emoji")
# Qt loads its platform plugins at run time, so dpkg-shlibdeps cannot see
# that the window needs them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
if(RESUME_HAS_PARSER)
  # The parser's OCR of scanned pages reads with the Latin script's model,
  # and with English's for the words that hold an e-mail address.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", tesseract-ocr-eng, tesseract-ocr-script-latn")
endif()
include(CPack)
