#include "launcher/cmd/vylauncher/desktop/view/desktop_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"
#include "launcher/cmd/vylauncher/desktop/view/launcher_picture.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_test_app.h"
#include "launcher/cmd/vylauncher/desktop/view/theme_style_sheet.h"

namespace vy::app {
namespace {

const auto* const kApp = ::testing::AddGlobalTestEnvironment(new qtTestApp);

const QColor kGold(224, 181, 91), kNearWhite(239, 242, 247), kGreyBlue(154, 168, 187), kDisabled(120, 131, 146);

QColor over(QColor under, QColor top) {
  const rgba b = blend({static_cast<std::uint8_t>(under.red()), static_cast<std::uint8_t>(under.green()),
                        static_cast<std::uint8_t>(under.blue()), static_cast<std::uint8_t>(under.alpha())},
                       {static_cast<std::uint8_t>(top.red()), static_cast<std::uint8_t>(top.green()),
                        static_cast<std::uint8_t>(top.blue()), static_cast<std::uint8_t>(top.alpha())});
  return QColor(b.R, b.G, b.B, b.A);
}

void expectNear(QColor got, QColor want, int tolerance) {
  EXPECT_NEAR(got.red(), want.red(), tolerance);
  EXPECT_NEAR(got.green(), want.green(), tolerance);
  EXPECT_NEAR(got.blue(), want.blue(), tolerance);
}

class FirstFrame : public ::testing::Test {
 protected:
  FirstFrame() : window("Brimwal Vy Online", "macos-arm64", {}) {
    window.show();
    QCoreApplication::processEvents();
  }
  QImage grab() { return window.grab().toImage(); }
  desktopWindow window;
};

enum class kind { picture, rect, circle, text, label, button };

TEST_F(FirstFrame, HoldsTheTwentyFourElementsInPaintingOrder) {
  struct Case {
    kind k;
    QRect box;
    const char* text = "";  // texts, labels and buttons
    QColor colour = {};     // texts
    int size = 0;           // texts
  } cases[] = {
      {kind::picture, {0, 0, 1040, 640}},
      {kind::rect, {0, 0, 535, 490}},
      {kind::text, {42, 28, 420, 58}, "BRIMWAL", kGold, 44},
      {kind::text, {46, 88, 220, 24}, "VY ONLINE", kNearWhite, 14},
      {kind::rect, {42, 130, 250, 1}},
      {kind::circle, {43, 151, 8, 8}},
      {kind::text, {62, 145, 300, 22}, "BRIMWAL REALM  \u2022  ONLINE", kGreyBlue, 11},
      {kind::button, {42, 190, 112, 40}, "WEBSITE"},
      {kind::button, {164, 190, 122, 40}, "COMMUNITY"},
      {kind::button, {296, 190, 112, 40}, "RANKINGS"},
      {kind::rect, {42, 256, 426, 190}},
      {kind::text, {66, 277, 360, 22}, "REALM STATUS", kGold, 11},
      {kind::text, {66, 311, 360, 30}, "BRIMWAL VY ONLINE", kNearWhite, 21},
      {kind::label, {60, 348, 380, 58}, "Your client will be checked and prepared before entering the realm."},
      {kind::text, {66, 412, 360, 22}, "MACOS-ARM64 CLIENT", kGreyBlue, 11},
      {kind::rect, {0, 490, 1040, 150}},
      {kind::rect, {0, 490, 1040, 1}},
      {kind::text, {42, 512, 700, 28}, "CHECKING THE REALM FILES", kNearWhite, 17},
      {kind::label, {36, 539, 712, 34}, "Contacting the Brimwal realm\u2026"},
      {kind::rect, {42, 581, 700, 6}},
      {kind::rect, {42, 581, 0, 6}},
      {kind::text, {42, 600, 600, 22}, "NEWS  \u2022  EVENTS  \u2022  THE REALM AWAITS", QColor(92, 107, 126), 11},
      {kind::button, {790, 530, 208, 62}, "UPDATING"},
      {kind::text, {770, 600, 248, 22}, "SHIFT+F5 REPAIRS THE GAME FILES", QColor(92, 107, 126), 11},
  };
  std::vector<QWidget*> elements;
  for (QObject* o : window.children())
    if (auto* w = qobject_cast<QWidget*>(o)) elements.push_back(w);
  ASSERT_EQ(elements.size(), std::size(cases));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Case& c = cases[i];
    QWidget* w = elements[i];
    SCOPED_TRACE(testing::Message() << "element " << i + 1 << " " << c.text);
    EXPECT_EQ(w->geometry(), c.box);
    switch (c.k) {
      case kind::picture:
        EXPECT_NE(dynamic_cast<pictureItem*>(w), nullptr);
        break;
      case kind::rect:
        EXPECT_NE(dynamic_cast<rectItem*>(w), nullptr);
        break;
      case kind::circle:
        EXPECT_NE(dynamic_cast<circleItem*>(w), nullptr);
        break;
      case kind::text: {
        auto* t = dynamic_cast<textItem*>(w);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(t->colour(), c.colour);
        EXPECT_EQ(QFontInfo(t->font()).pixelSize(), c.size);
        EXPECT_TRUE(t->font().bold());
        break;
      }
      case kind::label: {
        auto* l = qobject_cast<QLabel*>(w);
        ASSERT_NE(l, nullptr);
        // The whole text: what is shown may be cut or broken into lines.
        const auto* oneLine = dynamic_cast<elidedLabel*>(w);
        const auto* lines = dynamic_cast<wrappedLabel*>(w);
        ASSERT_TRUE(oneLine != nullptr || lines != nullptr);
        EXPECT_EQ(oneLine != nullptr ? oneLine->fullText() : lines->fullText(), QString::fromUtf8(c.text));
        EXPECT_EQ(l->property(kImportance).toString(), QStringLiteral("subtle"));
        break;
      }
      case kind::button: {
        auto* b = qobject_cast<QPushButton*>(w);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), QString::fromUtf8(c.text));
        EXPECT_TRUE(b->font().bold());
        break;
      }
    }
  }
  const desktopView& v = window.view();
  EXPECT_EQ(v.hero, elements[0]);
  EXPECT_EQ(v.realmDot, elements[5]);
  EXPECT_EQ(v.realm, elements[6]);
  EXPECT_EQ(v.newsLabel, elements[11]);
  EXPECT_EQ(v.newsTitle, elements[12]);
  EXPECT_EQ(v.newsBody, elements[13]);
  EXPECT_EQ(v.newsFooter, elements[14]);
  EXPECT_EQ(v.status, elements[17]);
  EXPECT_EQ(v.detail, elements[18]);
  EXPECT_EQ(v.progress, elements[20]);
  EXPECT_EQ(v.primary, elements[22]);
  EXPECT_FALSE(v.primary->isEnabled());
  // The body wraps: the placeholder takes two lines of the card.
  EXPECT_EQ(v.newsBody->text(), QStringLiteral("Your client will be checked and prepared before entering the\nrealm."));
}

