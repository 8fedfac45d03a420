#include "launcher/core/release/state.h"

#include <nlohmann/json.hpp>

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/file_lock.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/release/json_bounded.h"
#include "launcher/core/release/paths.h"

namespace vy::core {
namespace {

// Far above any real watermark file (a few dozen bytes per key); anything larger is damage.
constexpr std::int64_t kStateFileLimit = 1 << 20;

// The accepted map of a state file, or nothing when the file is damaged in any way: a
// value that is neither null nor an unsigned 64-bit integer spoils the whole document.
std::optional<std::map<std::string, std::uint64_t, std::less<>>> decodeAccepted(const std::string& bytes) {
  const auto parsed = jsonf::parseBounded(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  std::map<std::string, std::uint64_t, std::less<>> accepted;
  const auto it = doc.find("accepted");
  if (it == doc.end() || it->is_null()) return accepted;
  if (!it->is_object()) return std::nullopt;
  for (const auto& [key, value] : it->items()) {
    if (value.is_null()) {  // a null member is the zero value, like an absent key
      accepted[key] = 0;
      continue;
    }
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
      return std::nullopt;
    }
    accepted[key] = value.get<std::uint64_t>();
  }
  return accepted;
}

using AcceptedMap = std::map<std::string, std::uint64_t, std::less<>>;

// The accepted map of the file at path, or nothing when it is missing, unreadable or damaged.
std::optional<AcceptedMap> readAccepted(const std::string& path) {
  auto bytes = readSmallFile(path, kStateFileLimit);
  if (!bytes) return std::nullopt;
  return decodeAccepted(*bytes);
}

// Raises into every key of from that holds a higher value there.
void raiseFrom(AcceptedMap& into, const AcceptedMap& from) {
  for (const auto& [key, value] : from) {
    auto [it, added] = into.try_emplace(key, value);
    if (!added && it->second < value) it->second = value;
  }
}

}  // namespace

std::unique_ptr<State> OpenState(std::string path, std::string root) {
  auto state = std::make_unique<State>(std::move(path), std::move(root));
  if (auto accepted = readAccepted(state->path_)) state->accepted_ = std::move(*accepted);
  return state;
}

void State::Refresh() {
  const std::optional<AcceptedMap> onDisk = readAccepted(path_);
  if (!onDisk) return;
  std::lock_guard lock(mu_);
  raiseFrom(accepted_, *onDisk);
}

std::uint64_t State::HighestAccepted(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = accepted_.find(key);
  return it == accepted_.end() ? 0 : it->second;
}

std::uint64_t State::HighestAcceptedFor(std::string_view prefix, std::string_view channel) const {
  std::lock_guard lock(mu_);
  std::uint64_t highest = 0;
  for (const auto& [key, value] : accepted_) {
    if (value > highest && key.starts_with(prefix) &&
        slashEqual(std::string_view(key).substr(prefix.size()), channel)) {
      highest = value;
    }
  }
  return highest;
}

Status State::Accept(std::string_view key, std::uint64_t sequence) {
  std::lock_guard lock(mu_);
  auto it = accepted_.find(key);
  // An absent key counts as 0, so accepting 0 for it changes nothing.
  if ((it == accepted_.end() ? 0 : it->second) >= sequence) return {};
  if (it == accepted_.end()) {
    accepted_.emplace(std::string(key), sequence);
  } else {
    it->second = sequence;
  }
  return saveLocked();
}

Status State::saveLocked() {
  // Every save of every launcher takes this lock, so what is read here stays the file's
  // content until this save has replaced it. It is a file of its own: the state file is
  // replaced by a rename, and a lock on the replaced file would exclude nobody.
  // The lock and the file are both reached through this one folder: inside a game folder, a
  // symbolic link in the way is refused, not written through.
  const Result<FolderFd> folder = makeParentWithin(root_, path_, 0755);
  if (!folder) return fail(folder.error());
  Result<heldLock> fileLock = lockFileAt(folder->get(), path_ + ".lock");
  if (!fileLock) return fail(prefixed("save state", fileLock.error()));
  const std::optional<AcceptedMap> onDisk = readAccepted(path_);
  if (onDisk) {
    raiseFrom(accepted_, *onDisk);
    // Another launcher saved everything this one knows, or more: writing would change nothing.
    if (*onDisk == accepted_) return {};
  }
  nlohmann::json doc;
  doc["accepted"] = nlohmann::json::object();
  for (const auto& [key, value] : accepted_) doc["accepted"][key] = value;
  std::string bytes;
  try {
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {  // a key that is not valid UTF-8
    return fail(Error(e.what()));
  }
  // The old file stays in place until the new one is complete and flushed: a crash or a
  // failed write never loses the watermark.
  ReplaceStep step{};
  if (auto r = writeAtomicAt(folder->get(), path_, bytes, 0600, &step); !r) {
    return fail(step == ReplaceStep::Rename ? prefixed("save state", r.error()) : r.error());
  }
  return {};
}

}  // namespace vy::core
