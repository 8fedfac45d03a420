// The sink through which planning and the engine report to a front end. Every
// implementation must accept calls from several threads at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "launcher/core/release/release.h"
#include "launcher/core/store/plan.h"

namespace vy::core {

// The phases of a check or an update, in the order an update reaches them.
enum class Stage {
  Checking,     // fetch and plan
  Downloading,  // installing files, the launcher's own executable included
  Verifying,    // the checks after installing
  Ready,        // an update finished
};

// The stage's name as the console prints it: "checking", "downloading", "verifying", "ready".
[[nodiscard]] std::string_view stageName(Stage stage);

class Progress {
 public:
  virtual ~Progress() = default;
  // Bytes installed so far out of the plan's total; called after each installed file.
  virtual void Bytes(std::int64_t done, std::int64_t total) = 0;
  // A file is about to be installed; index counts from 1 up to total.
  virtual void File(int index, int total, const ::vy::core::File& file) = 0;
  // One line of information; warnings begin with "warning: ".
  virtual void Message(std::string_view text) = 0;
  // The plan of the fetched release, once per check or update.
  virtual void Plan(const ::vy::core::Plan& plan) = 0;
  // A new phase begins.
  virtual void Stage(::vy::core::Stage stage) = 0;
  // Bytes received so far out of the plan's total, files still downloading included, so that
  // a bar can move during a long file (receivedMeter makes these calls). Between the Bytes
  // calls; never lower than an earlier call, never past total, about ten a second at most.
  // A sink that does not override it ignores it.
  virtual void Received(std::int64_t done, std::int64_t total) {
    (void)done;
    (void)total;
  }
  // Made beside each Received call while a file's turn has come: the bytes of that file's
  // latest attempt so far (files downloading ahead not included) and the plan's total, so
  // that a bar can show the installed sum plus this file alone. Pieces of a delta update
  // belong to no file and count nowhere here.
  virtual void TurnReceived(std::int64_t fileDone, std::int64_t total) {
    (void)fileDone;
    (void)total;
  }
};

// Ignores every call; stands in wherever a caller passes no sink.
class NopProgress final : public Progress {
 public:
  void Bytes(std::int64_t, std::int64_t) override {}
  void File(int, int, const ::vy::core::File&) override {}
  void Message(std::string_view) override {}
  void Plan(const ::vy::core::Plan&) override {}
  void Stage(::vy::core::Stage) override {}
};

// The shared do-nothing sink (stateless, so one instance serves every thread).
[[nodiscard]] Progress& nopProgress();

}  // namespace vy::core
