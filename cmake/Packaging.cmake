# The Debian package of the service, built by CPack (target "package", or scripts/package.sh):
# the binary, its systemd unit, the example settings file /etc/default/aggregator and the
# README, and its Debian changelog. The version is the build's (AGG_PACKAGE_VERSION, see
# cmake/BuildInfo.cmake), so every commit packs a newer one; the dependencies are computed by
# dpkg-shlibdeps from the binary's shared libraries. The maintainer scripts make the service's
# system user. A second package, aggregator-dbgsym, holds the binary's debug information.
include_guard(GLOBAL)

if(NOT TARGET aggregator)
  return()
endif()

set(AGG_PACKAGE_MAINTAINER "Insights aggregator team <insights-aggregator@trevick.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(pkg_dir ${PROJECT_SOURCE_DIR}/packaging)

# Paths below are relative to the packaging prefix, /usr.
install(TARGETS aggregator RUNTIME DESTINATION sbin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/aggregator)
# Written when CMake configures the tree, which a new commit makes it do (cmake/BuildInfo.cmake).
set(agg_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(
  COMMAND ${pkg_dir}/changelog.sh ${PROJECT_SOURCE_DIR} ${AGG_PACKAGE_VERSION}-1
          ${AGG_PACKAGE_MAINTAINER} ${agg_changelog}
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${agg_changelog} DESTINATION share/doc/aggregator)
install(FILES ${pkg_dir}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME aggregator)
# Debian 12 keeps the units of packages in /lib/systemd/system.
install(FILES ${pkg_dir}/aggregator.service DESTINATION /lib/systemd/system)
install(FILES ${pkg_dir}/aggregator.default DESTINATION /etc/default RENAME aggregator)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME aggregator)
set(CPACK_PACKAGE_VERSION ${AGG_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Trevick)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "storage-analytics service folding scanner events into Elasticsearch")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The insights aggregator consumes the events that file-system scanner
agents publish to Kafka and folds them into Elasticsearch indices: a
summary per volume and scanner run, a record per file and the status of
each scan. Settings come from a ZooKeeper store, with fallbacks in
/etc/default/aggregator; all connections use TLS with a client
certificate. Runs under systemd as aggregator.service.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AGG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the system user in postinst; the shared libraries are added by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_dir}/conffiles ${pkg_dir}/postinst ${pkg_dir}/prerm ${pkg_dir}/postrm)
# Maintainer scripts 0755, the other control files 0644, whatever their modes in the checkout.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Moves the debug information out of the binary into a second package, aggregator-dbgsym
# (aggregator-dbgsym_<version>-1_<arch>.ddeb), as /usr/lib/debug/.build-id/xx/yyyy.debug, where
# gdb and other debuggers find it by the binary's build-id; the binary is stripped
# (objcopy --strip-unneeded) on the way. CPACK_STRIP_FILES must stay off: it would strip the
# binary before the debug information is taken from it. The symbol endpoint of the profiling
# server reads the dynamic symbol table, which stripping keeps.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${pkg_dir}/fix-dbgsym.cmake)
set(CPACK_SOURCE_GENERATOR "")

include(CPack)
