// A published bucket as prune sees it: every key below a folder's prefix, read and deleted
// through the store's API.
#include <optional>
#include <string>
#include <vector>

#include "tools/release-sign/s3_target.h"

namespace vy::sign {

using core::Error;
using core::fail;

core::Result<std::optional<std::vector<PublishTarget::Listed>>> S3Target::listBelow(const std::string& folder,
                                                                                    bool /*deep*/) {
  const std::string base = prefix_ + folder + "/";
  auto objects = client_.list(base);
  if (!objects) return fail(objects.error());
  if (objects->empty()) return std::optional<std::vector<Listed>>();
  std::vector<Listed> listed;
  listed.reserve(objects->size());
  for (S3Object& o : *objects) listed.push_back({o.key.substr(base.size()), o.size, Kind::File});
  return std::optional<std::vector<Listed>>(std::move(listed));
}

core::Result<std::string> S3Target::readListed(const std::string& key, std::int64_t limit) {
  auto got = client_.get(prefix_ + key, limit);
  if (!got) return fail(got.error());
  if (!*got) return fail(Error(shown(key) + " is missing"));
  return std::move(**got);
}

core::Status S3Target::removeListed(const std::string& key) { return client_.remove(prefix_ + key); }

}  // namespace vy::sign
