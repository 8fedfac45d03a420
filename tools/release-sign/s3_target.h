// Publishing into a bucket of an S3-compatible object store under a key prefix, in the layout
// of the folder publish. Objects already in the bucket with the right size are not sent again;
// large ones go up as multipart uploads; files/ entries are server-side copies of objects.
// Every object is checked against the manifest while it is read, and one that does not match
// never completes on the store. Requests run on up to 16 threads; one publish at a time per prefix.
#pragma once

#include <string>

#include "tools/release-sign/publish_target.h"
#include "tools/release-sign/s3_client.h"

namespace vy::sign {

class S3Target final : public PublishTarget {
 public:
  // prefix is "" or ends in "/".
  S3Target(const S3Client& client, std::string prefix) : client_(client), prefix_(std::move(prefix)) {}

  [[nodiscard]] std::string shown(const std::string& key) const override { return client_.shown(prefix_ + key); }
  [[nodiscard]] core::Result<std::optional<std::string>> readSmall(const std::string& key, std::int64_t limit) override;
  [[nodiscard]] core::Result<std::size_t> storeObjects(const std::string& dir,
                                                       const std::vector<core::File>& files) override;
  [[nodiscard]] core::Status placeFiles(const std::string& channel, const std::vector<core::File>& files,
                                        const core::Release* live) override;
  [[nodiscard]] core::Status writeSmall(const std::string& key, std::string_view text) override;
  [[nodiscard]] core::Result<std::map<std::string, std::int64_t>> listStored(const std::string& folder) override;
  [[nodiscard]] core::Status putStored(const std::string& folder, const std::string& name,
                                       std::span<const std::uint8_t> bytes) override;
  // Puts are complete when they return.
  [[nodiscard]] core::Status syncStored(const std::string& /*folder*/) override { return {}; }

  // Objects of this size and above go up in parts of kPartSize.
  static constexpr std::int64_t kMultipartFrom = 64 << 20;
  static constexpr std::int64_t kPartSize = 16 << 20;

 private:
  const S3Client& client_;
  std::string prefix_;
};

// The header lines objects and documents are stored with: objects never change, so any cache
// may keep them a year; everything else must be asked for again.
[[nodiscard]] std::vector<std::string> s3ObjectHeaders();
[[nodiscard]] std::vector<std::string> s3DocumentHeaders(std::string_view contentType);

}  // namespace vy::sign
