# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS). Each debug package
# (<package>-dbgsym_<version>_<arch>.ddeb) is unpacked and built again with
#   - its md5sums relative to the package root: CPack writes the absolute paths of its staging
#     folder there, which name files that no installation has;
#   - /usr/share/doc/<package>-dbgsym a link to /usr/share/doc/<package>, which holds the
#     changelog and the copyright file (the debug package depends on exactly that version).
find_program(OSKA_DPKG_DEB dpkg-deb REQUIRED)
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package_file MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${package_file}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${OSKA_DPKG_DEB} --raw-extract ${package_file} ${tree}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${OSKA_DPKG_DEB} --field ${package_file} Package
                  OUTPUT_VARIABLE debug_package OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" package ${debug_package})

  file(STRINGS ${tree}/DEBIAN/md5sums sums)
  set(relative "")
  foreach(line IN LISTS sums)
    if(NOT line MATCHES "^([0-9a-f]+)  (.*/)?(usr/lib/debug/.+)$")
      message(FATAL_ERROR "${package_file}: unexpected md5sums line: ${line}")
    endif()
    string(APPEND relative "${CMAKE_MATCH_1}  ${CMAKE_MATCH_3}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${relative}")

  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${package} ${tree}/usr/share/doc/${debug_package} SYMBOLIC)

  execute_process(COMMAND ${OSKA_DPKG_DEB} --root-owner-group --build ${tree} ${package_file}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
