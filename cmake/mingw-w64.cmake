# Cross-builds the Windows back end with Debian's mingw-w64 (package g++-mingw-w64-x86-64). The
# -posix compilers carry std::thread, which GoogleTest needs; everything is linked statically so
# that the programs run under Wine without their DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TEZ_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TEZ_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TEZ_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TEZ_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TEZ_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
