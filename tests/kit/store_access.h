#pragma once

// Reads and writes nodes of the configuration store the way an operator would, with the
// service's digest credentials, so that black-box tests can set the log level and the
// Elasticsearch parameters of the store the aggregator is pointed at.
//
// The TLS client material is read from the working directory (certs/...), like the service.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/result.h"
#include "czk/store.h"
#include "czk/zk/client.h"

namespace agg::blackbox {

class StoreAccess {
 public:
  static Result<std::unique_ptr<StoreAccess>> Open(const std::string& address,
                                                   const std::string& user,
                                                   const std::string& password) {
    auto client = czk::zk::Client::Connect({address}, std::chrono::seconds(10), czk::TLSDialer);
    if (!client) return client.error();
    std::unique_ptr<StoreAccess> store(new StoreAccess());
    store->client_ = std::move(client).value();
    store->acl_ = {{czk::zk::kPermAll, "digest", czk::DigestID(user, password)}};
    if (auto auth = store->client_->AddAuth("digest", user + ":" + password); !auth) {
      return auth.error();
    }
    return store;
  }

  // The node's content; nullopt when the node does not exist.
  Result<std::optional<std::string>> Get(std::string_view path) {
    auto data = client_->Get(path);
    if (!data) {
      if (czk::zk::Is(data.error(), czk::zk::Code::kNoNode)) return std::optional<std::string>();
      return data.error();
    }
    return std::optional<std::string>(std::move(data->data));
  }

  // Writes `value` into the node, creating it and its parents (empty, with the service's
  // ACL) when missing; nullopt deletes the node.
  Result<void> Put(std::string_view path, const std::optional<std::string>& value) {
    if (!value) {
      auto deleted = client_->Delete(path, -1);
      if (!deleted && !czk::zk::Is(deleted.error(), czk::zk::Code::kNoNode)) return deleted;
      return Ok();
    }
    for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      auto made = client_->Create(path.substr(0, slash), "", 0, acl_);
      if (!made && !czk::zk::Is(made.error(), czk::zk::Code::kNodeExists)) return made.error();
    }
    auto set = client_->Set(path, *value, -1);
    if (set) return Ok();
    if (!czk::zk::Is(set.error(), czk::zk::Code::kNoNode)) return set.error();
    auto made = client_->Create(path, *value, 0, acl_);
    if (!made) return made.error();
    return Ok();
  }

 private:
  StoreAccess() = default;

  std::unique_ptr<czk::zk::Client> client_;
  std::vector<czk::zk::ACL> acl_;
};

// The digest password the local runs of the service use (scripts/run.sh makes the same file):
// nodes made by either stay readable by both.
inline std::optional<std::string> LocalDigestPassword(std::string& file) {
  const char* source = std::getenv("AGG_SOURCE_DIR");
  if (source == nullptr) return std::nullopt;
  const std::filesystem::path dir = std::filesystem::path(source) / ".run" / "secrets";
  file = (dir / "zk-digest-password").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (std::ifstream in(file); in) {
    std::string password;
    std::getline(in, password);
    if (!password.empty()) return password;
  }
  std::random_device random;
  std::string password;
  for (int i = 0; i < 48; ++i) password += "0123456789abcdef"[random() % 16];
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const std::string line = password + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written ? std::optional<std::string>(password) : std::nullopt;
}

}  // namespace agg::blackbox
