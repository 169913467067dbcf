#pragma once

// Lets test assertions stream the service's coded errors into their failure messages.

#include <ostream>

#include "ctserr/error.h"

namespace agg::ctserr {
inline std::ostream& operator<<(std::ostream& os, const ErrorT& e) { return os << e.String(); }
}  // namespace agg::ctserr
