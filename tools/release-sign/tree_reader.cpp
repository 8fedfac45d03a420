#include "tools/release-sign/tree_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "tools/release-sign/http_get.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
namespace fs = std::filesystem;

class FolderReader final : public TreeReader {
 public:
  explicit FolderReader(std::string root) : root_(std::move(root)) {}
  std::string shown(const std::string& key) const override { return root_ + "/" + key; }
  core::Result<std::optional<std::string>> get(const std::string& key, std::int64_t limit) override {
    auto bytes = core::readSmallFile(shown(key), limit, core::FollowLinks::No);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (core::isNotExist(bytes.error())) return std::optional<std::string>{};
    return fail(bytes.error());
  }
  core::Result<std::optional<std::int64_t>> size(const std::string& key) override {
    // files/ entries are hard links or copies; a link there would be served, so it is followed.
    struct stat st {};
    if (::stat(shown(key).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::int64_t>{};
      return fail(core::lastSysError("stat", shown(key)));
    }
    if (!S_ISREG(st.st_mode)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(st.st_size);
  }
  core::Result<std::optional<std::vector<std::string>>> list(const std::string& folder) override {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path base = fs::path(root_) / folder;
    if (!fs::is_directory(fs::symlink_status(base, ec))) return std::optional(out);
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(fs::relative(it->path(), base).string());
    }
    if (ec) return fail(core::sysError(ec.value(), "list", base.string()));
    return std::optional(out);
  }

 private:
  std::string root_;
};

class BucketReader final : public TreeReader {
 public:
  BucketReader(S3Client client, std::string prefix) : client_(std::move(client)), prefix_(std::move(prefix)) {}
  std::string shown(const std::string& key) const override { return client_.shown(prefix_ + key); }
  core::Result<std::optional<std::string>> get(const std::string& key, std::int64_t limit) override {
    return client_.get(prefix_ + key, limit);
  }
  core::Result<std::optional<std::int64_t>> size(const std::string& key) override {
    return client_.head(prefix_ + key);
  }
  core::Result<std::optional<std::vector<std::string>>> list(const std::string& folder) override {
    auto listed = client_.list(prefix_ + folder);
    if (!listed) return fail(listed.error());
    std::vector<std::string> out;
    for (const S3Object& o : *listed) out.push_back(o.key.substr(prefix_.size() + folder.size()));
    return std::optional(out);
  }

 private:
  S3Client client_;
  std::string prefix_;
};

class WebReader final : public TreeReader {
 public:
  explicit WebReader(std::string base) : base_(std::move(base)) {
    while (base_.ends_with('/')) base_.pop_back();
  }
  std::string shown(const std::string& key) const override { return base_ + "/" + s3Escape(key, true); }
  core::Result<std::optional<std::string>> get(const std::string& key, std::int64_t limit) override {
    return httpGet(shown(key), limit);
  }
  core::Result<std::optional<std::int64_t>> size(const std::string& key) override { return httpHead(shown(key)); }
  core::Result<std::optional<std::vector<std::string>>> list(const std::string&) override {
    return std::optional<std::vector<std::string>>{};
  }

 private:
  std::string base_;
};

}  // namespace

core::Result<std::unique_ptr<TreeReader>> openTree(const std::string& target, const std::string* endpoint) {
  if (isS3Url(target)) {
    auto where = parseS3Url(target);
    if (!where) return fail(where.error());
    auto config = s3ConfigFromEnvironment(endpoint);
    if (!config) return fail(config.error());
    return std::unique_ptr<TreeReader>(std::make_unique<BucketReader>(S3Client(*config, where->bucket), where->prefix));
  }
  if (target.starts_with("https://") || target.starts_with("http://")) {
    return std::unique_ptr<TreeReader>(std::make_unique<WebReader>(target));
  }
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return fail(Error(target + " is not a published folder"));
  std::string root = target;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return std::unique_ptr<TreeReader>(std::make_unique<FolderReader>(root));
}

core::Result<Needed> checkNeeded(TreeReader& tree, const core::Release& release, bool entries) {
  struct Want {
    std::string key;
    std::int64_t min, max;
  };
  std::vector<Want> wants;
  std::set<std::string> seen;
  std::vector<const core::File*> indexed;
  for (const core::File& f : release.Files) {
    const std::string sha = core::lowerCase(f.SHA256);
    if (seen.insert("objects/" + sha).second) wants.push_back({"objects/" + sha, f.Size, f.Size});
    if (entries) wants.push_back({"files/" + release.Channel + "/" + core::cleanRel(f.Path), f.Size, f.Size});
    if (f.Chunks && seen.insert("indexes/" + core::lowerCase(f.Chunks->SHA256)).second) indexed.push_back(&f);
  }
  Needed needed;
  std::mutex mu;
  // The indexes first: the pieces to look for are what they list.
  std::vector<std::optional<Error>> errors(indexed.size());
  core::Status ran = core::forEachParallel(indexed.size(), [&](std::size_t i) {
    const core::File& f = *indexed[i];
    const std::string key = "indexes/" + core::lowerCase(f.Chunks->SHA256);
    auto doc = tree.get(key, f.Chunks->Size);
    const std::lock_guard lock(mu);
    if (!doc) {
      if (doc.error().sysErrno() != EFBIG) {
        errors[i] = doc.error();
        return;
      }
      needed.missing.push_back(key + " (larger than its release says)");
      return;
    }
    ++needed.checked;
    if (!*doc) {
      needed.missing.push_back(key + " (missing)");
      return;
    }
    if (core::hexEncode(core::sha256(core::asBytes(**doc))) != core::lowerCase(f.Chunks->SHA256)) {
      needed.missing.push_back(key + " (not the index the release names)");
      return;
    }
    auto index = core::delta::decodeIndex(core::asBytes(**doc), f.Size);
    if (!index) {
      needed.missing.push_back(key + " (" + index.error().text() + ")");
      return;
    }
    for (const core::delta::Piece& p : index->pieces) {
      const std::string piece = "chunks/" + core::hexEncode(p.sha256);
      if (seen.insert(piece).second) wants.push_back({piece, 1, static_cast<std::int64_t>(p.size)});
    }
  });
  if (!ran) return fail(ran.error());
  for (auto& e : errors) {
    if (e) return fail(*e);
  }
  std::vector<std::optional<Error>> headErrors(wants.size());
  std::vector<std::string> why(wants.size());
  ran = core::forEachParallel(wants.size(), [&](std::size_t i) {
    auto size = tree.size(wants[i].key);
    if (!size) {
      headErrors[i] = size.error();
    } else if (!*size) {
      why[i] = wants[i].key + " (missing)";
    } else if (**size < wants[i].min || **size > wants[i].max) {
      why[i] = wants[i].key + " (" + std::to_string(**size) + " bytes)";
    }
  });
  if (!ran) return fail(ran.error());
  for (auto& e : headErrors) {
    if (e) return fail(*e);
  }
  needed.checked += wants.size();
  for (std::string& w : why) {
    if (!w.empty()) needed.missing.push_back(std::move(w));
  }
  std::sort(needed.missing.begin(), needed.missing.end());
  return needed;
}

}  // namespace vy::sign
