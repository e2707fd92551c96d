# A CMake install of modgraft also installs the Python package `modgraft`, whose import
# loads the library before any extension module built against it, as the wheel's does:
# under MODGRAFT_INSTALL_PYTHONDIR (relative to the prefix), which goes on PYTHONPATH. Its
# include/ and cmake/, and the library and pkgconfig/ in its lib/, are relative symbolic
# links into the prefix's own directories, so the package finds the one installed library,
# and the prefix can be moved as a whole; a dist-info directory gives the distribution's
# metadata.

set(MODGRAFT_INSTALL_PYTHONDIR
  "${CMAKE_INSTALL_LIBDIR}/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/site-packages"
  CACHE STRING "Where a CMake install puts the Python package modgraft, relative to the prefix")
if(IS_ABSOLUTE "${MODGRAFT_INSTALL_PYTHONDIR}")
  message(FATAL_ERROR "MODGRAFT_INSTALL_PYTHONDIR must be relative to the install prefix, not ${MODGRAFT_INSTALL_PYTHONDIR}")
endif()

set(modgraft_python_package "${MODGRAFT_INSTALL_PYTHONDIR}/modgraft")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/modgraft/" DESTINATION "${modgraft_python_package}"
  FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(TARGETS modgraft_tree modgraft_loader LIBRARY DESTINATION "${modgraft_python_package}")

set(modgraft_dist_info "${PROJECT_BINARY_DIR}/modgraft-python/modgraft-${PROJECT_VERSION}.dist-info")
file(WRITE "${modgraft_dist_info}/METADATA" "Metadata-Version: 2.1\nName: modgraft\nVersion: ${PROJECT_VERSION}\n")
file(WRITE "${modgraft_dist_info}/INSTALLER" "cmake\n")
install(DIRECTORY "${modgraft_dist_info}" DESTINATION "${MODGRAFT_INSTALL_PYTHONDIR}")

# The links, relative to the directory that holds them; any common root gives the same
# result. modgraft/lib is a directory of its own, holding links to the library and to
# pkgconfig/: a link to the prefix's whole lib/ would reach the package again through
# lib/pythonX.Y/site-packages/modgraft/lib, a loop that `cp -rL` leaves out and `zip -r`
# follows dozens of times.
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${modgraft_python_package}/lib\")")
foreach(folder
    lib/libmodgraft.so.${MODGRAFT_SOVERSION}:${MODGRAFT_INSTALL_LIBDIR}/libmodgraft.so.${MODGRAFT_SOVERSION}
    lib/pkgconfig:${MODGRAFT_INSTALL_LIBDIR}/pkgconfig
    include:${MODGRAFT_INSTALL_INCLUDEDIR}
    cmake:${MODGRAFT_INSTALL_CMAKEDIR})
  string(REGEX REPLACE ":.*" "" link "${folder}")
  string(REGEX REPLACE "^[^:]*:" "" target "${folder}")
  cmake_path(GET link PARENT_PATH link_dir)
  file(RELATIVE_PATH relative "/prefix/${modgraft_python_package}/${link_dir}" "/prefix/${target}")
  install(CODE "file(CREATE_LINK \"${relative}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${modgraft_python_package}/${link}\" SYMBOLIC)")
endforeach()
