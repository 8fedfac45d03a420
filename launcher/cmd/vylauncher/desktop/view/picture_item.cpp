#include "launcher/cmd/vylauncher/desktop/view/picture_item.h"

#include <QPainter>
#include <utility>

namespace vy::app {

pictureItem::pictureItem(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void pictureItem::setImage(QImage image) {
  image_ = std::move(image);
  rescale();
  update();
}

void pictureItem::resizeEvent(QResizeEvent*) { rescale(); }

// Scaling once per picture, size or screen keeps every repaint a plain copy. The scale is to
// device pixels: a screen of two pixels a unit shows the picture's own detail, not doubled pixels.
void pictureItem::rescale() {
  const qreal ratio = devicePixelRatioF();
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  scaled_ = image_.isNull() || pixels.isEmpty()
                ? QImage()
                : image_.scaled(pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  scaled_.setDevicePixelRatio(ratio);
}

void pictureItem::paintEvent(QPaintEvent*) {
  // The window may have moved to a screen of another pixel density since the last scale.
  if (scaled_.devicePixelRatio() != devicePixelRatioF()) rescale();
  if (scaled_.isNull()) return;
  QPainter p(this);
  const qreal ratio = scaled_.devicePixelRatio();
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  const QRect source(QPoint((scaled_.width() - pixels.width()) / 2, (scaled_.height() - pixels.height()) / 2), pixels);
  p.drawImage(QRectF(rect()), scaled_, QRectF(source));
}

}  // namespace vy::app
