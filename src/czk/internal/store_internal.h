#pragma once

// Shared between the store's files: the connection handle and the node creation rule.

#include <memory>
#include <string_view>
#include <vector>

#include "ctserr/result.h"
#include "czk/store.h"
#include "czk/zk/client.h"

namespace agg::czk::internal {

// The store connection: the client and the ACL every node it creates gets. The client lives
// as long as anyone holds it; the store keeps it for the rest of the process.
struct StoreConn {
  std::shared_ptr<zk::Client> client;
  std::vector<zk::ACL> acl;
};

// The store connection, made with InitCZK when absent.
Result<StoreConn> Connection();

// The options in force.
StoreOptions CurrentOptions();

// The node creation rule: when `path` does not exist, creates it persistent with `content`
// and `conn.acl`. An existing node is not touched. A node that another client creates between
// the test and the creation counts as existing.
Result<void> initzNode(const StoreConn& conn, std::string_view path, std::string_view content);

// Stops every log-level watch task and waits for it (tests).
void StopLevelWatches();

}  // namespace agg::czk::internal
