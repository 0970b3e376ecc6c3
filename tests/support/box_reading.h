#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStringList>
#include <QTimer>

namespace quorvel::testing {

// The message box that is open now, or null.
inline QMessageBox *OpenMessageBox() {
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
        return box;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

// The text that an open box shows, read as a screen reader reads it: the rendered text of its
// label, or of the scrolling view that stands in for the label when the text is too tall.
inline QString ShownText(const QMessageBox &box) {
    for (QPlainTextEdit *view : box.findChildren<QPlainTextEdit *>())
        if (view->isVisible())
            if (QAccessibleTextInterface *text =
                    QAccessible::queryAccessibleInterface(view)->textInterface())
                return text->text(0, text->characterCount());
    for (QLabel *label : box.findChildren<QLabel *>())
        if (label->isVisible() && !label->text().isEmpty())
            return QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name);
    return {};
}

// Whether the whole box, frame included, lies on its screen's free area, and its OK button
// with it.
inline bool FitsItsScreen(const QMessageBox &box) {
    const QRect area = box.screen()->availableGeometry();
    const QAbstractButton *ok = box.button(QMessageBox::Ok);
    return area.contains(box.frameGeometry()) &&
           (!ok ||
            (ok->isVisible() && area.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()))));
}

// While it exists, answers every real box that opens with OK, after noting what it showed.
class BoxReader {
public:
    BoxReader() {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this] { answer(); });
        poll_.start();
    }

    QStringList shown; // one text per box, in the order they opened

private:
    void answer() {
        QMessageBox *box = OpenMessageBox();
        if (!box)
            return;
        shown.append(ShownText(*box));
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

    QTimer poll_;
};

} // namespace quorvel::testing
