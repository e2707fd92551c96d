# modgraft_add_extension(<target> DESTINATION <dir> [PACKAGE <dotted name>]
#                        [BINDINGS <static library>...] [NO_INSTALL] [PACKAGE_DIR <source dir>])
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
# NO_INSTALL: the project installs <target> itself (into <dir>); the helper then only sets
# the search path, so that the wheel holds the module once.
#
# PACKAGE: the package below which the binding files register, defined for <target> and
# its BINDINGS as MODGRAFT_PACKAGE, against which mg::at(".sub") resolves relative paths.
#
# BINDINGS: static libraries of binding files, linked whole (WHOLE_ARCHIVE, CMake 3.24 or
# later). A linker keeps only the objects of a static library that something references,
# and a binding file that only registers is referenced by nothing: linked as usual, its
# registrations would be dropped without a word. A static library that links modgraft and
# is linked to <target> by target_link_libraries() is linked whole in the same way (and
# gets PACKAGE), when the directory that calls the helper has been read.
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
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "DESTINATION;PACKAGE_DIR;PACKAGE" "BINDINGS")
  if(NOT DEFINED arg_DESTINATION OR IS_ABSOLUTE "${arg_DESTINATION}")
    message(FATAL_ERROR "modgraft_add_extension(${target}): give DESTINATION, a directory "
                        "relative to the install prefix")
  endif()
  modgraft_require_gil("modgraft_add_extension(${target})")
  target_link_libraries(${target} PRIVATE modgraft::modgraft)
  if(arg_PACKAGE)
    target_compile_definitions(${target} PRIVATE "MODGRAFT_PACKAGE=\"${arg_PACKAGE}\"")
  endif()
  foreach(bindings IN LISTS arg_BINDINGS)
    if(arg_PACKAGE)
      target_compile_definitions(${bindings} PRIVATE "MODGRAFT_PACKAGE=\"${arg_PACKAGE}\"")
    endif()
    _modgraft_link_whole(${target} ${bindings})
  endforeach()
  # A deferred call's arguments are read when it runs: the target's name goes in now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL \
                            _modgraft_link_registering_libraries_whole [[${target}]] [[${arg_PACKAGE}]])")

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
  if(NOT arg_NO_INSTALL)
    _modgraft_require_wheel_package(${target} "${arg_DESTINATION}")
    install(TARGETS ${target} LIBRARY DESTINATION "${arg_DESTINATION}")
    # Last of the whole project's install rules: refuses a module that the project also
    # installs itself, which would put it into the wheel twice.
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL \
                              _modgraft_refuse_second_install [[${target}]])")
  endif()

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

# Stops a scikit-build-core wheel whose module <target> would be installed into a package
# directory that the wheel gets no __init__.py for: the package would import as an empty
# namespace package. scikit-build-core's own choice of packages is read at configure time
# (modgraft_wheel_packages.py); where it leaves the package out, the project's install may
# still put the __init__.py there itself, so the refusal waits for the end of the install.
function(_modgraft_require_wheel_package target destination)
  if(NOT SKBUILD OR NOT SKBUILD_PROJECT_NAME OR NOT Python_EXECUTABLE)
    return()
  endif()
  # scikit-build-core runs in the directory of pyproject.toml, which is the source
  # directory or, with cmake.source-dir, above it.
  set(project_dir "${CMAKE_SOURCE_DIR}")
  while(NOT EXISTS "${project_dir}/pyproject.toml")
    cmake_path(GET project_dir PARENT_PATH parent)
    if(parent STREQUAL project_dir)
      return()
    endif()
    set(project_dir "${parent}")
  endwhile()
  execute_process(COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/modgraft_wheel_packages.py"
                          "${project_dir}" "${SKBUILD_PROJECT_NAME}" "${destination}"
                  OUTPUT_VARIABLE missing OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "modgraft_add_extension(${target}): could not read ${project_dir}/pyproject.toml with "
                        "${Python_EXECUTABLE}")
  endif()
  if(missing)
    string(REGEX REPLACE "/.*" "" package "${destination}")
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL \
                              _modgraft_refuse_missing_package [[${target}]] [[${package}]] [==[${missing}]==])")
  endif()
