# modgraft_add_extension(<target> DESTINATION <dir> [PACKAGE_DIR <source dir>])
#
# Links the extension module <target> to modgraft::modgraft and installs it into <dir>
# (relative to the install prefix, which scikit-build-core makes site-packages) with a
# run-time search path that finds the libmodgraft shared library there:
#
#   modgraft from its Python package   $ORIGIN/<up to site-packages>/modgraft/lib, the one
#                                      copy in the installed modgraft package
#   modgraft from a CMake install      that install's library directory
#   modgraft built by this project     $ORIGIN, with a copy of the library installed
#   (add_subdirectory)                 into <dir> beside the module
#
# In the build tree, CMake's own search path to the linked library applies.
#
# scikit-build-core's editable.mode=inplace installs nothing: it builds in the source
# tree and puts the package's source directory on sys.path. The module is then built into
# that directory, PACKAGE_DIR, by default the first of <dir>, src/<dir> and python/<dir>
# under the project's source directory that holds an __init__.py.
#
# A wheel built by scikit-build-core with modgraft added by add_subdirectory is refused:
# it would carry a private copy of the library, which beside the modgraft wheel or another
# package's copy makes a second module tree. -DMODGRAFT_ALLOW_PRIVATE_COPY=ON builds it
# all the same, for a wheel that is never installed beside another modgraft user.
function(modgraft_add_extension target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;PACKAGE_DIR" "")
  if(NOT DEFINED arg_DESTINATION OR IS_ABSOLUTE "${arg_DESTINATION}")
    message(FATAL_ERROR "modgraft_add_extension(${target}): give DESTINATION, a directory "
                        "relative to the install prefix")
  endif()
  modgraft_require_gil("modgraft_add_extension(${target})")
  target_link_libraries(${target} PRIVATE modgraft::modgraft)

  if(TARGET modgraft)
    if(SKBUILD AND NOT MODGRAFT_ALLOW_PRIVATE_COPY)
      message(FATAL_ERROR "modgraft_add_extension(${target}): modgraft comes from add_subdirectory, so this wheel "
                          "would carry a private copy of libmodgraft, and installed beside the modgraft wheel or "
                          "another package's copy it would make a second module tree, whose registrations never "
                          "reach the first. List modgraft in build-system.requires and dependencies and use "
                          "find_package(modgraft CONFIG REQUIRED); keep add_subdirectory for self-contained "
                          "builds and tests, or pass -DMODGRAFT_ALLOW_PRIVATE_COPY=ON for a wheel that is never "
                          "installed beside another modgraft user")
    endif()
    set(search_path "$ORIGIN")
    install(TARGETS modgraft LIBRARY DESTINATION "${arg_DESTINATION}" NAMELINK_SKIP)
  elseif(modgraft_SITE_LIBDIR)
    # Both paths are relative to site-packages; any common root gives the same result.
    file(RELATIVE_PATH relative "/site-packages/${arg_DESTINATION}" "/site-packages/${modgraft_SITE_LIBDIR}")
    set(search_path "$ORIGIN/${relative}")
  else()
    get_target_property(library modgraft::modgraft LOCATION)
    cmake_path(GET library PARENT_PATH search_path)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH "${search_path}")
  install(TARGETS ${target} LIBRARY DESTINATION "${arg_DESTINATION}")

  # scikit-build-core builds an in-place editable install in the source directory itself.
  if(SKBUILD_STATE STREQUAL "editable" AND CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR)
    if(NOT arg_PACKAGE_DIR)
      foreach(candidate "${arg_DESTINATION}" "src/${arg_DESTINATION}" "python/${arg_DESTINATION}")
        if(EXISTS "${PROJECT_SOURCE_DIR}/${candidate}/__init__.py")
          set(arg_PACKAGE_DIR "${PROJECT_SOURCE_DIR}/${candidate}")
          break()
        endif()
      endforeach()
    endif()
    if(NOT arg_PACKAGE_DIR)
      message(FATAL_ERROR "modgraft_add_extension(${target}): an editable.mode=inplace build puts the module into "
                          "its package's source directory, and none of ${arg_DESTINATION}, src/${arg_DESTINATION} "
                          "or python/${arg_DESTINATION} under ${PROJECT_SOURCE_DIR} holds an __init__.py; give it "
                          "as PACKAGE_DIR")
    endif()
    cmake_path(ABSOLUTE_PATH arg_PACKAGE_DIR BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${arg_PACKAGE_DIR}")
  endif()
endfunction()

# modgraft_require_gil(<what>)
#
# Stops the configure of <what> when the CPython it builds for (Python_EXECUTABLE, as
# find_package(Python) sets it) is a free-threaded build, one that defines
# Py_GIL_DISABLED. modgraft needs the global interpreter lock: a pass reads and updates
# the state of its nodes and reads weak references without locks of its own, which only
# that lock makes safe, and no build without it has been tested. An interpreter that
# cannot be asked is left to the compiler, as is a project without Python_EXECUTABLE.
function(modgraft_require_gil what)
  if(NOT Python_EXECUTABLE)
    return()
  endif()
  execute_process(COMMAND "${Python_EXECUTABLE}" -c
                  "import sysconfig; print(sysconfig.get_config_var('Py_GIL_DISABLED') or 0)"
                  OUTPUT_VARIABLE gil_disabled OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  _modgraft_refuse_gil_disabled("${what}" "${Python_EXECUTABLE}" "${gil_disabled}")
endfunction()

# The decision of modgraft_require_gil() on the Py_GIL_DISABLED value that the
# interpreter reported: "1" for a free-threaded build, "0" for a regular one.
function(_modgraft_refuse_gil_disabled what python gil_disabled)
  if(gil_disabled STREQUAL "1")
    message(FATAL_ERROR "${what}: ${python} is a free-threaded CPython (Py_GIL_DISABLED), which modgraft does "
                        "not support: modgraft relies on the global interpreter lock, which keeps its passes "
                        "over the module tree from running at once, and has never been tested without it. "
                        "Configure with a regular CPython build, e.g. -DPython_EXECUTABLE=/usr/bin/python3.14")
  endif()
endfunction()
