// What the window shows, shared by the GUI thread, the render loop and the background tasks.
// desktopState is guarded by its own mutex (callers lock it, through desktopLauncher::change);
// desktopSnapshot is a plain copy for the render side.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "launcher/core/engine/transfer_rate.h"
#include "launcher/core/release/release.h"

namespace vy::app {

struct desktopState {
  std::mutex mu;  // guards every field below
  std::string status;
  std::string detail;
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
  std::string websiteURL, community, rankings;
  std::string newsLabel, newsTitle, newsBody, newsFooter;
  // While files download: the figures after the detail (bytes done of total, speed, time
  // left), the bytes they count, and the meter of the speed. paused: the player paused them.
  bool downloading = false;
  bool paused = false;
  std::string figures;
  std::int64_t doneBytes = 0, totalBytes = 0;
  core::transferRate rate;
  std::string limitText;  // the limit button's text
};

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
  bool downloading = false;
  bool paused = false;
  std::string figures;
  std::string limitText;
  friend bool operator==(const desktopSnapshot&, const desktopSnapshot&) = default;
};

}  // namespace vy::app
