// Writes pictures of the window in its typical states, for people to look at:
//   vy_window_screenshots <folder>
// Each frame is what a render of that state puts on the widgets (frameFor of a snapshot); the
// window end-to-end test keeps pictures of a real run's states beside them. Offscreen by default.
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/cmd/vylauncher/desktop/desktop_state.h"
#include "launcher/cmd/vylauncher/desktop/frame_for.h"
#include "launcher/cmd/vylauncher/desktop/view/desktop_application.h"
#include "launcher/cmd/vylauncher/desktop/view/desktop_window.h"

namespace {

using vy::app::desktopFrame;
using vy::app::desktopSnapshot;
using vy::app::frameFor;

desktopSnapshot updating() {
  desktopSnapshot s;
  s.status = "Checking the realm files";
  s.detail = "Contacting the Brimwal realm\u2026";
  s.busy = true;
  s.newsLabel = "REALM STATUS";
  s.newsTitle = "BRIMWAL VY ONLINE";
  s.newsBody = "Your client will be checked and prepared before entering the realm.";
  s.newsFooter = "linux-x86_64 client";
  return s;
}

// A second hero, as launcher content would bring it: dawn over the sea.
std::vector<std::uint8_t> dawnPicture() {
  QImage img(1200, 750, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient sky(0, 0, 0, 520);
  sky.setColorAt(0, QColor(28, 30, 64));
  sky.setColorAt(0.6, QColor(150, 80, 90));
  sky.setColorAt(1, QColor(240, 170, 90));
  p.fillRect(0, 0, 1200, 520, sky);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 214, 140));
  p.drawEllipse(QPointF(900, 520), 70, 70);
  QLinearGradient sea(0, 520, 0, 750);
  sea.setColorAt(0, QColor(60, 50, 80));
  sea.setColorAt(1, QColor(10, 14, 28));
  p.fillRect(0, 520, 1200, 230, sea);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPEG", 90);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vy_window_screenshots <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  if (!QDir().mkpath(QString::fromStdString(folder))) {
    std::fprintf(stderr, "cannot make %s\n", folder.c_str());
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qtArgc = 1;
  vy::app::desktopApplication app(qtArgc, argv);
  vy::app::desktopWindow window("Brimwal", "linux-x86_64", {});
  window.show();

