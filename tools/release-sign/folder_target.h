// Publishing into a folder: each file goes through a temporary sibling and a rename, objects are
// flushed before any path points at them, and files/ entries are hard links to objects where
// the file system allows. Pieces and indexes are many and small: they are written to
// temporaries, flushed together and only then renamed (putStored, syncStored). Not safe against
// two publishers on one folder at once.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/release-sign/publish_target.h"

namespace vy::sign {

class FolderTarget final : public PublishTarget {
 public:
  explicit FolderTarget(std::string out) : out_(std::move(out)) {}
  // Removes the temporaries of documents put but never synced.
  ~FolderTarget() override;
  FolderTarget(const FolderTarget&) = delete;
  FolderTarget& operator=(const FolderTarget&) = delete;

  [[nodiscard]] std::string shown(const std::string& key) const override { return out_ + "/" + key; }
  [[nodiscard]] core::Result<std::optional<std::string>> readSmall(const std::string& key, std::int64_t limit) override;
  [[nodiscard]] core::Result<std::size_t> storeObjects(const std::string& dir,
                                                       const std::vector<core::File>& files) override;
  [[nodiscard]] core::Status placeFiles(const std::string& channel, const std::vector<core::File>& files,
                                        const core::Release* live) override;
  [[nodiscard]] core::Status writeSmall(const std::string& key, std::string_view text) override;
  [[nodiscard]] core::Result<std::map<std::string, std::int64_t>> listStored(const std::string& folder) override;
  [[nodiscard]] core::Status putStored(const std::string& folder, const std::string& name,
                                       std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] core::Status syncStored(const std::string& folder) override;
  // The listing read the folder itself: nothing it named can be missing.
  [[nodiscard]] core::Result<std::vector<std::size_t>> missingOf(const std::string& /*folder*/,
                                                                 const std::vector<StoredName>& /*names*/) override {
    return std::vector<std::size_t>{};
  }

  // Prune's listing, reading and removal (folder_target_listing.cpp).
  [[nodiscard]] core::Result<std::optional<std::vector<Listed>>> listBelow(const std::string& folder,
                                                                           bool deep) override;
  [[nodiscard]] core::Result<std::string> readListed(const std::string& key, std::int64_t limit) override;
  [[nodiscard]] core::Status removeListed(const std::string& key) override;

 private:
  std::string out_;
  // Documents put into each folder, written but not yet renamed: (temporary, final name).
  std::mutex pendingMutex_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> pending_;
};

}  // namespace vy::sign
