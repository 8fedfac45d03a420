// A label of whole lines: its plain text wrapped at word boundaries (inside a word only when the
// word alone is wider than a line), as many lines as fit its height whole, and the last of them
// ending in "…" when text is left over. Lines are counted by their height as drawn, which other
// scripts' fonts can make taller than this font's. Colour and padding come from the style sheet.
// GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

namespace vy::app {

class wrappedLabel final : public QLabel {
 public:
  explicit wrappedLabel(QString text, QWidget* parent = nullptr);
  // The whole text; text() is what is shown, its lines separated by "\n".
  const QString& fullText() const { return full_; }
  // Also lays the text out again for a changed alignment or inset.
  void setFullText(QString text);
  // Keeps the right end of the contents free by that many units (the label's indent would
  // take as much from the top as well). Applies at the next setFullText.
  void setRightInset(int units) { rightInset_ = units; }
  int rightInset() const { return rightInset_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  QRect textBox() const;
  void relayout();
  QString full_;
  int rightInset_ = 0;
};

}  // namespace vy::app
