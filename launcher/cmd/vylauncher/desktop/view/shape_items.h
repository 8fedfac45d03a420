// The view's drawn shapes: a rectangle (fill, optional stroke and corner radius) and a circle.
// They take no input. GUI thread only.
#pragma once

#include <QColor>
#include <QWidget>

namespace vy::app {

struct rectStyle {
  QColor fill;
  QColor stroke = Qt::transparent;
  double strokeWidth = 0;
  double radius = 0;
};

class rectItem final : public QWidget {
 public:
  explicit rectItem(rectStyle style, QWidget* parent = nullptr);
  const rectStyle& style() const { return style_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  rectStyle style_;
};

class circleItem final : public QWidget {
 public:
  explicit circleItem(QColor fill, QWidget* parent = nullptr);
  QColor fill() const { return fill_; }
  // Does not repaint: the caller refreshes.
  void setFill(QColor fill) { fill_ = fill; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
};

}  // namespace vy::app
