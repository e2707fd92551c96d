# Where the install rules put the header, the library and the CMake package, and the
# file name the library is built under.

include(GNUInstallDirs)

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
  # under its SONAME alone: one file, libmodgraft.so.0.
  set(MODGRAFT_LIBRARY_VERSION "${PROJECT_VERSION_MAJOR}")
else()
  set(MODGRAFT_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  set(MODGRAFT_INSTALL_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(MODGRAFT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/modgraft")
  set(MODGRAFT_SITE_LIBDIR "")
  set(MODGRAFT_LIBRARY_VERSION "${PROJECT_VERSION}")
endif()
