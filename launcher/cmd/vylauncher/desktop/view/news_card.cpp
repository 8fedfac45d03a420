#include "launcher/cmd/vylauncher/desktop/view/news_card.h"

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
  view.newsBody->setAlignment(side | Qt::AlignAbsolute | Qt::AlignTop);
  view.newsBody->setFullText(body);
}

}  // namespace vy::app
