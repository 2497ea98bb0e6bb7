// The small controls drawn offscreen: colours, the gradient band, the
// stepping indicator and the length-limiting formatter.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include "gui/qt/NXProgress.h"
#include "gui/qt/QtColor.h"
#include "gui/qt/ShortTextFormatter.h"

namespace nexalis::gui::qt {
namespace {

using namespace std::chrono_literals;

// Draws the widget into an image of its own size. The fill is needed because a new QImage holds
// uninitialised pixels, and whatever the widget leaves unpainted would otherwise differ from run
// to run.
QImage rendered(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  widget.render(&image);
  return image;
}

class QtControlsTest : public ::testing::Test {};

TEST_F(QtControlsTest, ColoursAndTheGradientBand) {
  EXPECT_EQ(toQColor(colorWithInt(0x007AFF)), QColor(0x00, 0x7A, 0xFF));
  EXPECT_EQ(toQColor(colorWithHex("#e9e9e9")).rgb(), QColor(0xE9, 0xE9, 0xE9).rgb());
  // The packed integer has no alpha part, so the result must come out opaque.
  EXPECT_EQ(toQColor(colorWithInt(0x123456)).alpha(), 255);

  TarvelonGradientView band;
  band.resize(200, 10);
  const QImage image = rendered(band);
  const QColor left = image.pixelColor(0, 5);
  const QColor right = image.pixelColor(199, 5);
  // The tolerance of 6 is the sum over the three channels. It leaves room for rounding and for
  // pixel centres lying half a pixel inside the gradient's ends; red changes by 84 over 200
  // pixels, about 0.4 a pixel.
  EXPECT_LE(std::abs(left.red() - 0x21) + std::abs(left.green() - 0xB9) + std::abs(left.blue() - 0xF1), 6);
  EXPECT_LE(std::abs(right.red() - 0x75) + std::abs(right.green() - 0x1C) + std::abs(right.blue() - 0xDF), 6);
  // Left to right only: every row is the same.
  EXPECT_EQ(image.pixel(100, 0), image.pixel(100, 9));
}

// A 20x20 picture, red in its top-left quarter and white elsewhere.
QPixmap quarterPicture() {
  QImage image(20, 20, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.fillRect(0, 0, 10, 10, Qt::red);
  // Painting has to finish before the image is converted, as the painter still holds it until
  // then.
  painter.end();
  return QPixmap::fromImage(image);
}

TEST_F(QtControlsTest, ProgressTurnsAQuarterPerStep) {
  NXProgress progress;
  progress.setProgressImage(quarterPicture());
  progress.resize(20, 20);
  // Where the red quarter is after 0, 1, 2, 3 quarter turns (clockwise).
  const QPoint red[] = {{5, 5}, {15, 5}, {15, 15}, {5, 15}};
  // Five passes for four positions: the last one, step 4, expects angle 0 and checks that the
  // angle wraps round.
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(progress.angle(), step % 4);
    const QImage image = rendered(progress);
    // Each probe is the centre of a quarter, away from edges that scaling or smoothing could blur.
    // Checking all four also shows that the red has left its former place.
    for (int quarter = 0; quarter < 4; ++quarter) {
      const QColor expected = quarter == step % 4 ? QColor(Qt::red) : QColor(Qt::white);
      EXPECT_EQ(image.pixelColor(red[quarter]), expected) << "quarter " << quarter;
    }
    progress.rotate();
  }
}

TEST_F(QtControlsTest, ProgressStartsOnceAndResumesFromItsAngle) {
  QWidget window;
  auto* progress = new NXProgress(&window);
  // Hidden explicitly, so that showing the window does not show the indicator and its later
  // visibility can come from start() alone.
  progress->setHidden(true);
  window.show();
  EXPECT_FALSE(progress->isRunning());

  progress->start();
  const QTimer* timer = progress->timer();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 250);
  EXPECT_TRUE(timer->isActive());
  EXPECT_TRUE(progress->isVisible());
  // A second start must keep the running timer: the same pointer and a single QTimer child show
  // that no other was added.
  progress->start();
  EXPECT_EQ(progress->timer(), timer);
  EXPECT_EQ(progress->findChildren<QTimer*>().size(), 1);

  progress->rotate();
  progress->stop();
  EXPECT_FALSE(progress->isRunning());
  EXPECT_TRUE(progress->isHidden());
  // Checked without returning to the event loop, so stop() has to remove the timer at once and not
  // by a deferred delete. The angle stays at 1 for the next start.
  EXPECT_EQ(progress->findChildren<QTimer*>().size(), 0);
  EXPECT_EQ(progress->angle(), 1);

