# The tests, the packaging checks and the benchmark of a Linux build, each configured where what it
# needs is at hand. A machine with only a compiler and CMake builds tez alone, and configure says
# in one line what it left out and why. Included from the top-level CMakeLists.txt.
set(TEZ_LEFT_OUT "")
set(TEZ_MISSING "")

# The unit and end-to-end tests: GoogleTest, and libvterm (found through pkg-config) to read the
# screen of the pseudo-terminal.
find_package(GTest QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VTERM QUIET IMPORTED_TARGET vterm)
endif()
if(NOT GTest_FOUND)
  list(APPEND TEZ_MISSING GoogleTest)
endif()
if(NOT PkgConfig_FOUND)
  list(APPEND TEZ_MISSING pkg-config libvterm)
elseif(NOT VTERM_FOUND)
  list(APPEND TEZ_MISSING libvterm)
endif()
if(GTest_FOUND AND VTERM_FOUND)
  add_subdirectory(tests)
else()
  list(APPEND TEZ_LEFT_OUT tests)
endif()

# The checks of the Debian package, the manual page and the house style are bash scripts.
find_program(TEZ_BASH bash)
if(TEZ_BASH)
  add_subdirectory(packaging)
  add_subdirectory(tests/style)
else()
  list(APPEND TEZ_LEFT_OUT "packaging and style checks")
  list(APPEND TEZ_MISSING bash)
endif()

# The benchmark's launcher is linked statically, which needs the static C and C++ libraries.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles("int main() { return 0; }" TEZ_STATIC_LINK_WORKS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_QUIET)
if(TEZ_STATIC_LINK_WORKS)
  add_subdirectory(bench)
else()
  list(APPEND TEZ_LEFT_OUT benchmark)
  list(APPEND TEZ_MISSING "static C and C++ libraries")
endif()

if(TEZ_LEFT_OUT)
  list(JOIN TEZ_LEFT_OUT ", " left_out)
  list(JOIN TEZ_MISSING ", " missing)
  message(STATUS "Building tez without its ${left_out}: missing ${missing}. The README's test "
                 "command installs them (bash .ci/install test).")
endif()
