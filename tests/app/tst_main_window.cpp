// The main window: its controls and where they sit, how they follow a resize, the keyboard, its
// font and icon. (A failure in a click handler, and the standard error box it brings, is in
// tests/subscriptions/tst_subscribe.cpp.)

#include "box_recorder.h"
#include "main_form.h"
#include "scripted_driver.h"

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>

using quorvel::app::TMainForm;
using quorvel::testing::BoxRecorder;
using quorvel::testing::ScriptedDriver;

namespace {

QList<QWidget *> controlsOf(const TMainForm &form) {
    return {form.GroupBox1, form.DeviceList,      form.GroupBox2,
            form.SubList,   form.Panel1,          form.Label1,
            form.PPIsEdit,  form.SubscribeButton, form.UnsubscribeButton,
            form.DummyPanel};
}

// The text a control shows, whatever kind of control it is.
QString textOf(const QWidget &control) {
    if (const auto *box = qobject_cast<const QGroupBox *>(&control))
        return box->title();
    if (const auto *label = qobject_cast<const QLabel *>(&control))
        return label->text();
    if (const auto *edit = qobject_cast<const QLineEdit *>(&control))
        return edit->text();
    if (const auto *button = qobject_cast<const QPushButton *>(&control))
        return button->text();
    return {};
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void window();
    void controls_data();
    void controls();
    void controlKinds();
    void resize_data();
    void resize();
    void tabOrder();
    void shortcuts();
    void screenReaderRoles();

private:
    void showActive();

    ScriptedDriver *driver_ = nullptr;
    std::optional<BoxRecorder> recorder_;
    std::unique_ptr<TMainForm> form_;
};

void TestMainWindow::init() {
    driver_ = &ScriptedDriver::install();
    driver_->cardCount = 1;
    driver_->cards = {{.result = 1, .deviceId = 0xC52, .nameSize = 8, .name = {"Board A\0", 8}}};
    recorder_.emplace();
    form_ = std::make_unique<TMainForm>(driver_->functions);
}

void TestMainWindow::cleanup() {
    form_.reset();
    recorder_.reset();
}

void TestMainWindow::showActive() {
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
}

void TestMainWindow::window() {
    QCOMPARE(form_->windowTitle(), QStringLiteral("Quorvel"));
    QCOMPARE(form_->size(), QSize(504, 160));

    QCOMPARE(form_->font().pixelSize(), 11);
    for (const QWidget *control : controlsOf(*form_))
        QVERIFY2(control->font() == form_->font(), qPrintable(control->objectName()));

    const QIcon icon = form_->windowIcon();
    QVERIFY(!icon.isNull());
    QVERIFY(icon.availableSizes().contains(QSize(32, 32)));

    showActive();
    QCOMPARE(form_->size(), QSize(504, 160));
}

void TestMainWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    QTest::newRow("GroupBox1") << "GroupBox1" << QByteArray("QGroupBox") << "MainForm"
                               << QRect(0, 0, 168, 160) << "Devices";
    QTest::newRow("DeviceList") << "DeviceList" << QByteArray("QListWidget") << "GroupBox1"
                                << QRect(8, 16, 152, 136) << QString();
    QTest::newRow("GroupBox2") << "GroupBox2" << QByteArray("QGroupBox") << "MainForm"
                               << QRect(168, 0, 168, 160) << "Subscriptions";
    QTest::newRow("SubList") << "SubList" << QByteArray("QListWidget") << "GroupBox2"
                             << QRect(8, 16, 152, 136) << QString();
    QTest::newRow("Panel1") << "Panel1" << QByteArray("QFrame") << "MainForm"
                            << QRect(336, 0, 168, 160) << QString();
    QTest::newRow("Label1") << "Label1" << QByteArray("QLabel") << "Panel1" << QRect(8, 8, 152, 17)
                            << "PPIs";
    QTest::newRow("PPIsEdit") << "PPIsEdit" << QByteArray("QLineEdit") << "Panel1"
                              << QRect(8, 24, 152, 21) << "1";
    QTest::newRow("SubscribeButton") << "SubscribeButton" << QByteArray("QPushButton") << "Panel1"
                                     << QRect(8, 48, 152, 25) << "&Subscribe";
    QTest::newRow("UnsubscribeButton") << "UnsubscribeButton" << QByteArray("QPushButton")
                                       << "Panel1" << QRect(8, 80, 152, 25) << "&Unsubscribe";
    QTest::newRow("DummyPanel") << "DummyPanel" << QByteArray("QFrame") << "Panel1"
                                << QRect(8, 112, 152, 40) << QString();
}

void TestMainWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QByteArray, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    const QList<QWidget *> named = form_->findChildren<QWidget *>(name);
    QCOMPARE(named.size(), 1);
    QWidget *control = named.first();
    QVERIFY(controlsOf(*form_).contains(control));
    QCOMPARE(QByteArray(control->metaObject()->className()), kind);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(textOf(*control), text);

    // The layout holds once the window is on the screen too.
    showActive();
    QCOMPARE(control->geometry(), geometry);
}

