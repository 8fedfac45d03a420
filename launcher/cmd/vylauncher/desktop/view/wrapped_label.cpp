#include "launcher/cmd/vylauncher/desktop/view/wrapped_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStringList>
#include <QStyle>
#include <QStyleOption>
#include <QTextLayout>
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vy::app {
namespace {

// A line as shown: without the spaces or the break it ended on.
QString lineText(const QString& text, const QTextLine& line) {
  QString s = text.mid(line.textStart(), line.textLength());
  while (!s.isEmpty() && (s.back().isSpace() || s.back() == QChar::LineSeparator)) s.chop(1);
  return s;
}

}  // namespace

wrappedLabel::wrappedLabel(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
  setTextFormat(Qt::PlainText);
  // The lines are broken here, so that the label only draws them.
  setWordWrap(false);
  relayout();
}

// Lays out again even for the same text: the inset or the alignment may have changed.
void wrappedLabel::setFullText(QString text) {
  full_ = std::move(text);
  relayout();
}

void wrappedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  relayout();
}

// A style sheet applied after construction changes the padding and the font: lay out again.
void wrappedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::StyleChange || e->type() == QEvent::FontChange) relayout();
}

QRect wrappedLabel::textBox() const { return contentsRect().adjusted(0, 0, -std::max(0, rightInset_), 0); }

// As QLabel draws plain text, in the text's own direction, but inside textBox().
void wrappedLabel::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  QPainter p(this);
  QStyleOption opt;
  opt.initFrom(this);
  const int direction = text().isRightToLeft() ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight;
  style()->drawItemText(&p, textBox(),
                        static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())) | direction,
                        opt.palette, isEnabled(), text(), foregroundRole());
}

void wrappedLabel::relayout() {
  const QRect box = textBox();
  const QFontMetrics fm(font());
  QString text = full_;
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);

  // Every line of the whole text at this width: where it starts, and what it shows.
  std::vector<std::pair<int, QString>> all;
  QTextLayout layout(text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(box.width());
    all.emplace_back(line.textStart(), lineText(text, line));
  }
  layout.endLayout();

  // The first n lines, the last of them taking the rest of the text, cut to its width with "…".
  const auto firstLines = [&](std::size_t n) {
    QStringList lines;
    for (std::size_t i = 0; i + 1 < n; ++i) lines << all[i].second;
    if (n == all.size()) {
      lines << all[n - 1].second;
    } else {
      QString rest = text.mid(all[n - 1].first);
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      lines << fm.elidedText(rest.trimmed(), Qt::ElideRight, box.width());
    }
    return lines.join(QLatin1Char('\n'));
  };
  // As many lines as the font's line spacing allows, then fewer while the lines as drawn are
  // taller than the box: another script's font (Arabic's, often) has taller lines than this one.
  std::size_t n =
      std::min(all.size(), static_cast<std::size_t>(std::max(1, box.height() / std::max(1, fm.lineSpacing()))));
  QString shown = n == 0 ? QString() : firstLines(n);
  const auto height = [&](const QString& s) {
    return fm.boundingRect(QRect(0, 0, box.width(), 1 << 20), Qt::AlignLeft | Qt::AlignTop, s).height();
  };
  while (n > 1 && height(shown) > box.height()) shown = firstLines(--n);
  if (shown != this->text()) setText(shown);
}

}  // namespace vy::app
