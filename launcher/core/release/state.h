// The accepted-sequence watermark: the highest sequence accepted per key, persisted as
// JSON. One lock serialises every read, raise and save, so threads may share one State; a
// file lock beside the state file serialises the saves of launcher processes that share it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {

class State {
 public:
  // root: the game folder that holds path, below which no symbolic link is followed when
  // saving; empty for a path of its own.
  explicit State(std::string path, std::string root = {}) : path_(std::move(path)), root_(std::move(root)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The stored value for key, or 0.
  [[nodiscard]] std::uint64_t HighestAccepted(std::string_view key) const;
  // The highest value over every key that is prefix followed by a text slashEqual to
  // channel, or 0. Channels match in any spelling while each acceptance keeps the
  // document's own text as its key, so the downgrade check must look at all of them.
  [[nodiscard]] std::uint64_t HighestAcceptedFor(std::string_view prefix, std::string_view channel) const;
  // Raises key to sequence and saves when sequence is higher; otherwise does nothing.
  // The raised value stays in memory even when the save fails. Another launcher may have
  // saved since this state was read: the save re-reads the file under the file lock, keeps
  // for every key the higher of the file's value and this state's, and takes the file's
  // higher values over, so HighestAccepted reports them afterwards. Success then means the
  // file holds at least sequence, not that this call wrote it.
  // raisedBy: the id of the key that signed the document (empty: not recorded), kept beside
  // the value so that a later revocation of that key can undo what it raised.
  [[nodiscard]] Status Accept(std::string_view key, std::uint64_t sequence, std::string_view raisedBy = {});
  // The id of the key whose document raised key to its value; empty when not recorded.
  [[nodiscard]] std::string RaisedBy(std::string_view key) const;

  // A watermark that a revoked key raised, returned to the value the realm's key document names.
  struct Recovered {
    std::string key;
    std::uint64_t from = 0, to = 0;
  };
  // Every key whose value was raised by a key in revoked and that recovery names with a
  // lower value drops to that value, its raiser forgotten; saved at once (the one way a value
  // falls). Nothing else changes. Returns what fell; an error when the save failed (the
  // values stay lowered in memory).
  [[nodiscard]] Result<std::vector<Recovered>> Recover(const std::set<std::string>& revoked,
                                                       const std::map<std::string, std::uint64_t>& recovery);
  // Raises every key whose value in the file is now higher than this state's; never lowers
  // one. A missing or damaged file changes nothing. For a launcher that waited for another.
  void Refresh();

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  friend std::unique_ptr<State> OpenState(std::string path, std::string root);
  // adjust, when given, runs after the file's values were taken over and before writing.
  [[nodiscard]] Status saveLocked(const std::function<void()>& adjust = {});

  std::string path_;
  std::string root_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> accepted_;
  std::map<std::string, std::string, std::less<>> raisedBy_;
};

// Never fails: a missing or damaged file starts every watermark at 0. Saves make the folders
// below root (when path lies there) without following a symbolic link among them.
[[nodiscard]] std::unique_ptr<State> OpenState(std::string path, std::string root = {});

}  // namespace vy::core
