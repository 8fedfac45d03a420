#include "launcher/cmd/vylauncher/desktop/view/qt_desktop_ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QTest>
#include <map>
#include <thread>

#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"
#include "launcher/cmd/vylauncher/desktop/view/launcher_picture.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_test_app.h"

namespace vy::app {
namespace {

constexpr rgba kNearWhite{239, 242, 247, 255}, kGreen{117, 220, 164, 255}, kRed{239, 120, 112, 255};

desktopFrame updatingFrame() {
  desktopFrame f;
  f.Status = "CHECKING THE REALM FILES";
  f.StatusColour = kNearWhite;
  f.Detail = "Contacting the Brimwal realm\u2026";
  f.PrimaryText = "UPDATING";
  f.NewsLabel = "REALM STATUS";
  f.NewsTitle = "BRIMWAL VY ONLINE";
  f.NewsBody = "Your client will be checked and prepared before entering the realm.";
  f.NewsFooter = "MACOS-ARM64 CLIENT";
  return f;
}

// Counts the events a widget receives, by type.
class eventCounter final : public QObject {
 public:
  explicit eventCounter(QWidget* w) { w->installEventFilter(this); }
  int count(QEvent::Type t) const {
    auto it = counts_.find(t);
    return it == counts_.end() ? 0 : it->second;
  }
  void reset() { counts_.clear(); }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    ++counts_[e->type()];
    return false;
  }

 private:
  std::map<QEvent::Type, int> counts_;
};

class Ui : public ::testing::Test {
 protected:
  Ui()
      : window("Brimwal", "macos-arm64",
               {.onPrimary = [this] { ++primaryTaps; },
                .openLink = [this](const std::string& name) { links.push_back(name); },
                .onClose = [this] { ++closes; }}) {
    window.show();
    QCoreApplication::processEvents();
  }
  void apply(const desktopFrame& f) {
    window.ui().applyFrame(f);
    QCoreApplication::processEvents();
  }
  QImage grab() { return window.grab().toImage(); }
  const desktopView& v() { return window.view(); }

