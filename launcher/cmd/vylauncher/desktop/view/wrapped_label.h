// A label of whole lines: its plain text wrapped at word boundaries (inside a word only when the
// word alone is wider than a line), as many lines as fit its height whole, and the last of them
// ending in "…" when text is left over. Colour and padding come from the style sheet. GUI thread
// only.
#pragma once

#include <QLabel>
#include <QString>

namespace vy::app {

class wrappedLabel final : public QLabel {
 public:
  explicit wrappedLabel(QString text, QWidget* parent = nullptr);
  // The whole text; text() is what is shown, its lines separated by "\n".
  const QString& fullText() const { return full_; }
  // Also lays the text out again for a changed indent or alignment.
  void setFullText(QString text);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void relayout();
  QString full_;
};

}  // namespace vy::app
