# What `cmake --install` puts under the prefix besides the command, and the Debian package that
# cpack makes of it. Included from the top-level CMakeLists.txt after the tez target and
# GNUInstallDirs.

# Manual pages and the changelog go out compressed, as Debian installs them; -n keeps the name and
# time of the build out of the archive, so that one source gives one package. Without gzip they go
# as they are. Installs source as name under destination, compressed in the build tree at the
# same place first, and sets out_name to the name it is installed as.
find_program(TEZ_GZIP gzip)
function(tez_install_compressed source name destination out_name)
  if(NOT TEZ_GZIP)
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
    set(${out_name} ${name} PARENT_SCOPE)
    return()
  endif()
  set(plain ${PROJECT_BINARY_DIR}/${destination}/${name})
  add_custom_command(
    OUTPUT ${plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${TEZ_GZIP} -9nf ${plain}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(tez_${name}_gz ALL DEPENDS ${plain}.gz)
  install(FILES ${plain}.gz DESTINATION ${destination})
  set(${out_name} ${name}.gz PARENT_SCOPE)
endfunction()

# The manual page with the project's version in it, written at configure time.
set(TEZ_MANUAL ${PROJECT_BINARY_DIR}/man/tez.1)
configure_file(${PROJECT_SOURCE_DIR}/man/tez.1.in ${TEZ_MANUAL} @ONLY)
tez_install_compressed(${TEZ_MANUAL} tez.1 ${CMAKE_INSTALL_MANDIR}/man1 TEZ_MANUAL_NAME)
tez_install_compressed(${CMAKE_CURRENT_LIST_DIR}/changelog changelog ${CMAKE_INSTALL_DOCDIR}
                       TEZ_CHANGELOG_NAME)

# The copyright file in Debian's machine-readable format, made from LICENSE: its copyright line,
# and the terms below it with every line indented and each blank line written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE TEZ_LICENSE)
if(NOT TEZ_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: expected a line 'Copyright (c) ...', a blank line, then the terms")
endif()
set(TEZ_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" TEZ_LICENSE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " TEZ_LICENSE_TEXT " ${TEZ_LICENSE_TEXT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in
               ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_DOCDIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_DOCDIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tez)
set(CPACK_PACKAGE_VENDOR "tez developers")
set(CPACK_PACKAGE_CONTACT "tez dev <dev@tez.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove a whole directory tree without asking")
# One line of the control file each, as Debian wraps a description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "tez DIRECTORY removes every file and directory under and including"
       "DIRECTORY, read-only files included, without asking. It never follows a"
       "symbolic link, never enters a mount point and refuses the root directory."
       "Its coloured messages go straight to the controlling terminal, and its exit"
       "status tells how the run went.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# The libraries the command links against decide its dependencies. Without dpkg-shlibdeps, cpack
# would write none at all; the C library, the only one tez links against, is then named with the
# version that this machine has.
find_program(TEZ_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TEZ_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  execute_process(
    COMMAND getconf GNU_LIBC_VERSION
    OUTPUT_VARIABLE TEZ_LIBC_VERSION
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(TEZ_LIBC_VERSION MATCHES "^glibc ([0-9]+\\.[0-9]+)")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${CMAKE_MATCH_1})")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
  endif()
  message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): the Debian package depends on "
                 "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

include(CPack)