TEST_F(FirstFrame, PaintsTheColoursOfItsElements) {
  const QImage img = grab();
  ASSERT_EQ(img.size(), QSize(1040, 640));
  struct Case {
    const char* what;
    QPoint at;
    QColor want;
  } cases[] = {
      {"bottom bar", {900, 620}, QColor(8, 12, 19)},
      {"bottom bar, left", {10, 635}, QColor(8, 12, 19)},
      {"bottom bar's top edge", {600, 490}, QColor(63, 52, 42)},
      {"rule under the title", {150, 130}, QColor(151, 105, 39)},
      {"realm status dot", {47, 155}, QColor(71, 201, 137)},
      {"news card stroke", {250, 256}, QColor(91, 72, 48)},
      {"progress track, empty", {43 + 350, 583}, QColor(35, 43, 56)},
      {"progress track's start: no fill yet", {45, 583}, QColor(35, 43, 56)},
      {"disabled primary button", {800, 540}, QColor(45, 51, 61)},
      {"disabled primary button, right", {985, 580}, QColor(45, 51, 61)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectNear(img.pixelColor(c.at), c.want, 1);
  }
  struct Text {
    const char* what;
    QRect box;
    QColor colour;
  } texts[] = {
      {"BRIMWAL in gold", {42, 28, 420, 58}, kGold},
      {"VY ONLINE in near-white", {46, 88, 220, 24}, kNearWhite},
      {"card label in gold", {66, 277, 360, 22}, kGold},
      {"card title in near-white", {66, 311, 360, 30}, kNearWhite},
      {"footer in grey-blue", {66, 412, 360, 22}, kGreyBlue},
      {"status in near-white", {42, 512, 700, 28}, kNearWhite},
      {"realm line in grey-blue", {62, 145, 300, 22}, kGreyBlue},
      {"bottom line", {42, 600, 600, 22}, QColor(92, 107, 126)},
      {"link button text in foreground", {42, 190, 112, 40}, kNearWhite},
      {"disabled primary text", {790, 530, 208, 62}, kDisabled},
      {"detail label text in disabled", {36, 539, 712, 34}, kDisabled},
      {"card body text in disabled", {60, 348, 380, 58}, kDisabled},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.what);
    EXPECT_TRUE(holdsColour(img, t.box, t.colour));
  }
  // Labels keep their text inside the padding: it starts 6 units in, where the texts start.
  const auto firstInk = [&](QRect box) {
    const QColor ground = img.pixelColor(box.topLeft());
    QPoint first(box.right() + 1, box.bottom() + 1);
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x)
        // Ink, not the hero showing faintly through the card.
        if (const QColor c = img.pixelColor(x, y); std::abs(c.red() - ground.red()) +
                                                       std::abs(c.green() - ground.green()) +
                                                       std::abs(c.blue() - ground.blue()) >
                                                   30) {
          first.setX(std::min(first.x(), x));
          first.setY(std::min(first.y(), y));
        }
    return first;
  };
  for (const auto& [what, box] :
       {std::pair{"detail", QRect(36, 539, 712, 34)}, std::pair{"card body", QRect(60, 348, 380, 58)}}) {
    SCOPED_TRACE(what);
    const QPoint ink = firstInk(box);
    EXPECT_GE(ink.x(), box.left() + 6);
    EXPECT_LE(ink.x(), box.left() + 8);  // a glyph's own side bearing
    EXPECT_GE(ink.y(), box.top() + 6);
    EXPECT_LE(ink.y(), box.top() + 10);
  }
  // Gold belongs to the title and the card label only.
  EXPECT_FALSE(holdsColour(img, QRect(42, 512, 700, 100), kGold));
  EXPECT_FALSE(holdsColour(img, QRect(46, 88, 220, 24), kGold));
}

