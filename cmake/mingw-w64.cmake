# Cross-builds the modules for CPython 3.13 on Windows x64 with Debian's
# mingw-w64 (GCC, C++20). Used by `make build-windows`.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The runtime libraries (libgcc, libstdc++, winpthread) linked in, so that a
# module needs no DLL beyond Windows' own and python313.dll. The separate
# -static-libgcc -static-libstdc++ flags are not enough: the driver still
# appends a dynamic -lpthread after them, which pulls in libwinpthread-1.dll.
# Stripped, as the modules carry no debugging data, and without the link's
# time in the header, so that two builds of one commit are the same bytes.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -s -Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -s -Wl,--no-insert-timestamp")
