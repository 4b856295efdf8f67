# What `cmake --install` puts under the prefix besides the command, and the Debian package that
# cpack makes of it. Included from the top-level CMakeLists.txt after the tez target and
# GNUInstallDirs.

# Manual pages go out compressed, as Debian installs them; -n keeps the name and time of the
# build out of the archive, so that one source gives one package.
set(TEZ_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/man/tez.1)
find_program(TEZ_GZIP gzip)
if(TEZ_GZIP)
  set(TEZ_MANUAL_NAME tez.1.gz)
  set(TEZ_MANUAL ${PROJECT_BINARY_DIR}/man/tez.1.gz)
  add_custom_command(
    OUTPUT ${TEZ_MANUAL}
    COMMAND ${CMAKE_COMMAND} -E copy ${TEZ_MANUAL_SOURCE} ${PROJECT_BINARY_DIR}/man/tez.1
    COMMAND ${TEZ_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/tez.1
    DEPENDS ${TEZ_MANUAL_SOURCE}
    VERBATIM)
  add_custom_target(tez_manual ALL DEPENDS ${TEZ_MANUAL})
else()
  set(TEZ_MANUAL_NAME tez.1)
  set(TEZ_MANUAL ${TEZ_MANUAL_SOURCE})
endif()
install(FILES ${TEZ_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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
