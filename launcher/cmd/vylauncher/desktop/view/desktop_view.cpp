#include "launcher/cmd/vylauncher/desktop/view/desktop_view.h"

#include "launcher/cmd/vylauncher/desktop/desktop_frame.h"
#include "launcher/cmd/vylauncher/desktop/palette.h"
#include "launcher/cmd/vylauncher/desktop/view/launcher_picture.h"
#include "launcher/cmd/vylauncher/desktop/view/qt_colour.h"
#include "launcher/cmd/vylauncher/desktop/view/theme_style_sheet.h"

namespace vy::app {
namespace {

// Moves, then resizes.
void place(QWidget* w, int x, int y, int width, int height) {
  w->move(x, y);
  w->resize(width, height);
}

// Every text of the view is bold.
textItem* desktopText(QWidget& root, const QString& s, QColor colour, int size, int x, int y, int w, int h) {
  auto* t = new textItem(s, colour, size, true, &root);
  place(t, x, y, w, h);
  return t;
}

rectItem* rect(QWidget& root, rectStyle style, int x, int y, int w, int h) {
  auto* r = new rectItem(style, &root);
  place(r, x, y, w, h);
  return r;
}

QPushButton* button(QWidget& root, const QString& s, const char* importance, std::function<void()> tap, int x, int y,
                    int w, int h) {
  auto* b = new QPushButton(s, &root);
  b->setProperty(kImportance, importance);
  QFont f = b->font();
  f.setBold(true);
  b->setFont(f);
  // Focus by keyboard only: a clicked link should not stay lit.
  b->setFocusPolicy(Qt::TabFocus);
  QObject::connect(b, &QPushButton::clicked, b, [tap = std::move(tap)] {
    if (tap) tap();
  });
  place(b, x, y, w, h);
  return b;
}

template <typename Label>
Label* label(QWidget& root, const QString& s, int x, int y, int w, int h) {
  auto* l = new Label(s, &root);
  l->setProperty(kImportance, "subtle");
  // Left even for a text that starts right-to-left, as every other text of the window.
  l->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignTop);
  // The padding alone sets the text's place; Qt would add half an "x" of indent to it.
  l->setIndent(0);
  place(l, x, y, w, h);
  return l;
}

}  // namespace

QString channelFooter(const std::string& channel) {
  return QString::fromStdString(channel).toUpper() + QStringLiteral(" CLIENT");
}

void buildView(QWidget& root, desktopView& view, const std::string& channel, const desktopCallbacks& callbacks) {
  root.resize(kViewWidth, kViewHeight);
  const auto link = [&](const char* name) {
    return [open = callbacks.openLink, name = std::string(name)] {
      if (open) open(name);
    };
  };

  view.hero = new pictureItem(launcherHero(), &root);
  place(view.hero, 0, 0, kViewWidth, kViewHeight);
  rect(root, {.fill = qtColour(kHeroShade)}, 0, 0, 535, 490);
  desktopText(root, QStringLiteral("BRIMWAL"), qtColour(kGold), 44, 42, 28, 420, 58);
  desktopText(root, QStringLiteral("VY ONLINE"), qtColour(kNearWhite), 14, 46, 88, 220, 24);
  rect(root, {.fill = qtColour(kTitleRule)}, 42, 130, 250, 1);
  view.realmDot = new circleItem(qtColour(kOnlineDot), &root);
  place(view.realmDot, 43, 151, 8, 8);
  view.realm = desktopText(root, QString::fromUtf8(kRealmOnline), qtColour(kGreyBlue), 11, 62, 145, 300, 22);
  button(root, QStringLiteral("WEBSITE"), "subtle", link("Website"), 42, 190, 112, 40);
  button(root, QStringLiteral("COMMUNITY"), "subtle", link("Community"), 164, 190, 122, 40);
  button(root, QStringLiteral("RANKINGS"), "subtle", link("Rankings"), 296, 190, 112, 40);
  rect(root, {.fill = qtColour(kCardFill), .stroke = qtColour(kCardEdge), .strokeWidth = 1, .radius = 10}, 42, 256, 426,
       190);
  view.newsLabel = desktopText(root, QStringLiteral("REALM STATUS"), qtColour(kGold), 11, 66, 277, 360, 22);
  view.newsTitle = desktopText(root, QStringLiteral("BRIMWAL VY ONLINE"), qtColour(kNearWhite), 21, 66, 311, 360, 30);
  view.newsBody = label<wrappedLabel>(
      root, QStringLiteral("Your client will be checked and prepared before entering the realm."), 60, 348, 380, 58);
  view.newsFooter = desktopText(root, channelFooter(channel), qtColour(kGreyBlue), 11, 66, 412, 360, 22);
  rect(root, {.fill = qtColour(kBackground)}, 0, 490, 1040, 150);
  rect(root, {.fill = qtColour(kBarRule)}, 0, 490, 1040, 1);
  view.status =
      desktopText(root, QStringLiteral("CHECKING THE REALM FILES"), qtColour(kNearWhite), 17, 42, 512, 700, 28);
  view.detail = label<elidedLabel>(root, QStringLiteral("Contacting the Brimwal realm\u2026"), 36, 539, 712, 34);
  rect(root, {.fill = qtColour(kTrack), .radius = 3}, 42, 581, 700, 6);
  view.progress = rect(root, {.fill = qtColour(kProgressFill), .radius = 3}, 42, 581, 0, 6);
  desktopText(root, QStringLiteral("NEWS  \u2022  EVENTS  \u2022  THE REALM AWAITS"), qtColour(kTagline), 11, 42, 600,
              600, 22);
  view.primary = button(root, QStringLiteral("UPDATING"), "prominent", callbacks.onPrimary, 790, 530, 208, 62);
  view.primary->setEnabled(false);
  // Under the button and centred on it, where a player looks for what else the launcher does.
  textItem* hint = desktopText(root, QString::fromUtf8(kRepairKeyHint), qtColour(kTagline), 11, 770, 600, 248, 22);
  hint->setAlignment(Qt::AlignHCenter);
}

}  // namespace vy::app
