// A driver library that refuses to subscribe or unsubscribe with any last-error code, 0 and the
// largest included. The box gives the code as the library left it, in unsigned decimal, nothing
// changes, and the same command works once the library accepts again.

#include "window_fixture.h"

#include "subscription_data.h"

#include "quorvel_messages.h"

#include <QTest>

using quorvel::testing::ExpectedLine;
using quorvel::testing::ToQString;
using quorvel::testing::WindowFixture;

class TestFaultRefusals : public QObject {
    Q_OBJECT

private slots:
    void init() { w_.start(); }
    void cleanup() { w_.finish(); }

    void refused_data();
    void refused();

private:
    WindowFixture w_;
};

void TestFaultRefusals::refused_data() {
    QTest::addColumn<bool>("subscribing");
    QTest::addColumn<uint>("error");
    QTest::addColumn<QString>("text");

    for (const bool subscribing : {true, false}) {
        const char *function = subscribing ? "IRQMsgSubscribeData" : "IRQMsgUnsubscribe";
        for (const uint error : {0u, 5u, 4294967295u})
            QTest::addRow("%s, error %u", function, error)
                << subscribing << error
                << QStringLiteral("Error %1 from %2.").arg(error).arg(QLatin1String(function));
    }
}

void TestFaultRefusals::refused() {
    QFETCH(bool, subscribing);
    QFETCH(uint, error);
    QFETCH(QString, text);

    w_.subscribe(0, QStringLiteral("1"));
    w_.subscribe(1, QStringLiteral("2"));
    const auto made = w_.subscribeCalls();
    const QStringList before = w_.lines();
    const auto panelsBefore = w_.panels();
    w_.driver().refuseSubscribe = subscribing;
    w_.driver().subscribeError = error;
    w_.driver().refuseUnsubscribe = !subscribing;
    w_.driver().unsubscribeError = error;
    // A code left over from before must not show instead of the library's.
    SetLastError(1234);

    auto command = [&] {
        if (subscribing) {
            w_.subscribe(2, QStringLiteral("1"));
        } else {
            w_.selectSubLine(1);
            w_.clickUnsubscribe();
        }
    };
    command();

    const std::string function = subscribing ? "IRQMsgSubscribeData" : "IRQMsgUnsubscribe";
    QCOMPARE(w_.driver().callsOf(function).size(), subscribing ? std::size_t{3} : std::size_t{1});
    // The refused call was the one asked for: the selected card, or the selected line's panel.
    if (subscribing)
        QCOMPARE(w_.subscribeCalls().back().card, 2);
    else
        QCOMPARE(w_.unsubscribeCalls().back().window, made[1].window);
    QCOMPARE(w_.boxes.size(), std::size_t{1});
    QCOMPARE(ToQString(w_.boxes[0].text), text);
    QCOMPARE(w_.boxes[0].caption, function + " Error");
    QCOMPARE(w_.boxes[0].flags, 0x30);
    QCOMPARE(w_.lines(), before);
    QCOMPARE(w_.form().Subscriptions.count(), std::size_t{2});
    QCOMPARE(w_.panels(), panelsBefore);
    if (subscribing)
        QCOMPARE(IsWindow(w_.subscribeCalls().back().window), 0);

    // Once the library accepts, the same command does what it would have done.
    w_.driver().refuseSubscribe = false;
    w_.driver().refuseUnsubscribe = false;
    command();

    QCOMPARE(w_.boxes.size(), std::size_t{1});
    if (subscribing) {
        QCOMPARE(w_.lines(), before + QStringList{ExpectedLine(w_.subscribeCalls().back())});
        QCOMPARE(w_.form().Subscriptions.count(), std::size_t{3});
    } else {
        QCOMPARE(w_.lines(), QStringList{before[0]});
        QCOMPARE(w_.form().Subscriptions.count(), std::size_t{1});
        QCOMPARE(w_.unsubscribeCalls().back().window, made[1].window);
    }
}

QTEST_MAIN(TestFaultRefusals)

#include "tst_fault_refusals.moc"
