// Notifications from the driver library: each refreshes its own subscription's line in place,
// one for an ended subscription is reported, and they go on arriving while a box is open. (What
// the message's parameters may hold is in tests/faults.)

#include "window_fixture.h"

#include "subscription_data.h"

#include "quorvel_messages.h"

#include <QApplication>
#include <QClipboard>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdint>

using quorvel::testing::ExpectedLine;
using quorvel::testing::ScriptedDriver;
using quorvel::testing::ToQString;
using quorvel::testing::WindowFixture;

namespace {

// What the library does at an interrupt, with the parameters of the notification chosen freely.
int32_t notify(const ScriptedDriver::Call &subscribed, uint8_t seed, uintptr_t wParam,
               intptr_t lParam) {
    for (uint32_t i = 0; i < 3 * subscribed.ppiCount; ++i)
        subscribed.data[i] = static_cast<uint8_t>(seed + i);
    return PostMessageA(subscribed.window, 1177, wParam, lParam);
}

QString notFound(const ScriptedDriver::Call &subscribed) {
    return QStringLiteral("Context <%1> not found.")
        .arg(QString::number(subscribed.context, 16).toUpper());
}

} // namespace

class TestNotifications : public QObject {
    Q_OBJECT

private slots:
    void init() { w_.start(); }
    void cleanup() { w_.finish(); }

    void refreshesOnlyItsLine_data();
    void refreshesOnlyItsLine();
    void waitingNotificationsRenderALineOnce();
    void copiedLineKeepsItsText();
    void endedSubscription();
    void deliveredWhileBoxOpen_data();
    void deliveredWhileBoxOpen();
    void deliveredWhileRealBoxOpen();
    void secondNotFoundBoxOverFirst();

private:
    // Subscribes cards 0 and 1 with one and two PPIs.
    void subscribeTwo();
    // Subscribes, then ends, one more subscription; returns the call that made it.
    ScriptedDriver::Call endedOne();

    WindowFixture w_;
};

void TestNotifications::subscribeTwo() {
    w_.subscribe(0, QStringLiteral("1"));
    w_.subscribe(1, QStringLiteral("2"));
    QCOMPARE(w_.lines().size(), 2);
}

ScriptedDriver::Call TestNotifications::endedOne() {
    w_.subscribe(2, QStringLiteral("1"));
    const ScriptedDriver::Call made = w_.subscribeCalls().back();
    w_.selectSubLine(w_.form().SubList->count() - 1);
    w_.clickUnsubscribe();
    return made;
}

void TestNotifications::refreshesOnlyItsLine_data() {
    QTest::addColumn<int>("selected");

    QTest::newRow("other line selected") << 0;
    QTest::newRow("notified line selected") << 1;
    QTest::newRow("none selected") << -1;
}

void TestNotifications::refreshesOnlyItsLine() {
    QFETCH(int, selected);

    subscribeTwo();
    const auto calls = w_.subscribeCalls();
    w_.selectSubLine(selected);
    const QList<int> selection = w_.selectedLines();
    const QString first = w_.line(0);

    QCOMPARE(w_.driver().interrupt(1, 0x7E), 1);

    QTRY_COMPARE(w_.line(1), ExpectedLine(calls[1], 0x7E));
    QCOMPARE(w_.line(1), QStringLiteral("1: 7E 7F 80 81 82 83 (2) <%1>")
                             .arg(QString::number(calls[1].context, 16).toUpper()));
    QCOMPARE(w_.line(0), first);
    QCOMPARE(w_.selectedLines(), selection);
    QVERIFY(w_.boxes.empty());
}