  int primaryTaps = 0, closes = 0;
  std::vector<std::string> links;
  desktopWindow window;
};

TEST_F(Ui, ApplyFramePutsEachPartOfTheFrameOnItsWidget) {
  struct Case {
    const char* what;
    desktopFrame frame;
    QColor statusColour;
    QRect fill;
    bool enabled;
  };
  desktopFrame updating = updatingFrame();
  updating.Status = "FORGING YOUR UPDATE";
  updating.Detail = "Updating 3 of 7  \u2022  data/world.pak";
  updating.FillWidth = 294;
  desktopFrame marquee = updatingFrame();
  marquee.FillX = 292;
  marquee.FillWidth = 150;
  desktopFrame ready = updatingFrame();
  ready.Status = "THE REALM IS READY";
  ready.StatusColour = kGreen;
  ready.FillWidth = 700;
  ready.PrimaryText = "ENTER THE REALM";
  ready.PrimaryEnabled = true;
  ready.NewsLabel = "RELEASE NOTES";
  ready.NewsTitle = "CLIENT UPDATE";
  ready.NewsBody = "Faster loading.\nNew harbour district.";
  ready.NewsFooter = "CLIENT BUILD  1.2.3";
  desktopFrame failed = updatingFrame();
  failed.Status = "THE UPDATE COULD NOT BE COMPLETED";
  failed.StatusColour = kRed;
  failed.Detail = "The realm could not be reached.";
  failed.PrimaryText = "TRY AGAIN";
  failed.PrimaryEnabled = true;
  const Case cases[] = {
      {"update in progress", updating, QColor(239, 242, 247), {42, 581, 294, 6}, false},
      {"marquee", marquee, QColor(239, 242, 247), {292, 581, 150, 6}, false},
      {"ready", ready, QColor(117, 220, 164), {42, 581, 700, 6}, true},
      {"failed", failed, QColor(239, 120, 112), {42, 581, 0, 6}, true},
      {"back to updating", updatingFrame(), QColor(239, 242, 247), {42, 581, 0, 6}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apply(c.frame);
    EXPECT_EQ(v().status->text(), QString::fromStdString(c.frame.Status));
    EXPECT_EQ(v().status->colour(), c.statusColour);
    EXPECT_EQ(v().detail->fullText(), QString::fromStdString(c.frame.Detail));
    EXPECT_EQ(v().progress->geometry(), c.fill);
    EXPECT_EQ(v().primary->text(), QString::fromStdString(c.frame.PrimaryText));
    EXPECT_EQ(v().primary->isEnabled(), c.enabled);
    EXPECT_EQ(v().newsLabel->text(), QString::fromStdString(c.frame.NewsLabel));
    EXPECT_EQ(v().newsTitle->text(), QString::fromStdString(c.frame.NewsTitle));
    EXPECT_EQ(v().newsBody->fullText(), QString::fromStdString(c.frame.NewsBody));
    EXPECT_EQ(v().newsFooter->text(), QString::fromStdString(c.frame.NewsFooter));

    const QImage img = grab();
    EXPECT_TRUE(holdsColour(img, QRect(42, 512, 700, 28), c.statusColour));
    const QColor fill(211, 158, 58), track(35, 43, 56);
    if (c.fill.width() > 10) {
      EXPECT_EQ(img.pixelColor(c.fill.center()), fill);
      EXPECT_EQ(img.pixelColor(c.fill.right() - 4, 583), fill);
    }
    if (c.fill.right() < 735) {
      EXPECT_EQ(img.pixelColor(c.fill.right() + 4, 583), track);
    }
    if (c.fill.left() > 50) {
      EXPECT_EQ(img.pixelColor(c.fill.left() - 4, 583), track);
    }
    // The prominent button: "primary" while enabled, "disabledButton" while not.
    EXPECT_EQ(img.pixelColor(800, 540), c.enabled ? QColor(206, 154, 57) : QColor(45, 51, 61));
  }
}

TEST_F(Ui, ApplyFrameTouchesTheFillAndTheButtonOnlyWhereTheyDiffer) {
  desktopFrame f = updatingFrame();
  f.FillWidth = 140;
  apply(f);
  eventCounter fill(v().progress), primary(v().primary);

  apply(f);
  EXPECT_EQ(fill.count(QEvent::Move), 0);
  EXPECT_EQ(fill.count(QEvent::Resize), 0);
  EXPECT_GE(fill.count(QEvent::Paint), 1) << "the fill is refreshed in any case";
  EXPECT_EQ(primary.count(QEvent::Paint), 0) << "same text, same state: the button is left alone";
  EXPECT_EQ(primary.count(QEvent::EnabledChange), 0);

  fill.reset();
  f.FillX = 60;
  apply(f);
  EXPECT_EQ(fill.count(QEvent::Move), 1);
  EXPECT_EQ(fill.count(QEvent::Resize), 0);

  fill.reset();
  f.FillWidth = 150;
  apply(f);
  EXPECT_EQ(fill.count(QEvent::Move), 0);
  EXPECT_EQ(fill.count(QEvent::Resize), 1);

  primary.reset();
  f.PrimaryText = "TRY AGAIN";
  apply(f);
  EXPECT_GE(primary.count(QEvent::Paint), 1);
  EXPECT_EQ(primary.count(QEvent::EnabledChange), 0);

  primary.reset();
  f.PrimaryEnabled = true;
  apply(f);
  EXPECT_EQ(primary.count(QEvent::EnabledChange), 1);
}

TEST_F(Ui, TheDetailLineEndsACutTextWithAnEllipsisAndKeepsTheWholeTextInReach) {
  const QString longText = QStringLiteral("Updating 3 of 7  \u2022  ") + QString(200, QLatin1Char('w'));
  const QString failure = QStringLiteral(
      "The Brimwal realm could not be reached; check your internet connection, then press TRY AGAIN  \u2022  Error: "
      "fetch release: Get \"http://127.0.0.1:18904/v1/linux/release\": Failed to connect to 127.0.0.1 port 18904");
  const QString failureMore = QStringLiteral(
      "The Brimwal realm could not be reached; check your internet connection, then press TRY AGAIN.\nError: fetch "
      "release: Get \"http://127.0.0.1:18904/v1/linux/release\": Failed to connect to 127.0.0.1 port 18904");
  struct Case {
    QString text, more;
    bool cut;
    QString tip;  // the tooltip's text (with a line on the copy) and what Ctrl+C copies, when not empty
  } cases[] = {
      {QStringLiteral("Updating 3 of 7  \u2022  data/world.pak"), {}, false, {}},
      {longText, {}, true, longText},
      {QStringLiteral("Your realm client is already up to date."), {}, false, {}},
      {failure, failureMore, true, failureMore},
      {QStringLiteral("The update stopped on an error; press TRY AGAIN  \u2022  Error: HTTP 500"),
       QStringLiteral("The update stopped on an error; press TRY AGAIN.\nError: HTTP 500"), false,
       QStringLiteral("The update stopped on an error; press TRY AGAIN.\nError: HTTP 500")},
  };
  window.activateWindow();
  QCoreApplication::processEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    desktopFrame f = updatingFrame();
    f.Detail = c.text.toStdString();
    f.DetailMore = c.more.toStdString();
    apply(f);
    const QString shown = v().detail->text();
    EXPECT_EQ(v().detail->fullText(), c.text);
    if (c.cut) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
      EXPECT_TRUE(c.text.startsWith(shown.chopped(1)));
    } else {
      EXPECT_EQ(shown, c.text);
    }
    EXPECT_LE(QFontMetrics(v().detail->font()).horizontalAdvance(shown), 700);
    EXPECT_EQ(v().detail->toolTip(), c.tip.isEmpty() ? c.tip : c.tip + QStringLiteral("\n\nCtrl+C copies this text."));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.tip.isEmpty() ? c.text : c.tip);
  }
}

