# The interpreter a Linux wheel is built for, described by its headers and
# its extension suffix instead of asked: it is another release or another
# architecture than the build machine's, so it cannot be run here.
# scripts/linux-wheel.py puts this directory on CMAKE_MODULE_PATH.
#
#   NOLVEXA_PYTHON_INCLUDE  its include directory, with its own pyconfig.h
#   NOLVEXA_PYTHON_SOABI    its SOABI, e.g. cpython-314-aarch64-linux-gnu
#   NOLVEXA_BUILD_PYTHON    an interpreter of the build machine (the project
#                           asks it whether it is free-threaded; this file
#                           has already answered that for the target)
foreach(var NOLVEXA_PYTHON_INCLUDE NOLVEXA_PYTHON_SOABI NOLVEXA_BUILD_PYTHON)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set (scripts/linux-wheel.py sets it)")
  endif()
endforeach()

file(STRINGS "${NOLVEXA_PYTHON_INCLUDE}/patchlevel.h" _nolvexa_version REGEX "^#define PY_VERSION[ \t]+\"")
string(REGEX REPLACE ".*\"([0-9]+\\.[0-9]+\\.[0-9]+).*" "\\1" Python_VERSION "${_nolvexa_version}")
file(STRINGS "${NOLVEXA_PYTHON_INCLUDE}/pyconfig.h" _nolvexa_free_threaded REGEX "^#define Py_GIL_DISABLED 1")
if(_nolvexa_free_threaded)
  message(FATAL_ERROR "CPython ${Python_VERSION} of ${NOLVEXA_PYTHON_INCLUDE} is a free-threaded build (no GIL); "
                      "it is not supported.")
endif()

set(Python_EXECUTABLE "${NOLVEXA_BUILD_PYTHON}")
set(Python_INCLUDE_DIRS "${NOLVEXA_PYTHON_INCLUDE}")
set(Python_SOABI "${NOLVEXA_PYTHON_SOABI}")
set(Python_Interpreter_FOUND TRUE)
set(Python_Development.Module_FOUND TRUE)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Python REQUIRED_VARS Python_INCLUDE_DIRS Python_SOABI
                                  VERSION_VAR Python_VERSION HANDLE_VERSION_RANGE HANDLE_COMPONENTS)

if(NOT TARGET Python::Module)
  add_library(Python::Module INTERFACE IMPORTED)
  target_include_directories(Python::Module INTERFACE "${NOLVEXA_PYTHON_INCLUDE}")
endif()

# As FindPython's: a module named NAME.SOABI.so. The C API's symbols stay
# undefined, resolved by the interpreter that loads the module.
function(Python_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "MODULE;WITH_SOABI" "" "")
  if(NOT arg_MODULE OR NOT arg_WITH_SOABI)
    message(FATAL_ERROR "Python_add_library(${name}): only MODULE WITH_SOABI is supported in a cross build")
  endif()
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE Python::Module)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".${NOLVEXA_PYTHON_SOABI}.so")
endfunction()
