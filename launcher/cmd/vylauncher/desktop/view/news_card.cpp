#include "launcher/cmd/vylauncher/desktop/view/news_card.h"

#include <algorithm>

namespace vy::app {

Qt::Alignment newsCardAlignment(const QString& title, const QString& body) {
  // Only the news decides: the label and the footer may be the launcher's own words.
  return title.isRightToLeft() && body.isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft;
}

void applyNewsCard(const desktopView& view, const desktopFrame& frame) {
  const QString title = QString::fromStdString(frame.NewsTitle), body = QString::fromStdString(frame.NewsBody);
  const Qt::Alignment side = newsCardAlignment(title, body);
  const auto text = [&](textItem* t, QString s) {
    t->setText(std::move(s));
    t->setAlignment(side);
    t->update();
  };
  text(view.newsLabel, QString::fromStdString(frame.NewsLabel));
  text(view.newsTitle, title);
  text(view.newsFooter, QString::fromStdString(frame.NewsFooter));
  // Absolute: the label would otherwise mirror a left alignment for a right-to-left text.
  wrappedLabel* b = view.newsBody;
  b->setAlignment(side | Qt::AlignAbsolute | Qt::AlignTop);
  // The body's box reaches further right than the texts' boxes: indented there, it ends where
  // they end, as on the left it starts where they start.
  const int overhang = b->x() + b->contentsRect().right() - view.newsTitle->geometry().right();
  b->setIndent(side == Qt::AlignRight ? std::max(0, overhang) : 0);
  b->setFullText(body);
}

}  // namespace vy::app
