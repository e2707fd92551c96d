# The free-threaded check of modgraftHelpers.cmake in CMake script mode:
#   cmake -DREPORTED=<Py_GIL_DISABLED as an interpreter reports it> -P require_gil.cmake
#   cmake -DPython_EXECUTABLE=<a real interpreter> -P require_gil.cmake
# No free-threaded CPython can be installed on the project's machines, so the refusal is
# checked on the value that such an interpreter's sysconfig reports; the query itself
# runs against the real interpreter of the build.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/modgraftHelpers.cmake")
if(DEFINED REPORTED)
  _modgraft_refuse_gil_disabled("modgraft_add_extension(demo)" "/usr/bin/python3.14t" "${REPORTED}")
else()
  modgraft_require_gil("modgraft_add_extension(demo)")
endif()
message(STATUS "configure goes on")
