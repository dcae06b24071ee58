#include "hub/theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPolygonF>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace korvane::hub::theme {

namespace {

constexpr int SUPERSAMPLE = 4;

QColor colour(const char* hex) { return QColor(QString::fromLatin1(hex)); }

QPushButton* make_button(const QString& text, const char* variant, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(variant));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

QString font_family() {
#ifdef _WIN32
  return QStringLiteral("Segoe UI");
#else
  return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
#endif
}

QString mono_family() {
#ifdef _WIN32
  return QStringLiteral("Consolas");
#else
  return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
#endif
}

QFont font(FontKind kind) {
  struct Shape {
    int points;
    bool bold;
  };
  Shape shape{10, false};
  switch (kind) {
    case FontKind::normal: shape = {10, false}; break;
    case FontKind::bold: shape = {10, true}; break;
    case FontKind::title: shape = {16, true}; break;
    case FontKind::head: shape = {14, true}; break;
    case FontKind::heading: shape = {12, true}; break;
    case FontKind::small: shape = {9, false}; break;
    case FontKind::small_bold: shape = {9, true}; break;
    case FontKind::tiny: shape = {8, false}; break;
    case FontKind::tiny_bold: shape = {8, true}; break;
    case FontKind::mono: shape = {10, false}; break;
  }
  QFont out(kind == FontKind::mono ? mono_family() : font_family(), shape.points);
  out.setBold(shape.bold);
  return out;
}

QString colours(const char* text, const char* background) {
  return QStringLiteral("color: %1; background: %2;").arg(QString::fromLatin1(text), QString::fromLatin1(background));
}

QString style_sheet() {
  // Placeholders: %1 BG, %2 CARD, %3 CARD_RAISED, %4 FIELD, %5 LINE, %6 LINE_STRONG,
  // %7 TEXT, %8 MUTED, %9 DIM.
  QString sheet = QStringLiteral(R"(
QWidget { background: %1; color: %7; }
QWidget:disabled { color: %9; }
QFrame#card { background: %2; border: 1px solid %5; }
QFrame#card QLabel, QFrame#card QWidget#plain { background: %2; }
QFrame#header { background: %2; border: 1px solid %5; }
QFrame#header QLabel, QFrame#header QWidget#plain { background: %2; }
QFrame#raised { background: %3; border: 1px solid %5; }
QFrame#notes { background: #050505; border: 1px solid %5; }
QFrame#banner { background: #181206; border: 0; }
QDialog#update_dialog { background: %2; }
QDialog#update_dialog QWidget#plain { background: %2; }
QLabel { background: transparent; }
QLineEdit { background: %4; color: %7; border: 1px solid %6; padding: 7px 10px; selection-background-color: #1f1f1f; }
QLineEdit:focus { border: 1px solid #ffffff; }
QPushButton { background: %3; color: %7; border: 1px solid %6; padding: 6px 12px; }
QPushButton:hover { background: #1c1c1c; }
QPushButton:pressed { background: #141414; }
QPushButton:disabled { background: %2; color: %9; }
QPushButton#primary { background: #ffffff; color: #000000; border: 0; padding: 7px 14px; font-weight: bold; }
QPushButton#primary:hover { background: #e5e5e5; }
QPushButton#primary:pressed { background: #cccccc; }
QPushButton#primary:disabled { background: #262626; color: %8; }
QPushButton#ghost { background: %3; color: #a3a3a3; border: 0; padding: 6px 12px; }
QPushButton#ghost:hover, QPushButton#ghost:pressed { background: #202020; color: %7; }
QPushButton#danger { background: #dc2626; color: #ffffff; border: 0; padding: 6px 12px; font-weight: bold; }
QPushButton#danger:hover, QPushButton#danger:pressed { background: #b91c1c; }
QTreeWidget { background: %2; alternate-background-color: %2; color: %7; border: 1px solid %5; outline: 0; }
QTreeWidget::item { height: 28px; border: 0; }
QTreeWidget::item:selected { background: #1f1f1f; color: %7; }
QHeaderView { background: #050505; }
QHeaderView::section { background: #050505; color: %8; border: 0; border-bottom: 1px solid %5; padding: 7px 8px; font-weight: bold; }
QHeaderView::section:hover { background: %3; color: %7; }
QScrollBar:vertical { background: %1; width: 12px; margin: 0; }
QScrollBar::handle:vertical { background: %6; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QProgressBar { background: %4; border: 1px solid %5; color: %7; text-align: center; }
QProgressBar::chunk { background: #ffffff; }
QComboBox { background: %4; color: %7; border: 1px solid %6; padding: 5px 10px; }
QComboBox QAbstractItemView { background: %4; color: %7; selection-background-color: #1f1f1f; border: 0; }
QToolTip { background: %3; color: %7; border: 1px solid %6; }
)");
  return sheet.arg(QString::fromLatin1(BG), QString::fromLatin1(CARD), QString::fromLatin1(CARD_RAISED),
                   QString::fromLatin1(FIELD), QString::fromLatin1(LINE), QString::fromLatin1(LINE_STRONG),
                   QString::fromLatin1(TEXT), QString::fromLatin1(MUTED), QString::fromLatin1(DIM));
}

void apply_theme(QApplication& app) {
  app.setStyle(QStringLiteral("Fusion"));
  app.setFont(font(FontKind::normal));
  QPalette palette;
  palette.setColor(QPalette::Window, colour(BG));
  palette.setColor(QPalette::WindowText, colour(TEXT));
  palette.setColor(QPalette::Base, colour(FIELD));
  palette.setColor(QPalette::AlternateBase, colour(CARD));
  palette.setColor(QPalette::Text, colour(TEXT));
  palette.setColor(QPalette::Button, colour(CARD_RAISED));
  palette.setColor(QPalette::ButtonText, colour(TEXT));
  palette.setColor(QPalette::Highlight, colour(SELECTION_BG));
  palette.setColor(QPalette::HighlightedText, colour(TEXT));
  palette.setColor(QPalette::Disabled, QPalette::Text, colour(DIM));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, colour(DIM));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, colour(DIM));
  app.setPalette(palette);
  app.setStyleSheet(style_sheet());
}

QLineEdit* styled_entry(QWidget* parent) {
  auto* entry = new QLineEdit(parent);
  entry->setFont(font(FontKind::normal));
  return entry;
}

QPushButton* primary_button(const QString& text, QWidget* parent) {
  auto* button = make_button(text, "primary", parent);
  button->setFont(font(FontKind::bold));
  return button;
}

QPushButton* ghost_button(const QString& text, QWidget* parent) {
  auto* button = make_button(text, "ghost", parent);
  button->setFont(font(FontKind::normal));
  return button;
}

QPushButton* danger_button(const QString& text, QWidget* parent) {
  auto* button = make_button(text, "danger", parent);
  button->setFont(font(FontKind::bold));
  return button;
}

std::pair<double, double> logo_line_widths(double size) {
  const double scale = size / 32.0;
  return {std::max(2.0, std::floor(2.0 * scale)), std::max(1.5, std::floor(1.5 * scale))};
}

void draw_official_logo(QPainter& painter, double cx, double cy, double size, const QColor& colour) {
  const double scale = size / 32.0;
  const auto [shield_width, hash_width] = logo_line_widths(size);
  auto at = [&](double x, double y) { return QPointF(cx + x * scale, cy + y * scale); };
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  QPen pen(colour, shield_width);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  QPolygonF shield;
  for (auto [x, y] : {std::pair{0.0, -13.0}, {-10.0, -9.0}, {-10.0, 0.0}, {-6.0, 8.0}, {0.0, 13.0}, {6.0, 8.0},
                      {10.0, 0.0}, {10.0, -9.0}})
    shield << at(x, y);
  painter.drawPolygon(shield);
  pen.setWidthF(hash_width);
  painter.setPen(pen);
  painter.drawLine(at(-5.5, -2.5), at(5.5, -2.5));
  painter.drawLine(at(-5.5, 2), at(5.5, 2));
  painter.drawLine(at(-2.2, -5.5), at(-3.2, 5));
  painter.drawLine(at(3.2, -5.5), at(2.2, 5));
  painter.restore();
}

int inner_radius_4x(int radius, int border) { return std::max(0, SUPERSAMPLE * (radius - border)); }

QImage rounded_box(int width, int height, int radius, const QColor& fill, const QColor& outline, int border) {
  QImage big(SUPERSAMPLE * width, SUPERSAMPLE * height, QImage::Format_ARGB32_Premultiplied);
  big.fill(Qt::transparent);
  {
    QPainter painter(&big);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    const QRectF outer(0, 0, big.width(), big.height());
    const double r = SUPERSAMPLE * radius;
    if (outline.isValid() && border > 0) {
      painter.setBrush(outline);
      painter.drawRoundedRect(outer, r, r);
      const double inset = SUPERSAMPLE * border;
      const QRectF inner = outer.adjusted(inset, inset, -inset, -inset);
      const double inner_r = inner_radius_4x(radius, border);
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      painter.setBrush(fill.isValid() ? fill : QColor(Qt::transparent));
      painter.drawRoundedRect(inner, inner_r, inner_r);
    } else if (fill.isValid()) {
      painter.setBrush(fill);
      painter.drawRoundedRect(outer, r, r);
    }
  }
  return big.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage checkbox_image(bool checked, int size, int gap_left, int gap_right) {
  QImage box = checked ? rounded_box(size, size, 5, colour(ACCENT), colour(ACCENT), 1)
                       : rounded_box(size, size, 5, colour(FIELD), QColor(QStringLiteral("#404040")), 1);
  if (checked) {
    QImage mark(SUPERSAMPLE * size, SUPERSAMPLE * size, QImage::Format_ARGB32_Premultiplied);
    mark.fill(Qt::transparent);
    {
      QPainter painter(&mark);
      painter.setRenderHint(QPainter::Antialiasing, true);
      const double s = size / 18.0 * SUPERSAMPLE;
      QPen pen(colour(ACCENT_DARK), std::max(2.0, std::floor(2.4 * s)));
      pen.setJoinStyle(Qt::RoundJoin);
      pen.setCapStyle(Qt::RoundCap);
      painter.setPen(pen);
      const QPointF points[] = {QPointF(std::floor(4.6 * s), std::floor(9.4 * s)),
                                QPointF(std::floor(7.6 * s), std::floor(12.6 * s)),
                                QPointF(std::floor(13.6 * s), std::floor(5.6 * s))};
      painter.drawPolyline(points, 3);
    }
    QPainter painter(&box);
    painter.drawImage(0, 0, mark.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  QImage out(gap_left + size + gap_right, size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.drawImage(gap_left, 0, box);
  return out;
}

QImage load_logo(const QString& path, int width) {
  QImage image(path);
  if (image.isNull() || image.width() <= 0 || width <= 0) return {};
  const double exact = static_cast<double>(image.height()) * width / image.width();
  const int height = std::max(1, static_cast<int>(std::nearbyint(exact)));
  return image.convertToFormat(QImage::Format_ARGB32).scaled(width, height, Qt::IgnoreAspectRatio,
                                                             Qt::SmoothTransformation);
}

}  // namespace korvane::hub::theme