  progress->setStepInterval(1ms);
  progress->start();
  EXPECT_EQ(progress->angle(), 1);
  // The angle wraps after four steps, so if the wait misses a 2 between two checks, it comes round
  // again.
  EXPECT_TRUE(QTest::qWaitFor([&] { return progress->angle() == 2; }, 5000));
  progress->stop();
  const int stopped = progress->angle();
  // A tick still pending after stop() would be delivered here and move the angle.
  QCoreApplication::processEvents();
  EXPECT_EQ(progress->angle(), stopped);
}

TEST_F(QtControlsTest, FormatterCountsCharactersAsPeopleSeeThem) {
  ShortTextFormatter formatter;
  struct Case {
    QString text;
    int characters;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {QString::fromUtf8("e\u0301t\u00E9"), 3},  // e + combining acute, t, é
      {QString::fromUtf8("\U0001F600a"), 2},     // a character outside the basic plane
      {QString::fromUtf8("\U0001F1E9\U0001F1EA"), 1},  // a flag of two regional indicators
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(ShortTextFormatter::characterCount(c.text), c.characters);
  }

  // No limit has been set yet, so any length passes.
  EXPECT_TRUE(formatter.isPartialStringValid(QString(10000, 'x')));
  formatter.setMaxLength(3);
  EXPECT_TRUE(formatter.isPartialStringValid("abc"));
  EXPECT_FALSE(formatter.isPartialStringValid("abcd"));
  // Four UTF-16 units but three visible characters, because the accent joins the "e"; the "x" in
  // the next check makes a fourth.
  EXPECT_TRUE(formatter.isPartialStringValid(QString::fromUtf8("abe\u0301")));
  EXPECT_FALSE(formatter.isPartialStringValid(QString::fromUtf8("abe\u0301x")));
}

// A limit in bytes of UTF-8 counts what a letter takes there: one byte for
// "a", two for "é", three for "€", four for a character outside the basic
// plane.
TEST_F(QtControlsTest, FormatterLimitsBytesOfUtf8) {
  ShortTextFormatter formatter;
  formatter.setMaxBytes(6);
  struct Case {
    QString text;
    bool taken;
  };
  // Mostly pairs at 6 bytes and one above: three "é" take 2+2+2 and pass, a further "a" makes 7
  // and fails. In the same way two "€" take 3+3, and the emoji with "ab" takes 4+1+1.
  const Case cases[] = {
      {"abcdef", true},
      {"abcdefg", false},
      {QString::fromUtf8("\u00E9\u00E9\u00E9"), true},
      {QString::fromUtf8("\u00E9\u00E9\u00E9a"), false},
      {QString::fromUtf8("\u20AC\u20AC"), true},
      {QString::fromUtf8("\u20AC\u20ACa"), false},
      {QString::fromUtf8("\U0001F600ab"), true},
      {QString::fromUtf8("\U0001F600abc"), false},
      {QString(4000, QLatin1Char('x')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.left(20).toStdString());
    EXPECT_EQ(formatter.isPartialStringValid(c.text), c.taken);
  }
  // Both limits hold at once.
  formatter.setMaxLength(2);
  // Three bytes fit the limit of 6 but three characters exceed 2; the two "€" meet both limits
  // exactly.
  EXPECT_FALSE(formatter.isPartialStringValid("abc"));
  EXPECT_TRUE(formatter.isPartialStringValid(QString::fromUtf8("\u20AC\u20AC")));
}

TEST_F(QtControlsTest, AFieldRefusesTheEditOverTheLimit) {
  QLineEdit field;
  ShortTextFormatter formatter;
  formatter.setMaxLength(3);
  field.setValidator(&formatter);
  // QLineEdit drops an edit its validator calls invalid, so the "d" never arrives.
  QTest::keyClicks(&field, "abcd");
  EXPECT_EQ(field.text(), "abc");
  field.setCursorPosition(1);
  // Inserting in the middle would give "axbc", four characters, so the whole edit is refused
  // instead of the end being cut off.
  QTest::keyClicks(&field, "x");
  EXPECT_EQ(field.text(), "abc");
  // The cursor is still behind the "a". Backspace leaves "bc", which makes room for the "x" in
  // front.
  QTest::keyClick(&field, Qt::Key_Backspace);
  QTest::keyClicks(&field, "x");
  EXPECT_EQ(field.text(), "xbc");
}

}  // namespace
}  // namespace nexalis::gui::qt
