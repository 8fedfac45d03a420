// What the window shows, shared by the GUI thread, the render loop and the background tasks.
// desktopState is guarded by its own mutex (callers lock it, through desktopLauncher::change);
// desktopSnapshot is a plain copy for the render side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/core/release/release.h"

namespace vy::app {

// How an update runs: as the update, or as the repair that measures every file from disk.
enum class updateKind { Update, Repair };

// During a download that the folder already holds part of: what must still come over the
// network out of the bytes to install. Both zero when nothing is saved.
struct fetchSaving {
  std::int64_t toFetch = 0;
  std::int64_t total = 0;
  [[nodiscard]] bool saves() const { return total > 0 && toFetch < total; }
};

// A link button's message over the detail line, and what it covers until it goes.
struct linkNote {
  std::string text;
  std::string covered, coveredMore;
  std::chrono::steady_clock::time_point until;
};

struct desktopState {
  std::mutex mu;  // guards every field below
  std::string status;
  std::string detail;
  // The whole text behind the detail line (a failure's technical text), for the tooltip and
  // the clipboard; empty when the line says it all.
  std::string detailMore;
  int percent = 0;  // shown clamped to 0..100
  // The bar shows bytes received ahead of those installed: until the next stage nothing moves
  // it back.
  bool received = false;
  bool marquee = false;
  bool ready = false;
  bool failed = false;
  bool busy = false;
  // A launch runs on the worker (it may wait for another launcher to release the folder).
  bool launching = false;
  std::shared_ptr<const core::Release> release;  // what a launch starts; set by a successful update
  // With ready: the update could not reach the realm, and release is the installed one, which
  // plays offline.
  bool offline = false;
  // The last update found no server of the realm: the realm line says so.
  bool unreachable = false;
  // The running (or last) update is the repair, which measures every file from disk.
  bool repairing = false;
  fetchSaving saving;
  std::optional<linkNote> note;
  std::string websiteURL, community, rankings;
  std::string newsLabel, newsTitle, newsBody, newsFooter;
};

// Replaces the detail line and what stands behind it.
inline void setDetail(desktopState& s, std::string line, std::string more = {}) {
  s.detail = std::move(line);
  s.detailMore = std::move(more);
}

struct desktopSnapshot {
  std::string status;
  std::string detail;
  int percent = 0;
  bool marquee = false;
  bool ready = false;
  bool failed = false;
  bool busy = false;
  std::string newsLabel, newsTitle, newsBody, newsFooter;
  bool launching = false;
  bool offline = false;
  std::string detailMore;
  bool unreachable = false;
  friend bool operator==(const desktopSnapshot&, const desktopSnapshot&) = default;
};

}  // namespace vy::app
