// Reading a published tree wherever it lies: a folder, a bucket (s3://BUCKET/PREFIX) or a public
// base URL (http:// or https://, as launchers read it). Keys are relative, as in the layout of
// publish.h. `status` and `rollback` read through it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/s3_client.h"

namespace vy::sign {

class TreeReader {
 public:
  virtual ~TreeReader() = default;
  [[nodiscard]] virtual std::string shown(const std::string& key) const = 0;
  // None when there is nothing at key.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> get(const std::string& key, std::int64_t limit) = 0;
  [[nodiscard]] virtual core::Result<std::optional<std::int64_t>> size(const std::string& key) = 0;
  // The keys below folder (ending in "/"), relative to it; none when the tree cannot be listed
  // (a web server).
  [[nodiscard]] virtual core::Result<std::optional<std::vector<std::string>>> list(const std::string& folder) = 0;
};

// A folder path, an s3:// address (with the store from endpoint or the environment) or a URL.
[[nodiscard]] core::Result<std::unique_ptr<TreeReader>> openTree(const std::string& target,
                                                                 const std::string* endpoint);

// What a release needs from the tree that is missing or has the wrong size: objects/, files/
// entries, indexes/ and the pieces its indexes list (the index read from the tree). Checked in
// parallel. An empty answer means a launcher of any kind finds everything.
struct Needed {
  std::size_t checked = 0;
  std::vector<std::string> missing;  // keys, with why
};
// Without entries, the files/ entries are left out (a rollback places them again).
[[nodiscard]] core::Result<Needed> checkNeeded(TreeReader& tree, const core::Release& release, bool entries = true);

}  // namespace vy::sign
