#include "launcher/cmd/vylauncher/desktop/view/wrapped_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>
#include <algorithm>
#include <utility>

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

// Lays out again even for the same text: the indent or the alignment may have changed.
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

void wrappedLabel::relayout() {
  // The label draws inside its contents less the indent on the side it is aligned to.
  QRect box = contentsRect();
  box.setWidth(box.width() - std::max(0, indent()));
  const QFontMetrics fm(font());
  // The label draws each line one line spacing below the one before.
  const int fit = std::max(1, box.height() / std::max(1, fm.lineSpacing()));
  QString text = full_;
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);

  QTextLayout layout(text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(box.width());
    if (lines.size() + 1 == fit && line.textStart() + line.textLength() < text.size()) {
      // The last line that fits takes the rest of the text, cut to its width with "…".
      QString rest = text.mid(line.textStart());
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      lines << fm.elidedText(rest.trimmed(), Qt::ElideRight, box.width());
      break;
    }
    lines << lineText(text, line);
  }
  layout.endLayout();
  const QString shown = lines.join(QLatin1Char('\n'));
  if (shown != this->text()) setText(shown);
}

}  // namespace vy::app
