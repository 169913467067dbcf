#pragma once

// What the running binary was built from, so that a log line names the exact build.
// The definitions are generated at build time (cmake/BuildInfo.cmake).

#include <string_view>

namespace agg::service {

// The package version, set in one place: the project's version in the top CMakeLists.txt.
std::string_view BuildVersion();

// The git commit the binary was built from (12 hex digits), with "-dirty" appended when the
// checkout had uncommitted changes, or "unknown" when it was not built from a git checkout.
std::string_view BuildCommit();

}  // namespace agg::service
