#include "launcher/cmd/vylauncher/desktop/view/news_card.h"

#include <algorithm>

namespace vy::app {

namespace {

// Whether the first character with a strong direction reads left to right.
bool startsLeftToRight(const QString& text) {
  for (const char32_t c : text.toUcs4()) {
    switch (QChar::direction(c)) {
      case QChar::DirL:
        return true;
      case QChar::DirR:
      case QChar::DirAL:
        return false;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Qt::Alignment newsCardAlignment(const QString& title, const QString& body) {
  // Only the news decides: the label and the footer may be the launcher's own words.
  return title.isRightToLeft() && body.isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft;
}

Qt::Alignment newsTextAlignment(Qt::Alignment card, const QString& text) {
  return startsLeftToRight(text) ? Qt::AlignLeft : card;
}

void applyNewsCard(const desktopView& view, const desktopFrame& frame) {
  const QString title = QString::fromStdString(frame.NewsTitle), body = QString::fromStdString(frame.NewsBody);
  const Qt::Alignment side = newsCardAlignment(title, body);
  const auto text = [&](textItem* t, QString s, Qt::Alignment at) {
    t->setText(std::move(s));
    t->setAlignment(at);
    t->update();
  };
  const QString label = QString::fromStdString(frame.NewsLabel), footer = QString::fromStdString(frame.NewsFooter);
  text(view.newsLabel, label, newsTextAlignment(side, label));
  text(view.newsTitle, title, side);
  text(view.newsFooter, footer, newsTextAlignment(side, footer));
  // Absolute: the label would otherwise mirror a left alignment for a right-to-left text.
  wrappedLabel* b = view.newsBody;
  b->setAlignment(side | Qt::AlignAbsolute | Qt::AlignTop);
  // The body's box reaches further right than the texts' boxes: kept off that stretch, it ends
  // where they end, as on the left it starts where they start.
  const int overhang = b->x() + b->contentsRect().right() - view.newsTitle->geometry().right();
  b->setRightInset(side == Qt::AlignRight ? std::max(0, overhang) : 0);
  b->setFullText(body);
}

}  // namespace vy::app
