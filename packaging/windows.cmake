# The zip in which a Windows user gets tez.exe, as Windows programs are handed out: tez.exe, the
# licence and a short read-me of its use and exit codes, in one folder, the texts with Windows
# line ends. `cpack` in the windows build folder makes it. Included from the top-level
# CMakeLists.txt in place of package.cmake, whose Debian package is Linux's.
set(TEZ_ZIP_TEXTS ${PROJECT_BINARY_DIR}/zip)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt.in ${TEZ_ZIP_TEXTS}/README.txt @ONLY
               NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${TEZ_ZIP_TEXTS}/LICENSE.txt @ONLY
               NEWLINE_STYLE CRLF)

install(TARGETS tez RUNTIME DESTINATION .)
install(FILES ${TEZ_ZIP_TEXTS}/README.txt ${TEZ_ZIP_TEXTS}/LICENSE.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tez)
set(CPACK_PACKAGE_VENDOR "tez developers")
set(CPACK_PACKAGE_FILE_NAME tez-${PROJECT_VERSION}-win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