void TestNotifications::waitingNotificationsRenderALineOnce() {
    subscribeTwo();
    const auto calls = w_.subscribeCalls();
    QSignalSpy changes(w_.form().SubList->model(), &QAbstractItemModel::dataChanged);

    // All waiting when the loop runs: the lines show the buffers as they are at the last
    // notification of each, and each line is rendered once.
    QCOMPARE(notify(calls[1], 0x10, 0, 0), 1);
    QCOMPARE(notify(calls[0], 0x20, 0, 0), 1);
    QCOMPARE(notify(calls[1], 0x30, 0, 0), 1);
    QCOMPARE(notify(calls[1], 0x40, 0, 0), 1);

    QTRY_COMPARE(w_.line(1), ExpectedLine(calls[1], 0x40));
    QCOMPARE(w_.line(0), ExpectedLine(calls[0], 0x20));
    QList<int> rows;
    for (const QList<QVariant> &change : changes)
        rows.append(change[0].toModelIndex().row());
    QCOMPARE(rows, (QList<int>{0, 1}));
}

void TestNotifications::copiedLineKeepsItsText() {
    // A line is rewritten in place at each notification; a copy taken before must not change.
    subscribeTwo();
    const auto calls = w_.subscribeCalls();
    w_.selectSubLine(1);
    QListWidget &list = *w_.form().SubList;
    list.setFocus();
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    const QString copied = w_.line(1);
    QCOMPARE(QApplication::clipboard()->text(), copied);

    QCOMPARE(notify(calls[1], 0x55, 0, 0), 1);
    QTRY_COMPARE(w_.line(1), ExpectedLine(calls[1], 0x55));
    QCOMPARE(QApplication::clipboard()->text(), copied);
}

void TestNotifications::endedSubscription() {
    subscribeTwo();
    w_.selectSubLine(0);
    w_.clickUnsubscribe();
    const auto calls = w_.subscribeCalls();
    QCOMPARE(w_.lines(), QStringList{ExpectedLine(calls[1])});

    // The panel outlives its subscription; a notification still on its way reaches it.
    QCOMPARE(notify(calls[0], 0x11, calls[0].context, 0), 1);

    QTRY_COMPARE(w_.boxes.size(), std::size_t{1});
    QCOMPARE(ToQString(w_.boxes[0].text), notFound(calls[0]));
    QCOMPARE(w_.boxes[0].caption, std::string("AM_GotIRQ Error"));
    QCOMPARE(w_.boxes[0].flags, 0x30);
    QCOMPARE(w_.lines(), QStringList{ExpectedLine(calls[1])});
}

enum class BoxCause { RefusedSubscribe, RefusedUnsubscribe, UnreadableCount, ContextNotFound };
Q_DECLARE_METATYPE(BoxCause)

void TestNotifications::deliveredWhileBoxOpen_data() {
    QTest::addColumn<BoxCause>("cause");
    QTest::addColumn<QString>("caption");

    QTest::newRow("refused subscribe")
        << BoxCause::RefusedSubscribe << QStringLiteral("IRQMsgSubscribeData Error");
    QTest::newRow("refused unsubscribe")
        << BoxCause::RefusedUnsubscribe << QStringLiteral("IRQMsgUnsubscribe Error");
    QTest::newRow("unreadable count")
        << BoxCause::UnreadableCount << ToQString(quorvel::testing::StandardBoxCaption());
    QTest::newRow("context not found")
        << BoxCause::ContextNotFound << QStringLiteral("AM_GotIRQ Error");
}

void TestNotifications::deliveredWhileBoxOpen() {
    QFETCH(BoxCause, cause);
    QFETCH(QString, caption);

    subscribeTwo();
    const ScriptedDriver::Call ended = endedOne();
    const auto calls = w_.subscribeCalls();
    QCOMPARE(w_.lines().size(), 2);
    QVERIFY(w_.boxes.empty());

    // While the box is open, a capture on the second subscription shows up in its line.
    bool refreshedWhileOpen = false;
    w_.whileOpen = [&](const quorvel::testing::ShownBox &) {
        QCOMPARE(w_.driver().interrupt(1, 0x3C), 1);
        QTRY_COMPARE(w_.line(1), ExpectedLine(calls[1], 0x3C));
        refreshedWhileOpen = true;
    };

    switch (cause) {
    case BoxCause::RefusedSubscribe:
        w_.driver().refuseSubscribe = true;
        w_.driver().subscribeError = 5;
        w_.subscribe(2, QStringLiteral("1"));
        break;
    case BoxCause::RefusedUnsubscribe:
        w_.driver().refuseUnsubscribe = true;
        w_.driver().unsubscribeError = 5;
        w_.selectSubLine(0);
        w_.clickUnsubscribe();
        break;
    case BoxCause::UnreadableCount:
        w_.subscribe(2, QStringLiteral("abc"));
        break;
    case BoxCause::ContextNotFound:
        QCOMPARE(notify(ended, 0x01, 0, 0), 1);
        break;
    }

    QTRY_COMPARE(w_.boxes.size(), std::size_t{1});
    QCOMPARE(ToQString(w_.boxes[0].caption), caption);
    QVERIFY(refreshedWhileOpen);
    QCOMPARE(w_.openBoxes, 0);
}

