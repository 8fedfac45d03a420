#include "launcher/cmd/vylauncher/desktop/view/text_item.h"

#include <QPainter>
#include <utility>

namespace vy::app {

textItem::textItem(QString text, QColor colour, int pixelSize, bool bold, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), colour_(colour) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont f = font();
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  setFont(f);
}

void textItem::setText(QString text) { text_ = std::move(text); }
void textItem::setColour(QColor colour) { colour_ = colour; }

void textItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(colour_);
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

}  // namespace vy::app
