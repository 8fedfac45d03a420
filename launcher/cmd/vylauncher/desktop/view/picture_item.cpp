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

// Scaling once per picture or size keeps every repaint a plain copy.
void pictureItem::rescale() {
  scaled_ = image_.isNull() || width() <= 0 || height() <= 0
                ? QImage()
                : image_.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
}

void pictureItem::paintEvent(QPaintEvent*) {
  if (scaled_.isNull()) return;
  QPainter p(this);
  const QPoint offset((scaled_.width() - width()) / 2, (scaled_.height() - height()) / 2);
  p.drawImage(QPoint(0, 0), scaled_, QRect(offset, size()));
}

}  // namespace vy::app