TEST_F(FirstFrame, LaysTheShadeAndTheCardOverTheHero) {
  // A plain hero makes every blend computable.
  const QColor hero(100, 120, 140);
  QImage plain(200, 100, QImage::Format_RGB32);
  plain.fill(hero);
  window.view().hero->setImage(plain);
  QCoreApplication::processEvents();
  const QImage img = grab();
  const QColor shade = over(hero, QColor(4, 8, 14, 138));
  struct Case {
    const char* what;
    QPoint at;
    QColor want;
  } cases[] = {
      {"hero alone", {700, 20}, hero},
      {"hero just right of the shade", {535, 480}, hero},
      {"shade", {300, 20}, shade},
      {"shade's last pixel", {534, 489}, shade},
      {"link button without hover has no fill", {50, 195}, shade},
      {"between the link buttons", {159, 210}, shade},
      {"news card", {440, 300}, over(shade, QColor(10, 15, 24, 238))},
      {"news card, low", {300, 440}, over(shade, QColor(10, 15, 24, 238))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectNear(img.pixelColor(c.at), c.want, 1);
  }
}

TEST(DesktopWindow, IsFixedAtTheViewSizeCentredTitledAndIconed) {
  desktopWindow window("Brimwal Vy Online", "macos-arm64", {});
  window.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(window.size(), QSize(1040, 640));
  EXPECT_EQ(window.minimumSize(), QSize(1040, 640));
  EXPECT_EQ(window.maximumSize(), QSize(1040, 640));
  window.resize(1200, 800);
  EXPECT_EQ(window.size(), QSize(1040, 640));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Brimwal Vy Online"));
  // The offscreen screen is narrower than the window: it starts at the screen's left edge, and
  // keeps equal margins only where it fits (placedWithin's cases, below, show the rest).
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = window.frameGeometry();
  ASSERT_LT(screen.width(), frame.width());
  EXPECT_EQ(frame.left(), screen.left());
  if (screen.height() >= frame.height()) {
    // The frame, which is added after placing, may take its own height more on one side.
    const int slack = frame.height() - window.geometry().height() + 1;
    EXPECT_LE(std::abs((frame.top() - screen.top()) - (screen.bottom() - frame.bottom())), slack);
  } else {
    EXPECT_EQ(frame.top(), screen.top());
  }
  ASSERT_FALSE(window.windowIcon().isNull());
  EXPECT_EQ(window.windowIcon().pixmap(64, 64).toImage(), launcherIcon().pixmap(64, 64).toImage());
  EXPECT_EQ(QApplication::windowIcon().pixmap(64, 64).toImage(), launcherIcon().pixmap(64, 64).toImage());
}

TEST(DesktopWindow, IsPlacedCentredButNeverOffTheTopOrLeftOfTheScreen) {
  struct Case {
    const char* what;
    QRect available;
    QSize frame;
    QPoint at;
  } cases[] = {
      {"a screen larger than the window", {0, 0, 1280, 1024}, {1040, 640}, {120, 192}},
      {"a panel on the left and at the top", {64, 32, 1856, 1168}, {1040, 640}, {472, 296}},
      {"the second screen, to the right", {1920, 0, 1920, 1080}, {1040, 640}, {2360, 220}},
      {"exactly the window's size", {0, 0, 1040, 640}, {1040, 640}, {0, 0}},
      // 1920 x 1200 at two device pixels a unit: 960 x 600 units, smaller than the window.
      {"a screen smaller than the window", {0, 0, 960, 600}, {1040, 640}, {0, 0}},
      {"narrower only", {0, 0, 1000, 1000}, {1040, 640}, {0, 180}},
      {"lower only", {0, 0, 1280, 600}, {1040, 640}, {120, 0}},
      {"smaller, beside a panel", {100, 40, 860, 560}, {1040, 640}, {100, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(placedWithin(c.available, c.frame), c.at);
  }
}

TEST(LauncherPicture, IsTheAssetAsTheHero) {
  QFile asset(QStringLiteral(VY_SOURCE_DIR "/assets/brimwal-launcher.png"));
  ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
  launcherIcon();  // makes the resources known
  QFile hero(QString::fromLatin1(kHeroResource));
  ASSERT_TRUE(hero.open(QIODevice::ReadOnly));
  EXPECT_EQ(hero.readAll(), asset.readAll());
  const QImage picture = launcherHero();
  EXPECT_EQ(picture.size(), QSize(1586, 992));
  EXPECT_FALSE(picture.hasAlphaChannel());
  EXPECT_EQ(picture.depth(), 32);  // Qt's form of 8-bit RGB
}

TEST(LauncherIcon, OffersTheUsualSquareSizesFromTheCommittedIcons) {
  desktopWindow window("Brimwal", "macos-arm64", {});
  const QList<QSize> want = {{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
  for (const auto& [what, icon] :
       {std::pair{"window", window.windowIcon()}, std::pair{"application", QApplication::windowIcon()}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(icon.availableSizes(), want);
    for (const int size : kIconSizes) {
      SCOPED_TRACE(size);
      QFile file(QStringLiteral(VY_SOURCE_DIR "/assets/icons/brimwal-launcher-%1.png").arg(size));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      const QImage committed = QImage::fromData(file.readAll());
      EXPECT_EQ(committed.size(), QSize(size, size));
      EXPECT_EQ(icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_RGB32),
                committed.convertToFormat(QImage::Format_RGB32));
    }
  }
}

TEST(ChannelFooter, IsTheChannelInCapitalsAndClient) {
  struct Case {
    std::string channel;
    const char* want;
  } cases[] = {
      {"macos-arm64", "MACOS-ARM64 CLIENT"},
      {"", " CLIENT"},
      {"linux-x86_64", "LINUX-X86_64 CLIENT"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89 CLIENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(channelFooter(c.channel), QString::fromUtf8(c.want));
  }
  desktopWindow window("t", "", {});
  EXPECT_EQ(window.view().newsFooter->text(), QStringLiteral(" CLIENT"));
}

}  // namespace
}  // namespace vy::app
