// A picture that covers its whole box: scaled smoothly to the screen's device pixels with its
// aspect ratio kept, the overflow cropped evenly on both sides. GUI thread only.
#pragma once

#include <QImage>
#include <QWidget>

namespace vy::app {

class pictureItem final : public QWidget {
 public:
  explicit pictureItem(QImage image, QWidget* parent = nullptr);
  // Replaces the picture (dropping the old one) and repaints; place and size stay.
  void setImage(QImage image);
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void rescale();
  QImage image_;
  QImage scaled_;  // image_ scaled to cover the current size in device pixels
};

}  // namespace vy::app
