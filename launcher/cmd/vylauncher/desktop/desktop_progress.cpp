#include "launcher/cmd/vylauncher/desktop/desktop_progress.h"

#include <algorithm>
#include <limits>

#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"
#include "launcher/cmd/vylauncher/desktop/download_detail.h"

namespace vy::app {

std::string desktopStageLabel(core::Stage stage) {
  switch (stage) {
    case core::Stage::Checking:
      return "Checking the realm files";
    case core::Stage::Downloading:
      return "Forging your update";
    case core::Stage::Verifying:
      return "Preparing the final files";
    case core::Stage::Ready:
      return "The realm is ready";
  }
  // A stage without a label of its own is shown by its name.
  return std::string(core::stageName(stage));
}

std::string desktopRepairStageLabel(core::Stage stage) {
  switch (stage) {
    case core::Stage::Checking:
      return "Repairing: measuring every file";
    case core::Stage::Downloading:
      return "Repairing: replacing damaged files";
    default:
      return desktopStageLabel(stage);
  }
}

namespace {

// done * 100 / total (integer division), split so that nothing overflows when multiplied.
int percentOf(std::int64_t done, std::int64_t total) {
  // Up to this total the remainder, being smaller than total, can be multiplied by 100 within 64
  // bits.
  constexpr std::int64_t kExact = std::numeric_limits<std::int64_t>::max() / 100;
  // For 150 of 400 this is 0 * 100 + 15000 / 400 = 37. Larger totals are divided by 100 first, at
  // a tiny loss of precision.
  std::int64_t percent = total > kExact ? done / (total / 100) : done / total * 100 + done % total * 100 / total;
  // done may exceed total, so the quotient is brought into int range before the narrowing cast.
  percent = std::clamp<std::int64_t>(percent, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  return static_cast<int>(percent);
}

}  // namespace

void desktopProgress::Bytes(std::int64_t done, std::int64_t total) {
  // A total of 0 says nothing about the share done, so the bar stays where it was.
  const int percent = total > 0 ? percentOf(done, total) : 0;
  launcher_.change([&](desktopState& s) {
    s.marquee = false;
    if (total <= 0) return;
    // A file counted as on this computer that came whole after all adds to what is fetched.
    if (s.saving.saves() && total > s.saving.toFetch) s.saving.toFetch = std::min(total, s.saving.total);
    // Files downloaded ahead were already shown as received; the installed sum lags behind.
    s.percent = s.received ? std::max(s.percent, percent) : percent;
  });
}

void desktopProgress::Received(std::int64_t done, std::int64_t total) {
  if (total <= 0) return;
  // Clamped before it is stored: the bar only rises here, so a share above 100 would stick.
  const int percent = std::clamp(percentOf(done, total), 0, 100);
  launcher_.change([&](desktopState& s) {
    s.marquee = false;
    // From now on Bytes cannot lower the bar either: with 60 shown, an installed share of 40
    // leaves 60.
    s.received = true;
    s.percent = std::max(s.percent, percent);
  });
}

void desktopProgress::File(int index, int total, const core::File& file) {
  launcher_.change([&](desktopState& s) {
    setDetail(s, fileDetail(index, total, file.Path, s.saving, s.repairing ? updateKind::Repair : updateKind::Update));
  });
}

void desktopProgress::Message(std::string_view text) {
  std::string detail(text);
  launcher_.change([&](desktopState& s) { setDetail(s, std::move(detail)); });
}

void desktopProgress::Plan(const core::Plan& plan) {
  std::string detail = planDetail(plan);
  const fetchSaving saving = savingOf(plan);
  launcher_.change([&](desktopState& s) {
    setDetail(s, std::move(detail));
    s.saving = saving;
  });
}

void desktopProgress::Stage(core::Stage stage) {
  const bool marquee = stage == core::Stage::Checking || stage == core::Stage::Verifying;
  const bool downloading = stage == core::Stage::Downloading;
  launcher_.change([&](desktopState& s) {
    s.status = s.repairing ? desktopRepairStageLabel(stage) : desktopStageLabel(stage);
    // A new check has a plan of its own to come (a self-update downloads without one).
    if (stage == core::Stage::Checking) s.saving = {};
    s.received = false;
    s.marquee = marquee;
    if (downloading) s.percent = 0;
  });
}

}  // namespace vy::app
