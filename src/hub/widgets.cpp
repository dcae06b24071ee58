#include "hub/widgets.hpp"

#include "i18n/i18n.hpp"

#include <QFrame>
#include <QMessageBox>
#include <QPushButton>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace korvane::hub {

QString tr_key(std::string_view key) { return qs(i18n::t(key)); }

QLabel* make_label(const QString& text, theme::FontKind kind, const char* colour, QWidget* parent,
                   const char* background) {
  auto* label = new QLabel(text, parent);
  label->setFont(theme::font(kind));
  if (background)
    label->setStyleSheet(theme::colours(colour, background));
  else
    set_label_colour(label, colour);
  return label;
}

void set_label_colour(QLabel* label, const char* colour) {
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(colour)));
}

QWidget* plain_widget(QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setObjectName(QStringLiteral("plain"));
  return widget;
}

void set_badge(QLabel* badge, const QString& text, const char* colour, const char* background) {
  badge->setText(text);
  badge->setStyleSheet(theme::colours(colour, background) + QStringLiteral(" padding: 2px 8px;"));
}

ClickLabel::ClickLabel(const QString& text, std::function<void()> action, QWidget* parent)
    : QLabel(text, parent), action_(std::move(action)) {
  setCursor(Qt::PointingHandCursor);
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && action_) action_();
}

LogoCanvas::LogoCanvas(int side, double logo_size, QWidget* parent) : QWidget(parent), logo_size_(logo_size) {
  setFixedSize(side, side);
  setObjectName(QStringLiteral("plain"));
}

void LogoCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  theme::draw_official_logo(painter, width() / 2.0, height() / 2.0, logo_size_, QColor(theme::TEXT));
}

QMessageBox* new_message_box(const std::string& kind, const QString& title, const QString& text, QWidget* owner) {
  const QMessageBox::Icon icon = kind == "question" ? QMessageBox::Question
                                 : kind == "error"  ? QMessageBox::Critical
                                 : kind == "warning" ? QMessageBox::Warning
                                                     : QMessageBox::Information;
  auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, owner);
  if (kind == "question") {
    box->addButton(QStringLiteral("Sim"), QMessageBox::YesRole);
    box->setDefaultButton(box->addButton(QStringLiteral("Não"), QMessageBox::NoRole));
  } else {
    box->addButton(QMessageBox::Ok);
  }
  return box;
}

void empty_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

QVBoxLayout* fill_with_card(QWidget* parent, int margin_x, int margin_y) {
  auto* outer = new QVBoxLayout(parent);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new QFrame(parent);
  card->setObjectName(QStringLiteral("card"));
  outer->addWidget(card);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(margin_x, margin_y, margin_x, margin_y);
  column->setSpacing(0);
  return column;
}

}  // namespace korvane::hub
