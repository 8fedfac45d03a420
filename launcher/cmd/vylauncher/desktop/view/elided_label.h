// A one-line label that shows as much of its text as fits and ends a cut text with "…"; its
// tooltip holds the text behind it (or the whole text, when the line is cut). Its colour and
// padding come from the style sheet. GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace vy::app {

class elidedLabel final : public QLabel {
 public:
  explicit elidedLabel(QString text, QWidget* parent = nullptr);
  // The whole text; text() is what is shown.
  const QString& fullText() const { return full_; }
  // more: the whole text behind the line (empty: the line is the whole text).
  void setFullText(QString text, QString more = {});
  // What a copy takes: the text behind the line, or the line's whole text.
  QString copyText() const { return more_.isEmpty() ? full_ : more_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void elide();
  QString full_;
  QString more_;
};

}  // namespace vy::app
