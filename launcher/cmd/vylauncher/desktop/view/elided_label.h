// A one-line label that shows as much of its text as fits and ends a cut text with "…".
// Its colour and padding come from the style sheet. GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace vy::app {

class elidedLabel final : public QLabel {
 public:
  explicit elidedLabel(QString text, QWidget* parent = nullptr);
  // The whole text; text() is what is shown.
  const QString& fullText() const { return full_; }
  void setFullText(QString text);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void elide();
  QString full_;
};

}  // namespace vy::app
