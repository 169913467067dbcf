#include "czk/log_level.h"

#include <cstdlib>

namespace agg::czk {

Result<LogLevelWatch> GetLogLevelW() {
  const char* uri = std::getenv("ZK_URI");
  if (uri == nullptr || *uri == '\0') {
    return ctserr::New(ctserr::ErrConfigReadFailed, "Invalid ZK details");
  }
  // The store client is not part of this build yet.
  return ctserr::New(ctserr::ErrConfigReadFailed, "ZooKeeper client not available");
}

}  // namespace agg::czk
