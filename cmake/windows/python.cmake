# The Windows interpreter as the modules see it when cross-built: the 3.13
# headers of the build machine's interpreter (the same on every platform but
# for pyconfig.h) and the embeddable interpreter's python313.dll, linked
# directly (no import library needed).
#
#   NOLVEXA_PYTHON_INCLUDE  the 3.13 include directory of the build machine
#   NOLVEXA_PYTHON_DLL      python313.dll of the Windows interpreter
foreach(var NOLVEXA_PYTHON_INCLUDE NOLVEXA_PYTHON_DLL)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set (make build-windows sets it)")
  endif()
endforeach()

# Python.h includes "pyconfig.h" from its own directory first, so the headers
# are copied with the Windows pyconfig.h in place of the build machine's.
set(windows_include ${CMAKE_BINARY_DIR}/python-include)
file(COPY ${NOLVEXA_PYTHON_INCLUDE}/ DESTINATION ${windows_include} PATTERN pyconfig.h EXCLUDE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pyconfig.h ${windows_include}/pyconfig.h COPYONLY)

add_library(Python::Module INTERFACE IMPORTED)
target_include_directories(Python::Module INTERFACE ${windows_include})
target_link_libraries(Python::Module INTERFACE ${NOLVEXA_PYTHON_DLL})

function(nolvexa_add_windows_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".cp313-win_amd64.pyd")
endfunction()
