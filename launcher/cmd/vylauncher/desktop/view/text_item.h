// A one-line text drawn centred vertically in its box (left-aligned unless told otherwise), in its
// own colour, size (pixels) and weight, cut with "…" where it is wider than the box; it takes no
// input. GUI thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace vy::app {

class textItem final : public QWidget {
 public:
  textItem(QString text, QColor colour, int pixelSize, bool bold, QWidget* parent = nullptr);
  // The whole text; shownText() is what fits the box.
  const QString& text() const { return text_; }
  QString shownText() const;
  QColor colour() const { return colour_; }
  Qt::Alignment alignment() const { return alignment_; }
  // None of these repaints: the caller refreshes once after setting them.
  void setText(QString text);
  void setColour(QColor colour);
  // Qt::AlignLeft, Qt::AlignRight or Qt::AlignHCenter, whatever the text's own direction.
  void setAlignment(Qt::Alignment horizontal);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor colour_;
  Qt::Alignment alignment_ = Qt::AlignLeft;
};

}  // namespace vy::app
