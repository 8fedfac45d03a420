#include "launcher/cmd/vylauncher/desktop/view/shape_items.h"

#include <QPainter>
#include <QPainterPath>

namespace vy::app {

rectItem::rectItem(rectStyle style, QWidget* parent) : QWidget(parent), style_(style) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void rectItem::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, style_.radius > 0);
  // The stroke sits inside the box, so the box is exactly what is painted.
  const double inset = style_.strokeWidth / 2;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  p.setPen(style_.strokeWidth > 0 ? QPen(style_.stroke, style_.strokeWidth) : QPen(Qt::NoPen));
  p.setBrush(style_.fill);
  const double r = std::min({style_.radius, box.width() / 2, box.height() / 2});
  if (r > 0)
    p.drawRoundedRect(box, r, r);
  else
    p.drawRect(box);
}

circleItem::circleItem(QColor fill, QWidget* parent) : QWidget(parent), fill_(fill) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void circleItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawEllipse(QRectF(rect()));
}

}  // namespace vy::app
