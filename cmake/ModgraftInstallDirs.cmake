# Where the install rules put the header, the library and the CMake package, and the
# file name the library is built under.

include(GNUInstallDirs)

# The SONAME carries the ABI version alone (CMakeLists.txt): an extension module built
# against any release of one ABI version runs with every other release of it, and one built
# against another ABI version fails to import, the loader naming the missing file, instead
# of meeting an undefined symbol at its first call.
set(MODGRAFT_SOVERSION "${MODGRAFT_ABI_VERSION}")


if(SKBUILD)
  # A wheel carries everything inside the Python package `modgraft`, laid out as
  # nanobind lays out its own: include/, lib/ and cmake/ beside __init__.py. Paths are
  # relative to the wheel's platlib, which is site-packages once installed.
  set(MODGRAFT_INSTALL_INCLUDEDIR "modgraft/include")
  set(MODGRAFT_INSTALL_LIBDIR "modgraft/lib")
  set(MODGRAFT_INSTALL_CMAKEDIR "modgraft/cmake")
  # Extension modules built against the wheel find the library through this path,
  # relative to site-packages.
  set(MODGRAFT_SITE_LIBDIR "${MODGRAFT_INSTALL_LIBDIR}")
  # A wheel cannot hold symbolic links and would copy each one, so the library is built
  # under its SONAME alone: one file, libmodgraft.so.${MODGRAFT_SOVERSION}.
  set(MODGRAFT_LIBRARY_VERSION "${MODGRAFT_SOVERSION}")
else()
  set(MODGRAFT_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  set(MODGRAFT_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(MODGRAFT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/modgraft")
  set(MODGRAFT_SITE_LIBDIR "")
  set(MODGRAFT_LIBRARY_VERSION "${MODGRAFT_SOVERSION}.${PROJECT_VERSION}")
endif()