void TestMainWindow::controlKinds() {
    for (const QListWidget *list : {form_->DeviceList, form_->SubList}) {
        QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(!list->isSortingEnabled());
    }
    QCOMPARE(form_->Panel1->frameShape(), QFrame::NoFrame);
    QCOMPARE(form_->Label1->alignment(), Qt::AlignCenter);

    showActive();
    QVERIFY(form_->DummyPanel->isHidden());
    QVERIFY(!form_->DummyPanel->isVisible());
    QVERIFY(form_->Panel1->isVisible());
}

void TestMainWindow::resize_data() {
    QTest::addColumn<bool>("shownFirst");
    QTest::newRow("resized while shown") << true;
    QTest::newRow("resized before shown") << false;
}

void TestMainWindow::resize() {
    QFETCH(bool, shownFirst);
    if (shownFirst)
        showActive();
    form_->resize(704, 300);
    if (!shownFirst)
        showActive();
    QTRY_COMPARE(form_->size(), QSize(704, 300));

    // Only the middle column widens; every column takes the whole height.
    QCOMPARE(form_->GroupBox1->geometry(), QRect(0, 0, 168, 300));
    QCOMPARE(form_->GroupBox2->geometry(), QRect(168, 0, 368, 300));
    QCOMPARE(form_->Panel1->geometry(), QRect(536, 0, 168, 300));
    // The lists follow their column's width, never its height.
    QCOMPARE(form_->DeviceList->geometry(), QRect(8, 16, 152, 136));
    QCOMPARE(form_->SubList->geometry(), QRect(8, 16, 352, 136));
    QCOMPARE(form_->Label1->geometry(), QRect(8, 8, 152, 17));
    QCOMPARE(form_->PPIsEdit->geometry(), QRect(8, 24, 152, 21));
    QCOMPARE(form_->SubscribeButton->geometry(), QRect(8, 48, 152, 25));
    QCOMPARE(form_->UnsubscribeButton->geometry(), QRect(8, 80, 152, 25));
    // The hidden panel keeps its distance to every side of its column.
    QCOMPARE(form_->DummyPanel->geometry(), QRect(8, 112, 152, 180));

    form_->resize(504, 160);
    QTRY_COMPARE(form_->size(), QSize(504, 160));
    QCOMPARE(form_->GroupBox2->geometry(), QRect(168, 0, 168, 160));
    QCOMPARE(form_->SubList->geometry(), QRect(8, 16, 152, 136));
    QCOMPARE(form_->DummyPanel->geometry(), QRect(8, 112, 152, 40));
}

void TestMainWindow::tabOrder() {
    showActive();
    form_->DeviceList->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), form_->DeviceList);

    const QList<QWidget *> order{form_->SubList, form_->PPIsEdit, form_->SubscribeButton,
                                 form_->UnsubscribeButton, form_->DeviceList};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), next);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTRY_COMPARE(QApplication::focusWidget(), form_->UnsubscribeButton);
}

void TestMainWindow::shortcuts() {
    QCOMPARE(form_->SubscribeButton->shortcut(), QKeySequence(Qt::ALT | Qt::Key_S));
    QCOMPARE(form_->UnsubscribeButton->shortcut(), QKeySequence(Qt::ALT | Qt::Key_U));

    showActive();
    form_->DeviceList->setFocus();
    // Alt+S subscribes the selected card. A shortcut presses its button a moment later.
    QTest::keyClick(form_->DeviceList, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(driver_->callsOf("IRQMsgSubscribeData").size(), std::size_t{1});
    QCOMPARE(form_->SubList->count(), 1);
    // The subscription's receiver sits in the hidden panel, which stays hidden.
    QVERIFY(form_->DummyPanel->isHidden());

    // Alt+U ends the selected subscription.
    form_->SubList->setCurrentRow(0);
    QTest::keyClick(form_->DeviceList, Qt::Key_U, Qt::AltModifier);
    QTRY_COMPARE(driver_->callsOf("IRQMsgUnsubscribe").size(), std::size_t{1});
    QCOMPARE(form_->SubList->count(), 0);
    QCOMPARE(recorder_->descriptions(), QStringList{});
}

void TestMainWindow::screenReaderRoles() {
    const auto roleOf = [](QObject *object) {
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(object);
        return node ? node->role() : QAccessible::NoRole;
    };
    QCOMPARE(roleOf(form_.get()), QAccessible::Window);
    QCOMPARE(roleOf(form_->Panel1), QAccessible::Pane);
    QCOMPARE(roleOf(form_->DummyPanel), QAccessible::Pane);

    // Once the window has gone, a frame of another window is asked of its own window only.
    form_.reset();
    QWidget other;
    auto *frame = new QFrame(&other);
    QVERIFY(roleOf(frame) != QAccessible::Pane);
}

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
