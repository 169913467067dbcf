# The hardening flags of Debian's own packages, from dpkg-buildflags with every hardening feature
# on: stack protector and stack clash protection, _FORTIFY_SOURCE, format-string checks, full
# RELRO with immediate binding, and control-flow protection (PIE is the compiler's default).
#
# Only for the optimised builds the package is made from (Release, RelWithDebInfo): _FORTIFY_SOURCE
# needs the optimiser, and the Debug and sanitizer builds are for finding faults, where these
# flags add nothing but noise. The optimisation (-O2 -g) and the path mapping that
# dpkg-buildflags also prints stay CMake's: the build type chooses the first, and the debug
# information keeps the real source paths for the debugger.
include_guard(GLOBAL)

if(NOT AGG_SANITIZE STREQUAL "" OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  return()
endif()
find_program(AGG_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT AGG_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found (package dpkg-dev): built without hardening flags")
  return()
endif()

# Prints the flags of one kind, without those the build type or CMake already decide.
function(agg_dpkg_buildflags kind out_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${AGG_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-O[0-9sgz]?|-g[0-9]?|-f(file|debug|macro)-prefix-map=.*)$")
  set(${out_var} ${flags} PARENT_SCOPE)
endfunction()

agg_dpkg_buildflags(CPPFLAGS agg_hardening_cppflags)
agg_dpkg_buildflags(CXXFLAGS agg_hardening_cxxflags)
agg_dpkg_buildflags(LDFLAGS agg_hardening_ldflags)
add_compile_options(${agg_hardening_cppflags} ${agg_hardening_cxxflags})
add_link_options(${agg_hardening_ldflags})
message(STATUS "Hardening flags: ${agg_hardening_cppflags} ${agg_hardening_cxxflags} "
               "${agg_hardening_ldflags}")
