#include "launcher/cmd/vylauncher/desktop/view/qt_desktop_ui.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>
#include <utility>

#include "launcher/cmd/vylauncher/desktop/view/news_card.h"
#include "launcher/cmd/vylauncher/desktop/view/picture_decode.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_colour.h"

namespace vy::app {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

void qtDesktopUi::runOnUiThread(std::function<void()> fn) {
  QMetaObject::invokeMethod(&context_, std::move(fn), Qt::QueuedConnection);
}

void qtDesktopUi::applyFrame(const desktopFrame& frame) {
  view_.status->setText(qs(frame.Status));
  view_.status->setColour(qtColour(frame.StatusColour));
  view_.status->update();
  view_.detail->setFullText(qs(frame.Detail), qs(frame.DetailMore));
  view_.realm->setText(qs(frame.RealmText));
  view_.realm->update();
  if (const QColor dot = qtColour(frame.RealmDot); view_.realmDot->fill() != dot) {
    view_.realmDot->setFill(dot);
    view_.realmDot->update();
  }

  // Only real geometry changes cost a move or a resize; the repaint happens every time.
  QWidget* fill = view_.progress;
  const QPoint pos(frame.FillX, frame.FillY);
  const QSize size(frame.FillWidth, frame.FillHeight);
  if (fill->pos() != pos) fill->move(pos);
  if (fill->size() != size) fill->resize(size);
  fill->update();

  QPushButton* primary = view_.primary;
  const QString text = qs(frame.PrimaryText);
  if (primary->text() != text) {
    primary->setText(text);
    primary->update();
  }
  if (primary->isEnabled() != frame.PrimaryEnabled) primary->setEnabled(frame.PrimaryEnabled);

  applyNewsCard(view_, frame);
}

bool qtDesktopUi::showHero(const std::vector<std::uint8_t>& bytes) {
  std::optional<QImage> image = decodePicture(bytes);
  if (!image) return false;
  runOnUiThread([hero = view_.hero, picture = std::move(*image)]() mutable { hero->setImage(std::move(picture)); });
  return true;
}

bool qtDesktopUi::openUrl(const std::string& url) { return QDesktopServices::openUrl(QUrl(qs(url), QUrl::StrictMode)); }

void qtDesktopUi::quit() { QCoreApplication::quit(); }

}  // namespace vy::app