TEST_F(Ui, TheRealmLineAndItsDotFollowTheFrame) {
  desktopFrame f = updatingFrame();
  apply(f);
  EXPECT_EQ(v().realm->text(), QStringLiteral("BRIMWAL REALM  \u2022  ONLINE"));
  EXPECT_EQ(grab().pixelColor(47, 155), QColor(71, 201, 137));
  f.RealmText = kRealmUnreachable;
  f.RealmDot = kRed;
  apply(f);
  EXPECT_EQ(v().realm->text(), QStringLiteral("BRIMWAL REALM  \u2022  UNREACHABLE"));
  const QImage img = grab();
  EXPECT_EQ(img.pixelColor(47, 155), QColor(239, 120, 112));
  EXPECT_TRUE(holdsColour(img, QRect(62, 145, 300, 22), QColor(154, 168, 187)));
}

TEST_F(Ui, ShowHeroDecodesAndSwapsThePictureOnTheGuiThread) {
  for (const char* format : {"PNG", "JPEG", "BMP", "TIFF", "ICO"}) {
    SCOPED_TRACE(format);
    // 160 x 100 covers 1040 x 640 at 6.5 times: 1040 x 650, five rows cropped above and below.
    const std::vector<std::uint8_t> bytes = encodePicture(testQuarters(160, 100), format);
    v().hero->setImage(launcherHero());
    QCoreApplication::processEvents();
    bool decoded = false;
    std::thread worker([&] { decoded = window.ui().showHero(bytes); });
    worker.join();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(v().hero->image().size(), QSize(1586, 992)) << "the swap waits for the GUI thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(v().hero->image().size(), QSize(160, 100));
    EXPECT_EQ(v().hero->geometry(), QRect(0, 0, 1040, 640));
    const QImage img = grab();
    struct Probe {
      QPoint at;
      QColor want;
    } probes[] = {
        {{600, 20}, QColor(30, 30, 200)},     // the upper right quarter
        {{1030, 5}, QColor(30, 30, 200)},     // its corner, after the crop
        {{1030, 330}, QColor(220, 220, 40)},  // the lower right quarter
    };
    for (const Probe& p : probes) {
      const QColor got = img.pixelColor(p.at);
      EXPECT_NEAR(got.red(), p.want.red(), 14) << p.at.x() << "," << p.at.y();
      EXPECT_NEAR(got.green(), p.want.green(), 14) << p.at.x() << "," << p.at.y();
      EXPECT_NEAR(got.blue(), p.want.blue(), 14) << p.at.x() << "," << p.at.y();
    }
  }
}

TEST_F(Ui, ShowHeroKeepsThePictureWhenTheBytesDoNotDecode) {
  std::vector<std::uint8_t> cut = encodePicture(testQuarters(160, 100), "PNG");
  cut.resize(40);
  for (const auto& bytes :
       {cut, std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}, std::vector<std::uint8_t>{}}) {
    EXPECT_FALSE(window.ui().showHero(bytes));
    QCoreApplication::processEvents();
    EXPECT_EQ(v().hero->image().size(), QSize(1586, 992));
  }
}

