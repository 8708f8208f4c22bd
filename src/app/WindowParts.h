#pragma once

// Small pieces the window's builders share.

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QProxyStyle>
#include <QSpinBox>
#include <QString>
#include <QToolTip>
#include <QWidget>
#include <climits>
#include <functional>
#include <string_view>

#include "settings/SettingsStore.h"

namespace corvalis {

// The password field is masked with '+'.
class PlusMaskStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '+';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Masks a password field with '+'; the style belongs to owner.
inline void maskWithPlus(QLineEdit* field, QObject* owner) {
    auto* mask = new PlusMaskStyle;
    mask->setParent(owner);
    field->setStyle(mask);
    field->setEchoMode(QLineEdit::Password);
}

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// The spin field of a setting, with that setting's range; equal bounds mean
// a field that takes any value.
inline QSpinBox* settingSpinBox(const char* name) {
    auto* box = named(new QSpinBox, name);
    const SettingKey& key = *findSettingByControl(name);
    if (key.min == key.max)
        box->setRange(INT_MIN, INT_MAX);
    else
        box->setRange(key.min, key.max);
    box->setValue(key.min);
    return box;
}

// A "?" panel. Its hint shows on hovering, and also on a click and on Space
// while the panel has the focus, so that it can be read without a mouse
// that hovers (a touch screen) and from the keyboard. Each way it stays up
// to 15 seconds.
class HelpPanel : public QLabel {
public:
    static constexpr int hintMs = 15000;

    HelpPanel() : QLabel(QStringLiteral("?")) {
        setFixedSize(21, 21);
        setAlignment(Qt::AlignCenter);
        setFrameShape(QFrame::Panel);
        setFocusPolicy(Qt::StrongFocus);
        setStyleSheet(
            QStringLiteral("QLabel { color: navy; font: bold 9pt Arial; }"
                           "QLabel:focus { border: 1px solid navy; }"));
        setToolTipDuration(hintMs);
    }

    void showHint() {
        QToolTip::showText(mapToGlobal(QPoint(0, height())), toolTip(), this, QRect(), hintMs);
    }

protected:
    // On the release: Qt takes the hint down on every press of a key or a
    // mouse button, the focus coming in with the click included.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            showHint();
        QLabel::mouseReleaseEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Space) return event->accept();
        QLabel::keyPressEvent(event);
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
            showHint();
            return event->accept();
        }
        QLabel::keyReleaseEvent(event);
    }
};

inline QLabel* helpPanel(const char* name) {
    return named(new HelpPanel, name);
}

// In its own colour, by the palette: a style sheet would set the desktop's
// font on the label for good.
inline void colourText(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// Bold, in its own colour.
inline void colourBold(QLabel* label, const QColor& colour) {
    colourText(label, colour);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
}

// A "LOCKOUT" label, hidden until its alert locks out. Its room stays when
// it is hidden, so that nothing on the page moves when a lockout comes or
// goes.
inline QLabel* lockoutLabel(const char* name) {
    auto* lockout = named(new QLabel(QStringLiteral("LOCKOUT")), name);
    colourText(lockout, Qt::red);
    QSizePolicy keepsRoom = lockout->sizePolicy();
    keepsRoom.setRetainSizeWhenHidden(true);
    lockout->setSizePolicy(keepsRoom);
    lockout->hide();
    return lockout;
}

inline QFrame* divider(const char* name) {
    auto* line = named(new QFrame, name);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setFixedHeight(3);
    return line;
}

inline QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// A field's label. It names the field for assistive technology, which
// otherwise announces the group's name.
inline QLabel* labelFor(const QString& text, QWidget* field) {
    auto* label = new QLabel(text);
    label->setBuddy(field);
    return label;
}

// Runs onExit each time the focus moves from the field to another control of
// the same window. QLineEdit's editingFinished is no such exit: it fires on
// Return with the focus still in the field, when the window loses the focus,
// and even while the window is being destroyed, yet not for a field left
// unchanged since it last fired. The window losing the focus (to another
// window, a menu or a message box) and the field going away with the window
// are no exit.
class FocusExit : public QObject {
public:
    FocusExit(QWidget* field, std::function<void()> onExit)
        : QObject(field), field_(field), onExit_(std::move(onExit)) {
        field->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == field_ && event->type() == QEvent::FocusOut) {
            QWidget* now = QApplication::focusWidget();
            if (now && now != field_ && now->window() == field_->window()) onExit_();
        }
        return false;
    }

private:
    QWidget* field_;
    std::function<void()> onExit_;
};

}  // namespace corvalis
