#include "launcher/cmd/vylauncher/desktop/view/news_card.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_test_app.h"

namespace vy::app {
namespace {

const QRect kLabelBox(66, 277, 360, 22), kTitleBox(66, 311, 360, 30), kBodyBox(60, 348, 380, 58),
    kFooterBox(66, 412, 360, 22);
const QChar kEllipsis(0x2026);

// The box around every pixel of box that differs clearly from the card under the text.
QRect inkBounds(const QImage& img, QRect box) {
  const QColor ground = img.pixelColor(box.topLeft());
  QRect ink;
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x)
      if (const QColor c = img.pixelColor(x, y);
          std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) + std::abs(c.blue() - ground.blue()) >
          30)
        ink |= QRect(x, y, 1, 1);
  return ink;
}

// The runs of rows of box that hold ink, top to bottom.
std::vector<std::pair<int, int>> inkBands(const QImage& img, QRect box) {
  std::vector<std::pair<int, int>> bands;
  bool in = false;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    const bool ink = !inkBounds(img, QRect(box.left(), y, box.width(), 1)).isNull();
    if (ink && !in) bands.emplace_back(y, y);
    if (ink) bands.back().second = y;
    in = ink;
  }
  return bands;
}

// Whether the ink at one end of a line is the ellipsis: three dots on the baseline, at most a
// third of the line's ink high, where a letter would be taller.
bool dotsAt(const QImage& img, QRect line, bool left) {
  const QRect ink = inkBounds(img, line);
  if (ink.isNull()) return false;
  const QRect end =
      left ? QRect(ink.left(), line.top(), 8, line.height()) : QRect(ink.right() - 7, line.top(), 8, line.height());
  const QRect dots = inkBounds(img, end);
  return !dots.isNull() && dots.height() * 3 <= ink.height();
}

bool holdsRed(const QImage& img, QRect box) {
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x)
      if (const QColor c = img.pixelColor(x, y); c.red() > c.green() + 60 && c.red() > c.blue() + 60) return true;
  return false;
}

QString withoutSpace(QString s) {
  s.remove(kEllipsis);
  s.remove(QRegularExpression(QStringLiteral("\\s")));
  return s;
}

class NewsCard : public ::testing::Test {
 protected:
  NewsCard() : window("Brimwal", "macos-arm64", {}) {
    window.show();
    QCoreApplication::processEvents();
  }
  void show(const std::string& label, const std::string& title, const std::string& body, const std::string& footer) {
    desktopFrame f;
    f.Status = "THE REALM IS READY";
    f.PrimaryText = "ENTER THE REALM";
    f.NewsLabel = label;
    f.NewsTitle = title;
    f.NewsBody = body;
    f.NewsFooter = footer;
    window.ui().applyFrame(f);
    QCoreApplication::processEvents();
  }
  QImage grab() { return window.grab().toImage(); }
  const desktopView& v() { return window.view(); }
  desktopWindow window;
};

TEST_F(NewsCard, ShowsMarkupAsTheTextItIs) {
  for (QLabel* l : window.findChildren<QLabel*>()) {
    SCOPED_TRACE(l->text().toStdString());
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }
  struct Case {
    const char* text;
  } cases[] = {
      {"a < b > c"}, {"<b>BOLD</b> TEXT"}, {"<font color=red>RED WORDS</font>"}, {"ONE<br>TWO"}, {"&lt;&amp;&gt;"},
  };
  struct Place {
    const char* what;
    QRect box;
    int element;  // 0 label, 1 title, 2 body, 3 footer
  } places[] = {{"label", kLabelBox, 0}, {"title", kTitleBox, 1}, {"body", kBodyBox, 2}, {"footer", kFooterBox, 3}};
  for (const Place& p : places) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << p.what << ": " << c.text);
      std::string texts[4] = {"REALM NEWS", "THE LANTERN NIGHTS", "Lanterns rise.", "LATEST REALM NEWS"};
      texts[p.element] = c.text;
      show(texts[0], texts[1], texts[2], texts[3]);
      const QImage img = grab();
      EXPECT_FALSE(holdsRed(img, p.box));
      // Every character is drawn: the ink is as wide as the plain text, on one line.
      const QFont font = p.element == 0   ? v().newsLabel->font()
                         : p.element == 1 ? v().newsTitle->font()
                         : p.element == 2 ? v().newsBody->font()
                                          : v().newsFooter->font();
      const QFontMetrics fm(font);
      const QRect ink = inkBounds(img, p.box);
      EXPECT_GE(ink.width(), std::min(fm.horizontalAdvance(QString::fromUtf8(c.text)), p.box.width() - 40) - 4);
      EXPECT_LE(ink.height(), fm.height());
    }
  }
}

