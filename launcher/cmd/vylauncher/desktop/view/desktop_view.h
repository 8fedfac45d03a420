// The window's content: every element at its fixed place, in painting order (first is
// bottom-most), and the handles of the ones a render changes. GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

#include "launcher/cmd/vylauncher/desktop/view/elided_label.h"
#include "launcher/cmd/vylauncher/desktop/view/picture_item.h"
#include "launcher/cmd/vylauncher/desktop/view/shape_items.h"
#include "launcher/cmd/vylauncher/desktop/view/text_item.h"
#include "launcher/cmd/vylauncher/desktop/view/wrapped_label.h"

namespace vy::app {

// What the buttons and the window's close call; each runs on the GUI thread.
struct desktopCallbacks {
  std::function<void()> onPrimary;
  // With "Website", "Community" or "Rankings".
  std::function<void(const std::string& name)> openLink;
  std::function<void()> onClose;
};

struct desktopView {
  pictureItem* hero = nullptr;
  circleItem* realmDot = nullptr;
  textItem* realm = nullptr;
  textItem* status = nullptr;
  elidedLabel* detail = nullptr;
  rectItem* progress = nullptr;
  textItem* newsLabel = nullptr;
  textItem* newsTitle = nullptr;
  wrappedLabel* newsBody = nullptr;
  textItem* newsFooter = nullptr;
  QPushButton* primary = nullptr;
};

inline constexpr int kViewWidth = 1040;
inline constexpr int kViewHeight = 640;

// The news card's footer before any news: the channel in capitals and " CLIENT".
QString channelFooter(const std::string& channel);

// The line under the primary button that names the repair's key.
inline constexpr const char* kRepairKeyHint = "SHIFT+F5 REPAIRS THE GAME FILES";

// Creates the 24 elements as children of root (which gets the view's size), fills view with the
// changeable ones and connects the buttons to callbacks.
void buildView(QWidget& root, desktopView& view, const std::string& channel, const desktopCallbacks& callbacks);

}  // namespace vy::app
