// A one-line text drawn left-aligned and centred vertically in its box, in its own colour, size
// (pixels) and weight; it takes no input. GUI thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace vy::app {

class textItem final : public QWidget {
 public:
  textItem(QString text, QColor colour, int pixelSize, bool bold, QWidget* parent = nullptr);
  const QString& text() const { return text_; }
  QColor colour() const { return colour_; }
  // Neither repaints: the caller refreshes once after setting both.
  void setText(QString text);
  void setColour(QColor colour);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor colour_;
};

}  // namespace vy::app