void TestNotifications::deliveredWhileRealBoxOpen() {
    subscribeTwo();
    const auto calls = w_.subscribeCalls();
    w_.realBoxes = true;
    w_.driver().refuseUnsubscribe = true;
    w_.driver().unsubscribeError = 5;
    w_.selectSubLine(0);

    // Works the box from the event loop it runs: sees it, has a capture notified, waits a bounded
    // number of turns for the line to change, then presses OK.
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool interrupted = false;
    bool refreshedWhileOpen = false;
    int turnsLeft = 1000;
    QTimer operatorHand;
    operatorHand.setInterval(5);
    connect(&operatorHand, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        if (!interrupted) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            interrupted = w_.driver().interrupt(1, 0x66) == 1;
        }
        refreshedWhileOpen = w_.line(1) == ExpectedLine(calls[1], 0x66);
        if (refreshedWhileOpen || --turnsLeft <= 0 || !interrupted) {
            operatorHand.stop();
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        }
    });
    operatorHand.start();

    w_.clickUnsubscribe();
    operatorHand.stop();

    QCOMPARE(w_.boxes.size(), std::size_t{1});
    QCOMPARE(title, QStringLiteral("IRQMsgUnsubscribe Error"));
    QCOMPARE(text, QStringLiteral("Error 5 from IRQMsgUnsubscribe."));
    QCOMPARE(icon, QMessageBox::Warning);
    QVERIFY(interrupted);
    QVERIFY(refreshedWhileOpen);
    QCOMPARE(w_.answers, std::vector<int32_t>{1});
    QCOMPARE(w_.lines().size(), 2);
}

void TestNotifications::secondNotFoundBoxOverFirst() {
    subscribeTwo();
    const auto calls = w_.subscribeCalls();
    for (int i = 0; i < 2; ++i) {
        w_.selectSubLine(0);
        w_.clickUnsubscribe();
    }
    QVERIFY(w_.lines().isEmpty());
    QVERIFY(w_.boxes.empty());

    // While the first report is open, a notification for the other ended subscription opens a
    // second report over it.
    w_.whileOpen = [&](const quorvel::testing::ShownBox &shown) {
        if (shown.depth != 1)
            return;
        QCOMPARE(notify(calls[1], 0x02, 0, 0), 1);
        QTRY_COMPARE(w_.boxes.size(), std::size_t{2});
    };
    QCOMPARE(notify(calls[0], 0x01, 0, 0), 1);

    QTRY_COMPARE(w_.answers.size(), std::size_t{2});
    QCOMPARE(ToQString(w_.boxes[0].text), notFound(calls[0]));
    QCOMPARE(w_.boxes[0].depth, 1);
    QCOMPARE(ToQString(w_.boxes[1].text), notFound(calls[1]));
    QCOMPARE(w_.boxes[1].caption, std::string("AM_GotIRQ Error"));
    QCOMPARE(w_.boxes[1].flags, 0x30);
    QCOMPARE(w_.boxes[1].depth, 2);
    QCOMPARE(w_.openBoxes, 0);
}

QTEST_MAIN(TestNotifications)

#include "tst_notifications.moc"
