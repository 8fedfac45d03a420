// Publishing into a bucket of an S3-compatible object store under a key prefix, in the layout
// of the folder publish. Objects already in the bucket with the right size are not sent again;
// large ones go up as multipart uploads; files/ entries are server-side copies of objects.
// Every object is checked against the manifest while it is read, and one that does not match
// never completes on the store. Whatever a listing names is asked for again before it is taken
// to be there, since listings can lag behind deletes. Requests run on up to 16 threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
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
  // A HEAD of each, in parallel.
  [[nodiscard]] core::Result<std::vector<std::size_t>> missingOf(const std::string& folder,
                                                                 const std::vector<StoredName>& names) override;

  // Called once before the first write, from whichever thread writes first (the others wait):
  // a failure fails that write and every later one.
  void setWriteGate(std::function<core::Status()> gate) { gate_ = std::move(gate); }

  // How many objects, files/ entries, pieces and indexes the store's listings named that were
  // not there when asked for, and so were written again.
  [[nodiscard]] std::size_t listedButMissing() const { return listedButMissing_.load(); }

  // Objects of this size and above go up in parts of kPartSize.
  static constexpr std::int64_t kMultipartFrom = 64 << 20;
  static constexpr std::int64_t kPartSize = 16 << 20;
  // Up to this many objects the live release does not name are asked for one by one; more
  // take a listing of objects/.
  static constexpr std::size_t kAskRatherThanList = 1000;

  // Prune's listing, reading and removal (s3_target_listing.cpp).
  [[nodiscard]] core::Result<std::optional<std::vector<Listed>>> listBelow(const std::string& folder,
                                                                           bool deep) override;
  [[nodiscard]] core::Result<std::string> readListed(const std::string& key, std::int64_t limit) override;
  [[nodiscard]] core::Status removeListed(const std::string& key) override;

 private:
  const S3Client& client_;
  std::string prefix_;
  std::atomic<std::size_t> listedButMissing_{0};
  [[nodiscard]] core::Status beforeWrite();
  std::function<core::Status()> gate_;
  std::once_flag gateOnce_;
  std::optional<core::Error> gateFailed_;
};

// The header lines objects and documents are stored with: objects never change, so any cache
// may keep them a year; everything else must be asked for again.
[[nodiscard]] std::vector<std::string> s3ObjectHeaders();
[[nodiscard]] std::vector<std::string> s3DocumentHeaders(std::string_view contentType);

}  // namespace vy::sign
