# The interpreter and nanobind's headers, as the library's own build needs them.

include(GNUInstallDirs)

find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)
if(Python_VERSION VERSION_LESS 3.12)
  message(FATAL_ERROR "modgraft needs CPython 3.12 or later, found CPython ${Python_VERSION} "
                      "at ${Python_EXECUTABLE}; pass -DPython_EXECUTABLE=/path/to/python3.12")
endif()

if(NOT nanobind_DIR)
  execute_process(COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
                  OUTPUT_VARIABLE nanobind_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE nanobind_query ERROR_QUIET)
  if(NOT nanobind_query EQUAL 0)
    message(FATAL_ERROR "nanobind is not installed for ${Python_EXECUTABLE}; run: "
                        "${Python_EXECUTABLE} -m pip install nanobind")
  endif()
endif()
find_package(nanobind CONFIG REQUIRED)
execute_process(COMMAND "${Python_EXECUTABLE}" -m nanobind --include_dir
                OUTPUT_VARIABLE MODGRAFT_NANOBIND_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

# Headers for compiling the library itself; never part of its exported interface, since
# a consumer brings its own nanobind and interpreter.
add_library(modgraft_build_headers INTERFACE)
target_include_directories(modgraft_build_headers SYSTEM INTERFACE "${MODGRAFT_NANOBIND_INCLUDE_DIR}")
target_link_libraries(modgraft_build_headers INTERFACE Python::Module)
