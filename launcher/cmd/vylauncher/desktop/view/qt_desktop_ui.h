// What the window's behaviour asks of the toolkit, done with Qt on a built view. runOnUiThread
// and showHero may be called from any thread; the others on the GUI thread only.
#pragma once

#include <QObject>

#include "launcher/cmd/vylauncher/desktop/desktop_ui.h"
#include "launcher/cmd/vylauncher/desktop/view/desktop_view.h"

namespace vy::app {

class qtDesktopUi final : public desktopUi {
 public:
  // Queued work runs in context's thread and is dropped if context is gone by then; view's
  // widgets must live as long as context.
  qtDesktopUi(QObject& context, const desktopView& view) : context_(context), view_(view) {}

  void runOnUiThread(std::function<void()> fn) override;
  void applyFrame(const desktopFrame& frame) override;
  bool showHero(const std::vector<std::uint8_t>& bytes) override;
  bool openUrl(const std::string& url) override;
  void quit() override;

 private:
  QObject& context_;
  const desktopView& view_;
};

}  // namespace vy::app
