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
void textItem::setAlignment(Qt::Alignment horizontal) { alignment_ = horizontal & Qt::AlignHorizontal_Mask; }

QString textItem::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }

void textItem::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(colour_);
  // In the text's own reading direction: a cut right-to-left text ends in "…" at its left,
  // where it ends. The alignment stays the one set, whatever the direction.
  p.setLayoutDirection(text_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
  // A text cut at the box's edge would end in half a glyph: it ends in "…" instead.
  p.drawText(rect(), alignment_ | Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

}  // namespace vy::app