endfunction()

# An install rule, last of the project's, that fails when no __init__.py of <package> has
# been installed by then, with <message>.
function(_modgraft_refuse_missing_package target package message)
  install(CODE "
    if(NOT \"\${CMAKE_INSTALL_MANIFEST_FILES}\" MATCHES \"(^|;)[^;]*/${package}/__init__\\\\.py(;|$)\")
      message(FATAL_ERROR [==[modgraft_add_extension(${target}): ${message}]==])
    endif()")
endfunction()

# An install rule that fails when the module <target> has been installed twice by then.
function(_modgraft_refuse_second_install target)
  install(CODE "
    set(_modgraft_copies \"\")
    foreach(_modgraft_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      get_filename_component(_modgraft_name \"\${_modgraft_file}\" NAME)
      if(_modgraft_name STREQUAL \"$<TARGET_FILE_NAME:${target}>\")
        list(APPEND _modgraft_copies \"\${_modgraft_file}\")
      endif()
    endforeach()
    list(LENGTH _modgraft_copies _modgraft_count)
    if(_modgraft_count GREATER 1)
      list(JOIN _modgraft_copies \" and \" _modgraft_copies)
      message(FATAL_ERROR \"modgraft_add_extension(${target}): the module is installed twice, as \${_modgraft_copies}; \"
                          \"the project installs it itself, so pass NO_INSTALL to modgraft_add_extension\")
    endif()")
endfunction()

# Links the static library <bindings> into <target> whole, position-independent as a
# module's code must be.
function(_modgraft_link_whole target bindings)
  if(CMAKE_VERSION VERSION_LESS 3.24)
    message(FATAL_ERROR "modgraft_add_extension(${target}): the static library ${bindings} holds binding files, "
                        "which must be linked whole (CMake's WHOLE_ARCHIVE, CMake 3.24 or later; this is "
                        "${CMAKE_VERSION}); link it with -Wl,--whole-archive yourself, or use an OBJECT library")
  endif()
  set_target_properties(${bindings} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${bindings}>")
endfunction()

# True (in <result>) when the static library target <library> links modgraft, so that its
# objects are binding files that may only register.
function(_modgraft_links_modgraft library result)
  get_target_property(linked ${library} LINK_LIBRARIES)
  get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
  set(${result} FALSE PARENT_SCOPE)
  foreach(item IN LISTS linked interface)
    if(item MATCHES "^(modgraft::modgraft|modgraft)$")
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Deferred to the end of the helper's directory: the static libraries that link modgraft
# and were linked to <target> as usual are linked whole instead, and register below
# <package> (when not empty) as the BINDINGS do.
function(_modgraft_link_registering_libraries_whole target package)
  get_target_property(linked ${target} LINK_LIBRARIES)
  set(rewritten "")
  foreach(item IN LISTS linked)
    if(TARGET "${item}")
      get_target_property(type "${item}" TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        _modgraft_links_modgraft("${item}" registers)
        if(registers AND CMAKE_VERSION VERSION_LESS 3.24)
          _modgraft_link_whole(${target} ${item})
        elseif(registers)
          message(STATUS "modgraft: linking ${item} into ${target} whole, so that no binding file's "
                         "registration is dropped by the linker")
          set_target_properties(${item} PROPERTIES POSITION_INDEPENDENT_CODE ON)
          if(package)
            target_compile_definitions(${item} PRIVATE "MODGRAFT_PACKAGE=\"${package}\"")
          endif()
          set(item "$<LINK_LIBRARY:WHOLE_ARCHIVE,${item}>")
        endif()
      endif()
    endif()
    list(APPEND rewritten "${item}")
  endforeach()
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES "${rewritten}")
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
