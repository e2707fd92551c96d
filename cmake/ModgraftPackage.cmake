# The CMake package: `find_package(modgraft CONFIG)` gives the target modgraft::modgraft
# and the helper modgraft_add_extension(), from the build tree or from an install.

include(CMakePackageConfigHelpers)

set(modgraft_config_in "${CMAKE_CURRENT_LIST_DIR}/modgraftConfig.cmake.in")
set(modgraft_config_dir "${PROJECT_BINARY_DIR}/modgraft-config")

configure_file("${CMAKE_CURRENT_LIST_DIR}/modgraftConfigVersion.cmake.in"
  "${modgraft_config_dir}/modgraftConfigVersion.cmake" @ONLY)

# The build tree: its own config beside the exported targets, so that a project can use
# a build of modgraft without installing it.
export(TARGETS modgraft NAMESPACE modgraft:: FILE "${PROJECT_BINARY_DIR}/modgraftTargets.cmake")
configure_package_config_file("${modgraft_config_in}" "${PROJECT_BINARY_DIR}/modgraftConfig.cmake"
  INSTALL_DESTINATION "${PROJECT_BINARY_DIR}" INSTALL_PREFIX "${PROJECT_BINARY_DIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/modgraftHelpers.cmake"
  "${PROJECT_BINARY_DIR}/modgraftHelpers.cmake" COPYONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/modgraft_wheel_packages.py"
  "${PROJECT_BINARY_DIR}/modgraft_wheel_packages.py" COPYONLY)
configure_file("${modgraft_config_dir}/modgraftConfigVersion.cmake"
  "${PROJECT_BINARY_DIR}/modgraftConfigVersion.cmake" COPYONLY)

if(NOT MODGRAFT_INSTALL)
  return()
endif()

if(SKBUILD)
  # The library is linked by its full path from the exported target, so a wheel needs
  # no libmodgraft.so development link.
  set(modgraft_namelink NAMELINK_SKIP)
endif()
install(TARGETS modgraft EXPORT modgraftTargets
  LIBRARY DESTINATION "${MODGRAFT_INSTALL_LIBDIR}" ${modgraft_namelink})
install(FILES "${PROJECT_SOURCE_DIR}/include/quillforge/modgraft/module.h"
  "${PROJECT_BINARY_DIR}/include/quillforge/modgraft/version.h" DESTINATION "${MODGRAFT_INSTALL_INCLUDEDIR}/quillforge/modgraft")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/quillforge/modgraft/detail"
  DESTINATION "${MODGRAFT_INSTALL_INCLUDEDIR}/quillforge/modgraft" FILES_MATCHING PATTERN "*.h")
install(EXPORT modgraftTargets NAMESPACE modgraft:: DESTINATION "${MODGRAFT_INSTALL_CMAKEDIR}")
configure_package_config_file("${modgraft_config_in}" "${modgraft_config_dir}/modgraftConfig.cmake"
  INSTALL_DESTINATION "${MODGRAFT_INSTALL_CMAKEDIR}")
install(FILES
  "${modgraft_config_dir}/modgraftConfig.cmake"
  "${modgraft_config_dir}/modgraftConfigVersion.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/modgraftHelpers.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/modgraft_wheel_packages.py"
  DESTINATION "${MODGRAFT_INSTALL_CMAKEDIR}")

# pkg-config's modgraft.pc, for meson and other builds without CMake, in the library's
# directory (lib/pkgconfig). Its paths are relative to the file (${pcfiledir}), so that it
# holds wherever the wheel or the prefix is installed.
set(MODGRAFT_INSTALL_PKGCONFIGDIR "${MODGRAFT_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH MODGRAFT_PC_PREFIX "/prefix/${MODGRAFT_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" MODGRAFT_PC_PREFIX "${MODGRAFT_PC_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/modgraft.pc.in" "${modgraft_config_dir}/modgraft.pc" @ONLY)
install(FILES "${modgraft_config_dir}/modgraft.pc" DESTINATION "${MODGRAFT_INSTALL_PKGCONFIGDIR}")
