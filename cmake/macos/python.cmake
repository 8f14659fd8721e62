# The macOS interpreter as the modules see it when cross-built: one
# release's headers with the macOS pyconfig.h derived from the Linux one
# (scripts/macos/pyconfig.py), and no library to link: as macOS extension
# modules do, the modules leave the interpreter's functions undefined, for
# the process that loads them to supply (-undefined dynamic_lookup).
#
#   NOLVEXA_PYTHON_INCLUDE  the release's include directory, as a Linux build has it
#   NOLVEXA_PYCONFIG        the derived pyconfig.h
#   NOLVEXA_PYTHON_VERSION  the release as 313, 314 or 315
foreach(var NOLVEXA_PYTHON_INCLUDE NOLVEXA_PYCONFIG NOLVEXA_PYTHON_VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set (scripts/macos/build sets it)")
  endif()
endforeach()

# Python.h includes "pyconfig.h" from its own directory first, so the
# headers are copied with the derived one in place of the Linux one.
set(macos_include ${CMAKE_BINARY_DIR}/python-include)
file(COPY ${NOLVEXA_PYTHON_INCLUDE}/ DESTINATION ${macos_include} PATTERN pyconfig.h EXCLUDE)
configure_file(${NOLVEXA_PYCONFIG} ${macos_include}/pyconfig.h COPYONLY)

add_library(Python::Module INTERFACE IMPORTED)
target_include_directories(Python::Module INTERFACE ${macos_include})

# A shared library rather than zig's -bundle, which writes a file of zeros;
# the interpreter loads either. Stripped, which also drops the build's own
# paths. The install name is given at link time: changing it afterwards
# would break the arm64 file's ad-hoc signature, which the linker writes.
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")

function(nolvexa_add_macos_module name)
  set(file_name ${name}.cpython-${NOLVEXA_PYTHON_VERSION}-darwin.so)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".cpython-${NOLVEXA_PYTHON_VERSION}-darwin.so")
  target_link_options(${name} PRIVATE -Wl,-undefined,dynamic_lookup -s -Wl,-install_name,@rpath/${file_name})
endfunction()