TEST_F(NewsCard, CutsATitleOrLabelTooLongForItsBoxWithAnEllipsis) {
  // Up to the longest texts that signed content may carry: 96 bytes of title, 40 of label.
  struct Case {
    const char* what;
    bool title;  // else the label
    QString text;
    bool cut;
  } cases[] = {
      {"title of wide letters", true, QString(96, QLatin1Char('W')), true},
      {"title of two-byte letters", true, QString(48, QChar(0xc9)), true},
      {"title of words", true,
       QStringLiteral("THE LANTERN NIGHTS RETURN TO VEL AMAR AND EVERY HARBOUR OF THE REALM FROM FRIDAY ON"), true},
      {"title that fits", true, QStringLiteral("THE LANTERN NIGHTS"), false},
      {"label of wide letters", false, QString(40, QLatin1Char('W')), true},
      {"label of two-byte letters", false, QString(20, QChar(0x416)), false},
      {"label that fits", false, QStringLiteral("HARVEST FESTIVAL"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text.toStdString();
    show(c.title ? "REALM NEWS" : text, c.title ? text : "THE LANTERN NIGHTS", "Lanterns rise.", "LATEST REALM NEWS");
    textItem* item = c.title ? v().newsTitle : v().newsLabel;
    const QRect box = c.title ? kTitleBox : kLabelBox;
    const QString shown = item->shownText();
    EXPECT_EQ(item->text(), c.text);
    EXPECT_LE(QFontMetrics(item->font()).horizontalAdvance(shown), box.width());
    const QRect ink = inkBounds(grab(), box);
    if (c.cut) {
      EXPECT_TRUE(shown.endsWith(kEllipsis)) << shown.toStdString();
      EXPECT_TRUE(c.text.startsWith(shown.chopped(1)));
      // No glyph is cut by the box's edge, and the text uses the box's width.
      EXPECT_LT(ink.right(), box.right() - 1);
      EXPECT_GT(ink.right(), box.right() - 40);
    } else {
      EXPECT_EQ(shown, c.text);
    }
  }
}

TEST_F(NewsCard, ShowsOnlyWholeLinesOfABodyAndEndsACutOneWithAnEllipsis) {
  QString words;
  while (words.toUtf8().size() + 32 <= 600) words += QStringLiteral("Lanterns rise over the harbour. ");
  struct Case {
    const char* what;
    QString body;
    bool cut;
  } cases[] = {
      {"600 bytes of words", words.trimmed(), true},
      {"one word of 600 bytes", QString(600, QLatin1Char('m')), true},
      {"a paragraph each", QStringLiteral("Lanterns rise over the harbour.\n").repeated(6).trimmed(), true},
      {"what fits", QStringLiteral("Your client will be checked and prepared before entering the realm."), false},
      // The last line takes the paragraphs left: shown whole when they fit it.
      {"short paragraphs", QStringLiteral("One.\nTwo.\nThree.\nFour."), false},
  };
  const QRect contents = v().newsBody->contentsRect().translated(kBodyBox.topLeft());
  const QFontMetrics fm(v().newsBody->font());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show("REALM NEWS", "THE LANTERN NIGHTS", c.body.toStdString(), "LATEST REALM NEWS");
    EXPECT_EQ(v().newsBody->fullText(), c.body);
    const QStringList lines = v().newsBody->text().split(QLatin1Char('\n'));
    const int room = contents.height() / fm.lineSpacing();
    for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), contents.width()) << line.toStdString();
    EXPECT_TRUE(withoutSpace(c.body).startsWith(withoutSpace(lines.join(QString()))));
    if (c.cut) {
      EXPECT_EQ(lines.size(), room);
      EXPECT_TRUE(lines.back().endsWith(kEllipsis)) << lines.back().toStdString();
    } else {
      EXPECT_FALSE(lines.back().endsWith(kEllipsis));
      EXPECT_EQ(withoutSpace(lines.join(QString())), withoutSpace(c.body));
    }
    // Below the last whole line the card stays empty: no top of a line that does not fit.
    const QImage img = grab();
    const QRect below(contents.left(), contents.top() + lines.size() * fm.lineSpacing(), contents.width(),
                      kBodyBox.bottom() - (contents.top() + lines.size() * fm.lineSpacing()) + 1);
    EXPECT_TRUE(inkBounds(img, below).isNull()) << "ink at " << inkBounds(img, below).y();
    EXPECT_FALSE(inkBounds(img, kBodyBox).isNull());
  }
}

