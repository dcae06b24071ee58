// Small widgets and label helpers every screen of the window uses: text conversion, themed
// labels, a clickable label and the logo canvas.
#pragma once

#include "hub/theme.hpp"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

class QLayout;
class QMessageBox;
class QVBoxLayout;

namespace korvane::hub {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }
QString tr_key(std::string_view key);

QLabel* make_label(const QString& text, theme::FontKind kind, const char* colour, QWidget* parent,
                   const char* background = nullptr);
void set_label_colour(QLabel* label, const char* colour);
// A transparent container: it takes the background of the card or dialog it sits in.
QWidget* plain_widget(QWidget* parent);
// A header badge: text, text colour on a background, with the badges' padding.
void set_badge(QLabel* badge, const QString& text, const char* colour, const char* background);

// A label that runs an action when clicked with the left button.
class ClickLabel : public QLabel {
 public:
  ClickLabel(const QString& text, std::function<void()> action, QWidget* parent);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> action_;
};

// A small canvas with the shield logo at its centre.
class LogoCanvas : public QWidget {
 public:
  LogoCanvas(int side, double logo_size, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double logo_size_;
};

// The window's message box of a kind ("info", "warning", "error" or "question", which has
// the buttons "Sim" and "Não"), not yet shown.
QMessageBox* new_message_box(const std::string& kind, const QString& title, const QString& text, QWidget* owner);

// Takes every item out of a layout; its widgets are hidden at once and deleted later.
void empty_layout(QLayout* layout);

// A card (CARD background, LINE border) filling `parent`, with the given inner margins;
// gives the card's vertical layout.
QVBoxLayout* fill_with_card(QWidget* parent, int margin_x, int margin_y);

}  // namespace korvane::hub