  bool ok = true;
  const auto shot = [&](const char* name, const desktopFrame* frame) {
    if (frame) window.ui().applyFrame(*frame);
    QCoreApplication::processEvents();
    const std::string path = folder + "/window-" + name + ".png";
    if (!window.grab().save(QString::fromStdString(path))) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ok = false;
    }
  };

  shot("first-frame", nullptr);

  // The bar moves when a whole file is in place: here the first of two, a sixth of the bytes.
  desktopSnapshot s = updating();
  s.status = "Forging your update";
  s.detail = "Updating 2 of 2  \u2022  data/world.pak";
  s.percent = 16;
  desktopFrame f = frameFor(0, s);
  shot("updating", &f);

  s = updating();
  s.marquee = true;
  f = frameFor(400, s);  // the marquee block in mid-sweep
  shot("marquee", &f);

  s = updating();
  s.busy = false;
  s.ready = true;
  s.status = "The realm is ready";
  s.detail = "Updated 7 file(s)  \u2022  48.2 MB  \u2022  game folder: /home/player/Brimwal";
  s.percent = 100;
  f = frameFor(0, s);
  shot("ready", &f);

  s = updating();
  s.busy = false;
  s.failed = true;
  s.status = "The update could not be completed";
  // What a player without a network reads: words first, then the error's own text (whole in the
  // line's tooltip).
  s.detail =
      "The Brimwal realm could not be reached; check your internet connection, then press TRY AGAIN  \u2022  "
      "Error: fetch release: Get \"https://assets.brimwal.example/v1/linux-x86_64/release\": Could not resolve "
      "host: assets.brimwal.example";
  s.unreachable = true;
  f = frameFor(0, s);
  shot("failed", &f);

  s = updating();
  s.busy = false;
  s.ready = true;
  s.status = "The realm is ready";
  s.detail = "Your realm client is already up to date.  \u2022  game folder: /home/player/Brimwal";
  s.percent = 100;
  s.newsLabel = "HARVEST FESTIVAL";
  s.newsTitle = "THE LANTERN NIGHTS RETURN";
  s.newsBody =
      "Lanterns rise over the harbour of Vel Amar from Friday. Bring a friend, light a lantern and claim the "
      "festival cloak.";
  s.newsFooter = "LATEST REALM NEWS";
  if (!window.ui().showHero(dawnPicture())) {
    std::fprintf(stderr, "the hero picture did not decode\n");
    ok = false;
  }
  QCoreApplication::processEvents();
  f = frameFor(0, s);
  shot("content-loaded", &f);

  // News at the longest that signed content may carry: the title cut with "…", the body in whole
  // lines, the last cut with "…".
  s.newsLabel = "HARVEST FESTIVAL OF THE SEVEN HARBOURS";
  s.newsTitle = "THE LANTERN NIGHTS RETURN TO VEL AMAR AND TO EVERY HARBOUR OF THE REALM FROM FRIDAY ON";
  s.newsBody =
      "Lanterns rise over the harbour of Vel Amar from Friday. Bring a friend, light a lantern and claim the "
      "festival cloak. The harbour master opens the old lighthouse for the week, the ferries run all night, and "
      "the market on the quay sells lantern paper in every colour of the realm.";
  f = frameFor(0, s);
  shot("long-news", &f);

  // News that reads right to left: the whole card goes to the right.
  s.newsLabel = "\u0627\u0644\u0623\u062e\u0628\u0627\u0631";
  s.newsTitle = "\u0644\u064a\u0627\u0644\u064a \u0627\u0644\u0641\u0648\u0627\u0646\u064a\u0633";
  s.newsBody =
      "\u062a\u0631\u062a\u0641\u0639 \u0627\u0644\u0641\u0648\u0627\u0646\u064a\u0633 \u0641\u0648\u0642 "
      "\u0627\u0644\u0645\u064a\u0646\u0627\u0621 \u0645\u0646 \u064a\u0648\u0645 "
      "\u0627\u0644\u062c\u0645\u0639\u0629.";
  f = frameFor(0, s);
  shot("right-to-left-news", &f);

  // The same at its longest: the title cut with "…" at its left end, where it ends, the body in
  // whole lines of its taller script, the last ending in "…"; the launcher's own footer stays
  // on the left.
  const std::string arabicWords =
      "\u062a\u0631\u062a\u0641\u0639 \u0627\u0644\u0641\u0648\u0627\u0646\u064a\u0633 \u0641\u0648\u0642 "
      "\u0627\u0644\u0645\u064a\u0646\u0627\u0621 \u0645\u0646 \u064a\u0648\u0645 "
      "\u0627\u0644\u062c\u0645\u0639\u0629 ";
  s.newsTitle =
      "\u0644\u064a\u0627\u0644\u064a \u0627\u0644\u0641\u0648\u0627\u0646\u064a\u0633 "
      "\u062a\u0639\u0648\u062f \u0625\u0644\u0649 \u0643\u0644 \u0645\u064a\u0646\u0627\u0621 "
      "\u0641\u064a \u0627\u0644\u0645\u0645\u0644\u0643\u0629 \u0645\u0646 \u064a\u0648\u0645 "
      "\u0627\u0644\u062c\u0645\u0639\u0629";
  s.newsBody.clear();
  for (int i = 0; i < 8; ++i) s.newsBody += arabicWords;
  f = frameFor(0, s);
  shot("right-to-left-long-news", &f);
  return ok ? 0 : 1;
}
