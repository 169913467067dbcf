#include "service/lifecycle.h"
#include "service/signals.h"

int main() {
  // Before any thread exists, so that every thread inherits the block and SIGINT and SIGTERM
  // reach only the service's signal reader. With valid arguments this cannot fail.
  (void)agg::service::BlockTerminationSignals();
  return agg::service::RunService(agg::service::ServiceOptions{});
}