TEST_F(Ui, RunOnUiThreadQueuesAndNeverWaits) {
  std::vector<int> ran;
  std::thread::id where;
  const std::thread::id gui = std::this_thread::get_id();
  window.ui().runOnUiThread([&] { ran.push_back(1); });
  EXPECT_TRUE(ran.empty()) << "even on the GUI thread the work is queued";
  std::thread worker([&] {
    window.ui().runOnUiThread([&] {
      ran.push_back(2);
      where = std::this_thread::get_id();
    });
  });
  worker.join();
  EXPECT_TRUE(ran.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(where, gui);
}

TEST_F(Ui, ButtonsAndTheCloseCallTheirCallbacks) {
  v().primary->click();
  EXPECT_EQ(primaryTaps, 0) << "a disabled button does not tap";
  desktopFrame f = updatingFrame();
  f.PrimaryText = "TRY AGAIN";
  f.PrimaryEnabled = true;
  apply(f);
  v().primary->click();
  EXPECT_EQ(primaryTaps, 1);

  std::vector<QPushButton*> buttons;
  for (QObject* o : window.children())
    if (auto* b = qobject_cast<QPushButton*>(o); b && b != v().primary) buttons.push_back(b);
  ASSERT_EQ(buttons.size(), 3U);
  for (QPushButton* b : buttons) b->click();
  EXPECT_EQ(links, (std::vector<std::string>{"Website", "Community", "Rankings"}));

  window.close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(Ui, ButtonsFollowTheThemeWhenHoveredOrPressed) {
  desktopFrame f = updatingFrame();
  f.PrimaryText = "ENTER THE REALM";
  f.PrimaryEnabled = true;
  apply(f);
  QImage before = grab();
  QPushButton* website = nullptr;
  for (QObject* o : window.children())
    if (auto* b = qobject_cast<QPushButton*>(o); b && b->text() == QStringLiteral("WEBSITE")) website = b;
  ASSERT_NE(website, nullptr);
  const QColor beneath = before.pixelColor(50, 195);

  QTest::mouseMove(website, QPoint(56, 20));
  v().primary->setDown(true);
  QCoreApplication::processEvents();
  const QImage after = grab();
  const auto over = [](QColor under, rgba top) {
    const rgba b = blend({static_cast<std::uint8_t>(under.red()), static_cast<std::uint8_t>(under.green()),
                          static_cast<std::uint8_t>(under.blue()), 255},
                         top);
    return QColor(b.R, b.G, b.B);
  };
  // A hovered link gets the button fill blended with hover, drawn over what lies beneath.
  const QColor hovered = over(beneath, blend({20, 27, 39, 238}, {178, 131, 48, 70}));
  const QColor got = after.pixelColor(50, 195);
  EXPECT_NEAR(got.red(), hovered.red(), 2);
  EXPECT_NEAR(got.green(), hovered.green(), 2);
  EXPECT_NEAR(got.blue(), hovered.blue(), 2);
  // The pressed primary: "primary" blended with "pressed".
  const QColor pressed = after.pixelColor(800, 540);
  EXPECT_NEAR(pressed.red(), 191, 2);
  EXPECT_NEAR(pressed.green(), 140, 2);
  EXPECT_NEAR(pressed.blue(), 48, 2);
}

TEST_F(Ui, OnlyTheKeyboardFocusLightsAButton) {
  QApplication::setActiveWindow(&window);
  QCoreApplication::processEvents();
  QPushButton* community = nullptr;
  for (QObject* o : window.children())
    if (auto* b = qobject_cast<QPushButton*>(o); b && b->text() == QStringLiteral("COMMUNITY")) community = b;
  ASSERT_NE(community, nullptr);
  EXPECT_FALSE(community->hasFocus());
  const QColor unlit = grab().pixelColor(170, 195);

  QTest::mouseClick(community, Qt::LeftButton);  // a tap leaves no focus behind
  QCoreApplication::processEvents();
  EXPECT_FALSE(community->hasFocus());
  EXPECT_EQ(grab().pixelColor(170, 195), unlit);

  community->setFocus(Qt::TabFocusReason);
  QCoreApplication::processEvents();
  ASSERT_TRUE(community->hasFocus());
  // "focus" is opaque: blended over the button fill it is all that shows.
  EXPECT_EQ(grab().pixelColor(170, 195), QColor(224, 181, 91));
}

}  // namespace
}  // namespace vy::app
