# modgraft_add_extension(<target> DESTINATION <dir>)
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
# In the build tree, CMake's own search path to the library that was linked applies.
function(modgraft_add_extension target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "")
  if(NOT DEFINED arg_DESTINATION OR IS_ABSOLUTE "${arg_DESTINATION}")
    message(FATAL_ERROR "modgraft_add_extension(${target}): give DESTINATION, a directory "
                        "relative to the install prefix")
  endif()
  target_link_libraries(${target} PRIVATE modgraft::modgraft)

  if(TARGET modgraft)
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
endfunction()
