// The hub's one look: palette and fonts as named constants, the style sheet that gives
// every widget kind its themed form, four widget factories (entry and three buttons) and
// the images the program draws itself (shield logo, smoothed rounded box, check box).
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

class QApplication;
class QLineEdit;
class QPainter;
class QPushButton;
class QWidget;

namespace korvane::hub::theme {

inline constexpr char BG[] = "#000000";
inline constexpr char CARD[] = "#080808";
inline constexpr char CARD_RAISED[] = "#0f0f0f";
inline constexpr char FIELD[] = "#050505";
inline constexpr char LINE[] = "#1f1f1f";
inline constexpr char LINE_STRONG[] = "#383838";
inline constexpr char TEXT[] = "#ffffff";
inline constexpr char TEXT_SOFT[] = "#a3a3a3";
inline constexpr char MUTED[] = "#767676";
inline constexpr char DIM[] = "#525252";
inline constexpr char ACCENT[] = "#ffffff";
inline constexpr char ACCENT_HOVER[] = "#e5e5e5";
inline constexpr char ACCENT_PRESSED[] = "#cccccc";
inline constexpr char ACCENT_DISABLED[] = "#262626";
inline constexpr char ACCENT_DARK[] = "#000000";
inline constexpr char OK_GREEN[] = "#10b981";
inline constexpr char DANGER[] = "#ef4444";
inline constexpr char ERR[] = "#ef4444";
inline constexpr char DANGER_DARK[] = "#2a090c";
inline constexpr char DANGER_SOLID[] = "#dc2626";
inline constexpr char DANGER_SOLID_HOVER[] = "#b91c1c";
inline constexpr char WARNING[] = "#f59e0b";
inline constexpr char HOVER[] = "#141414";
inline constexpr char SELECTION_BG[] = "#1f1f1f";
inline constexpr int RADIUS_CONTROL = 9;
inline constexpr int RADIUS_CARD = 13;

// "Segoe UI" on Windows, the system's default sans font elsewhere.
QString font_family();
QString mono_family();
enum class FontKind { normal, bold, title, head, heading, small, small_bold, tiny, tiny_bold, mono };
QFont font(FontKind kind);

// The application's style sheet (every themed widget kind; object names pick variants).
QString style_sheet();
// Fonts, palette and style sheet on the whole application.
void apply_theme(QApplication& app);

// Widget factories.
QLineEdit* styled_entry(QWidget* parent);
QPushButton* primary_button(const QString& text, QWidget* parent);
QPushButton* ghost_button(const QString& text, QWidget* parent);
QPushButton* danger_button(const QString& text, QWidget* parent);

// A label's colours as a style sheet fragment: "color: ...; background: ...".
QString colours(const char* text, const char* background);

// Drawn images.
// The shield with the hash sign, centred on (cx, cy), on a 32-unit grid scaled to size.
void draw_official_logo(QPainter& painter, double cx, double cy, double size = 32, const QColor& colour = Qt::white);
// Line widths of the logo at a size: {shield, hash lines}.
std::pair<double, double> logo_line_widths(double size);
// An antialiased rounded rectangle drawn at 4x and reduced smoothly.
QImage rounded_box(int width, int height, int radius, const QColor& fill, const QColor& outline, int border = 1);
// Inner radius of the box's fill at 4x: 4·(radius − border), never negative.
int inner_radius_4x(int radius, int border);
QImage checkbox_image(bool checked, int size = 18, int gap_left = 4, int gap_right = 10);
// A logo image file scaled to `width` (height rounded, at least 1); null when unreadable.
QImage load_logo(const QString& path, int width);

}  // namespace korvane::hub::theme
