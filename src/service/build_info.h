#pragma once

// What the running binary was built from, so that a log line names the exact build.
// The definitions are generated at build time (cmake/BuildInfo.cmake).

#include <string_view>

namespace agg::service {

// The version of the build and of its Debian package, e.g. 1.0.0+git20261215.235750.cb526f4a1b2c:
// the project's version (top CMakeLists.txt) and the commit's time and hash
// (cmake/BuildInfo.cmake).
std::string_view BuildVersion();

// The git commit the binary was built from (12 hex digits), with "-dirty" appended when the
// checkout had uncommitted changes, or "unknown" when it was not built from a git checkout.
std::string_view BuildCommit();

}  // namespace agg::service
