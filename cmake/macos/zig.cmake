# Cross-builds the modules for macOS 11 or newer with zig's clang and libc++
# (PyPI ziglang) through scripts/zig-c++, which takes the interpreter that
# has ziglang from ZIG_PYTHON and the target from ZIG_TARGET
# (x86_64-macos.11.0 or aarch64-macos.11.0). Used by `make dist-macos`.
set(CMAKE_SYSTEM_NAME Darwin)
if("$ENV{ZIG_TARGET}" MATCHES "^aarch64-macos")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif("$ENV{ZIG_TARGET}" MATCHES "^x86_64-macos")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "ZIG_TARGET must name a macOS target, e.g. aarch64-macos.11.0 (it is '$ENV{ZIG_TARGET}')")
endif()
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/../../scripts/zig-c++)
set(NOLVEXA_MACOS_CROSS ON)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/macos/zig-ar)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/../../scripts/macos/zig-ranlib)
