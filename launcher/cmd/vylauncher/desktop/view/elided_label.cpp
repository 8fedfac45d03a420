#include "launcher/cmd/vylauncher/desktop/view/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <utility>

namespace vy::app {

elidedLabel::elidedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  elide();
}

void elidedLabel::setFullText(QString text, QString more) {
  if (text == full_ && more == more_) return;
  full_ = std::move(text);
  more_ = std::move(more);
  elide();
}

void elidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  elide();
}

// A style sheet applied after construction changes the padding and the font: measure again.
void elidedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::StyleChange || e->type() == QEvent::FontChange) elide();
}

void elidedLabel::elide() {
  const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
  if (shown != text()) setText(shown);
  // Nothing is out of reach: what the line cuts, the tooltip shows, and says how to copy it.
  const QString whole = !more_.isEmpty() ? more_ : shown != full_ ? full_ : QString();
  const QString tip = whole.isEmpty() ? whole : whole + QStringLiteral("\n\nCtrl+C copies this text.");
  if (tip != toolTip()) setToolTip(tip);
}

}  // namespace vy::app
