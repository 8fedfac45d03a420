#include "launcher/core/release/state.h"

#include <algorithm>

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

using AcceptedMap = std::map<std::string, std::uint64_t, std::less<>>;
using RaisedByMap = std::map<std::string, std::string, std::less<>>;

struct stateData {
  AcceptedMap accepted;
  RaisedByMap raisedBy;
  bool operator==(const stateData&) const = default;
};

// The accepted map of a state file, or nothing when the file is damaged in any way: a
// value that is neither null nor an unsigned 64-bit integer spoils the whole document.
// raised_by, which only launchers with a key document write, is taken when it is an object
// of texts and ignored otherwise: it never costs the watermark itself.
std::optional<stateData> decodeState(const std::string& bytes) {
  const auto parsed = jsonf::parseBounded(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  stateData out;
  const auto it = doc.find("accepted");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {  // a null member is the zero value, like an absent key
        out.accepted[key] = 0;
        continue;
      }
      if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        return std::nullopt;
      }
      out.accepted[key] = value.get<std::uint64_t>();
    }
  }
  const auto by = doc.find("raised_by");
  if (by != doc.end() && by->is_object()) {
    for (const auto& [key, value] : by->items()) {
      if (value.is_string()) out.raisedBy[key] = value.get<std::string>();
    }
  }
  return out;
}

// The state of the file at path, or nothing when it is missing, unreadable or damaged.
std::optional<stateData> readState(const std::string& path) {
  auto bytes = readSmallFile(path, kStateFileLimit);
  if (!bytes) return std::nullopt;
  return decodeState(*bytes);
}

// Raises into every key of from that holds a higher value there, with the key that raised it.
void raiseFrom(AcceptedMap& into, RaisedByMap& intoBy, const stateData& from) {
  for (const auto& [key, value] : from.accepted) {
    auto [it, added] = into.try_emplace(key, value);
    if (!added && it->second >= value) continue;
    it->second = value;
    if (const auto by = from.raisedBy.find(key); by != from.raisedBy.end()) {
      intoBy.insert_or_assign(key, by->second);
    } else if (const auto mine = intoBy.find(key); mine != intoBy.end()) {
      intoBy.erase(mine);
    }
  }
}

}  // namespace

std::unique_ptr<State> OpenState(std::string path, std::string root) {
  auto state = std::make_unique<State>(std::move(path), std::move(root));
  if (auto data = readState(state->path_)) {
    state->accepted_ = std::move(data->accepted);
    state->raisedBy_ = std::move(data->raisedBy);
  }
  return state;
}

void State::Refresh() {
  const std::optional<stateData> onDisk = readState(path_);
  if (!onDisk) return;
  std::lock_guard lock(mu_);
  raiseFrom(accepted_, raisedBy_, *onDisk);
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

std::string State::RaisedBy(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = raisedBy_.find(key);
  return it == raisedBy_.end() ? std::string() : it->second;
}

Status State::Accept(std::string_view key, std::uint64_t sequence, std::string_view raisedBy) {
  std::lock_guard lock(mu_);
  auto it = accepted_.find(key);
  // An absent key counts as 0, so accepting 0 for it changes nothing.
  if ((it == accepted_.end() ? 0 : it->second) >= sequence) return {};
  if (it == accepted_.end()) {
    accepted_.emplace(std::string(key), sequence);
  } else {
    it->second = sequence;
  }
  if (raisedBy.empty()) {
    if (auto by = raisedBy_.find(key); by != raisedBy_.end()) raisedBy_.erase(by);
  } else {
    raisedBy_.insert_or_assign(std::string(key), std::string(raisedBy));
  }
  return saveLocked();
}

Result<std::vector<State::Recovered>> State::Recover(const std::set<std::string>& revoked,
                                                     const std::map<std::string, std::uint64_t>& recovery) {
  std::lock_guard lock(mu_);
  std::vector<Recovered> fell;
  // Judged again after the file's values are taken over: another launcher may have raised a
  // key since, with a key that is no longer revoked.
  // A document is accepted under whatever spelling of its channel it writes, and the
  // downgrade check looks at every spelling: so must the recovery, or a leaked key would
  // escape it by writing the channel in capitals.
  const auto lower = [&] {
    fell.clear();
    for (auto by = raisedBy_.begin(); by != raisedBy_.end();) {
      const auto value = accepted_.find(by->first);
      const auto to =
          std::find_if(recovery.begin(), recovery.end(), [&](const auto& r) { return slashEqual(r.first, by->first); });
      if (value == accepted_.end() || to == recovery.end() || !revoked.contains(by->second) ||
          value->second <= to->second) {
        ++by;
        continue;
      }
      fell.push_back({by->first, value->second, to->second});
      value->second = to->second;
      by = raisedBy_.erase(by);
    }
  };
  if (const std::optional<stateData> onDisk = readState(path_)) raiseFrom(accepted_, raisedBy_, *onDisk);
  lower();
  if (fell.empty()) return fell;
  if (Status s = saveLocked(lower); !s) return fail(s.error());
  return fell;
}

Status State::saveLocked(const std::function<void()>& adjust) {
  // Every save of every launcher takes this lock, so what is read here stays the file's
  // content until this save has replaced it. It is a file of its own: the state file is
  // replaced by a rename, and a lock on the replaced file would exclude nobody.
  // The lock and the file are both reached through this one folder: inside a game folder, a
  // symbolic link in the way is refused, not written through.
  const Result<FolderFd> folder = makeParentWithin(root_, path_, 0755);
  if (!folder) return fail(folder.error());
  Result<heldLock> fileLock = lockFileAt(folder->get(), path_ + ".lock");
  if (!fileLock) return fail(prefixed("save state", fileLock.error()));
  const std::optional<stateData> onDisk = readState(path_);
  if (onDisk) raiseFrom(accepted_, raisedBy_, *onDisk);
  if (adjust) adjust();
  // Another launcher saved everything this one knows, or more: writing would change nothing.
  if (onDisk && onDisk->accepted == accepted_ && onDisk->raisedBy == raisedBy_) return {};
  nlohmann::json doc;
  doc["accepted"] = nlohmann::json::object();
  for (const auto& [key, value] : accepted_) doc["accepted"][key] = value;
  // Only launchers with a key document record who raised a value; the others write the file
  // exactly as before.
  if (!raisedBy_.empty()) {
    doc["raised_by"] = nlohmann::json::object();
    for (const auto& [key, id] : raisedBy_) doc["raised_by"][key] = id;
  }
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
