# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the posix
# thread model, for std::thread), tests run through wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRENIT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENIT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENIT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENIT_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${BRENIT_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${BRENIT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (GoogleTest discovery at build time and ctest) run under
# wine64, in a prefix of the build's own that wine-run.sh creates once.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wine")
