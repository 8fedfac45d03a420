#include "launcher/cmd/vylauncher/desktop/download_detail.h"

#include <fmt/format.h>

#include "launcher/core/engine/human_bytes.h"

namespace vy::app {

fetchSaving savingOf(const core::Plan& plan) {
  if (plan.Reused <= 0) return {};
  return {plan.ToFetch(), plan.Bytes};
}

std::string savingText(const fetchSaving& saving) {
  if (!saving.saves()) return {};
  return fmt::format("{} of {} to fetch", core::humanBytes(saving.toFetch), core::humanBytes(saving.total));
}

std::string planDetail(const core::Plan& plan) {
  if (plan.Download.empty()) return "Your realm client is already up to date.";
  const std::string bytes =
      plan.Reused > 0 ? core::fetchText(plan.ToFetch(), plan.Bytes) : core::humanBytes(plan.Bytes);
  return fmt::format("{} file(s) queued  \u2022  {}", plan.Download.size(), bytes);
}

std::string fileDetail(int index, int count, std::string_view path, const fetchSaving& saving, updateKind kind) {
  std::string line =
      fmt::format("{} {} of {}  \u2022  {}", kind == updateKind::Repair ? "Repairing" : "Updating", index, count, path);
  // The plan's line that told the saving is replaced at once: the saving stays in view here.
  if (saving.saves()) line += "  \u2022  " + savingText(saving);
  return line;
}

}  // namespace vy::app
