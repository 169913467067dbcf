# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS). CMake 3.25 writes the
# md5sums of the debug symbols package with the absolute paths of its scratch directory, which
# dpkg --verify and lintian then report as missing files, and leaves the debug file executable.
# This rebuilds that package with md5sums of its real paths and the debug file at mode 0644,
# as Debian's own tools make it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_.*\\.ddeb$")
    continue()
  endif()
  set(dir "${package}.d")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${dir}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    file(CHMOD "${dir}/${f}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 "${dir}/${f}" md5)
    string(APPEND sums "${md5}  ${f}\n")
  endforeach()
  file(WRITE "${dir}/DEBIAN/md5sums" "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${dir}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${dir}")
endforeach()
