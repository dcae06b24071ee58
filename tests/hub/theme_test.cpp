// The drawn images and sizes of the theme: logo line widths by size, the rounded box's
// inner radius, logo files scaled to a width, the check box image, and the logo drawn on a
// canvas (centred, in the given colour).
#include "hub/theme.hpp"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <unistd.h>

namespace korvane::hub::theme {
namespace {

TEST(Theme, LogoLineWidthsFollowTheSize) {
  const std::tuple<double, double, double> cases[] = {{32, 2, 1.5}, {36, 2, 1.5}, {64, 4, 3}, {24, 2, 1.5}};
  for (const auto& [size, shield, hash] : cases) {
    EXPECT_EQ(logo_line_widths(size), std::make_pair(shield, hash)) << size;
  }
}

TEST(Theme, RoundedBoxInnerRadiusIsNeverNegative) {
  EXPECT_EQ(inner_radius_4x(5, 1), 16);
  EXPECT_EQ(inner_radius_4x(0, 1), 0);
  const QImage box = rounded_box(40, 20, RADIUS_CONTROL, QColor(FIELD), QColor(LINE_STRONG));
  ASSERT_EQ(box.size(), QSize(40, 20));
  EXPECT_EQ(qAlpha(box.pixel(0, 0)), 0);                      // the rounded corner stays clear
  EXPECT_EQ(QColor(box.pixel(20, 10)).name(), QString(FIELD));  // the fill inside the border
}

TEST(Theme, LogoFilesScaleToTheWidthWithAtLeastOnePixelOfHeight) {
  const QString dir = QDir::tempPath() + QStringLiteral("/korvane-theme-%1").arg(::getpid());
  QDir().mkpath(dir);
  QImage wide(400, 100, QImage::Format_RGB32);
  wide.fill(Qt::white);
  ASSERT_TRUE(wide.save(dir + "/wide.png"));
  QImage thin(3, 1, QImage::Format_RGB32);
  thin.fill(Qt::white);
  ASSERT_TRUE(thin.save(dir + "/thin.png"));
  EXPECT_EQ(load_logo(dir + "/wide.png", 120).size(), QSize(120, 30));
  EXPECT_EQ(load_logo(dir + "/thin.png", 1).size(), QSize(1, 1));
  EXPECT_TRUE(load_logo(dir + "/missing.png", 120).isNull());
  QDir(dir).removeRecursively();
}

TEST(Theme, CheckBoxAndLogoDrawing) {
  EXPECT_EQ(checkbox_image(true).size(), QSize(4 + 18 + 10, 18));
  EXPECT_EQ(qAlpha(checkbox_image(false).pixel(1, 9)), 0);  // the left gap is transparent

  QImage canvas(44, 44, QImage::Format_ARGB32);
  canvas.fill(Qt::black);
  QPainter painter(&canvas);
  draw_official_logo(painter, 22, 22, 36, Qt::white);
  painter.end();
  // The shield's top point (0, -13 on the grid) is drawn; the far corner is not.
  EXPECT_GT(qRed(canvas.pixel(22, 7)), 100);
  EXPECT_EQ(qRed(canvas.pixel(1, 1)), 0);
}

}  // namespace
}  // namespace korvane::hub::theme