TEST_F(NewsCard, AlignsTheNewsRightOnlyWhenItReadsRightToLeftAndKeepsEnglishLeft) {
  const std::string arabicTitle =
      "\xd9\x84\xd9\x8a\xd8\xa7\xd9\x84\xd9\x8a \xd8\xa7\xd9\x84\xd9\x81\xd9\x88\xd8\xa7\xd9\x86\xd9\x8a\xd8\xb3";
  const std::string arabicBody =
      "\xd8\xaa\xd8\xb1\xd8\xaa\xd9\x81\xd8\xb9 \xd8\xa7\xd9\x84\xd9\x81\xd9\x88\xd8\xa7\xd9\x86\xd9\x8a\xd8\xb3 "
      "\xd9\x81\xd9\x88\xd9\x82 \xd8\xa7\xd9\x84\xd9\x85\xd9\x8a\xd9\x86\xd8\xa7\xd8\xa1 (1.2)";
  const std::string arabicLabel = "\xd8\xa7\xd9\x84\xd8\xa3\xd8\xae\xd8\xa8\xd8\xa7\xd8\xb1";  // the news
  struct Case {
    const char* what;
    std::string label, title, body, footer;
    // Right-aligned: label, title, body, footer.
    bool right[4];
  } cases[] = {
      {"left to right",
       "REALM NEWS",
       "THE LANTERN NIGHTS",
       "Lanterns rise over the harbour.",
       "LATEST REALM NEWS",
       {false, false, false, false}},
      {"a right-to-left body under a left-to-right title",
       "REALM NEWS",
       "THE LANTERN NIGHTS",
       arabicBody,
       "LATEST REALM NEWS",
       {false, false, false, false}},
      {"a right-to-left title over a left-to-right body",
       arabicLabel,
       arabicTitle,
       "Lanterns rise over the harbour.",
       "LATEST REALM NEWS",
       {false, false, false, false}},
      // The launcher's own English words stay where English starts.
      {"right to left, the launcher's label and footer",
       "REALM NEWS",
       arabicTitle,
       arabicBody,
       "LATEST REALM NEWS",
       {false, true, true, false}},
      {"right to left, the news's own label",
       arabicLabel,
       arabicTitle,
       arabicBody,
       "LATEST REALM NEWS",
       {true, true, true, false}},
      // Without a letter of either direction, a text goes with the card.
      {"right to left, a footer of figures",
       arabicLabel,
       arabicTitle,
       arabicBody,
       "2027 \xe2\x80\xa2 12",
       {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show(c.label, c.title, c.body, c.footer);
    const QImage img = grab();
    // A text on the left starts where the card's texts start; one on the right ends where their
    // boxes end.
    const std::pair<const char*, QRect> boxes[] = {
        {"label", kLabelBox}, {"title", kTitleBox}, {"body", kBodyBox}, {"footer", kFooterBox}};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(boxes[i].first);
      const QRect ink = inkBounds(img, boxes[i].second);
      ASSERT_FALSE(ink.isNull());
      if (c.right[i]) {
        EXPECT_LE(ink.right(), kTitleBox.right());
        EXPECT_GE(ink.right(), kTitleBox.right() - 4);
        EXPECT_GT(ink.left(), kTitleBox.left() + 20);
      } else {
        EXPECT_GE(ink.left(), kTitleBox.left());
        EXPECT_LE(ink.left(), kTitleBox.left() + 4);
        EXPECT_LT(ink.right(), kTitleBox.right() - 20);
      }
    }
  }
}

// Right-to-left news at its longest: the title's "…" at its left end, where the text ends; the
// body in whole lines that stay inside the box, the last ending in "…" at its left.
TEST_F(NewsCard, CutsRightToLeftNewsAtItsLeftEndInWholeLines) {
  const QString words = QString::fromUtf8(
      "\u062a\u0631\u062a\u0641\u0639 \u0627\u0644\u0641\u0648\u0627\u0646\u064a\u0633 \u0641\u0648\u0642 "
      "\u0627\u0644\u0645\u064a\u0646\u0627\u0621 \u0645\u0646 \u064a\u0648\u0645 "
      "\u0627\u0644\u062c\u0645\u0639\u0629 ");
  // Starts with a tall letter (lam), so that its right end is no dot.
  const QString title = QString::fromUtf8(
      "\u0644\u064a\u0627\u0644\u064a \u0627\u0644\u0641\u0648\u0627\u0646\u064a\u0633 "
      "\u062a\u0639\u0648\u062f \u0625\u0644\u0649 \u0643\u0644 \u0645\u064a\u0646\u0627\u0621 \u0641\u064a "
      "\u0627\u0644\u0645\u0645\u0644\u0643\u0629 \u0645\u0646 \u064a\u0648\u0645 "
      "\u0627\u0644\u062c\u0645\u0639\u0629");
  show("REALM NEWS", title.toStdString(), words.repeated(8).trimmed().toStdString(), "LATEST REALM NEWS");
  const QImage img = grab();

  ASSERT_TRUE(v().newsTitle->shownText().endsWith(kEllipsis));
  EXPECT_TRUE(dotsAt(img, kTitleBox, true)) << "the title's cut is at its left";
  EXPECT_FALSE(dotsAt(img, kTitleBox, false)) << "the title's right end is its first letter";

  const QStringList lines = v().newsBody->text().split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 2);
  EXPECT_TRUE(lines.back().endsWith(kEllipsis)) << lines.back().toStdString();
  const QRect contents = v().newsBody->contentsRect().translated(kBodyBox.topLeft());
  const std::vector<std::pair<int, int>> bands = inkBands(img, kBodyBox);
  ASSERT_EQ(bands.size(), static_cast<std::size_t>(lines.size()));
  // From the top of the contents, each line as tall as the first: none slid down and cut.
  EXPECT_LE(bands.front().first, contents.top() + 4);
  for (const auto& [top, bottom] : bands) {
    EXPECT_NEAR(bottom - top, bands.front().second - bands.front().first, 1) << "line at " << top;
    EXPECT_LT(bottom, contents.bottom());
  }
  const QRect last(kBodyBox.left(), bands.back().first, kBodyBox.width(), bands.back().second - bands.back().first + 1);
  EXPECT_TRUE(dotsAt(img, last, true)) << "the body's last line ends at its left";
}

}  // namespace
}  // namespace vy::app
