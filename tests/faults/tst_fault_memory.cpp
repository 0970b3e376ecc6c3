// The program when memory runs short: a capture buffer costs no memory until the library writes
// into it; an absurd card count under a limit on the address space stops the listing at the most
// cards that are listed, well within the limit, with the box of an interrupted listing and the
// window shown and used; and a line that cannot be made leaves the subscriptions as they were. Some
// cases run under a limit on the address space, which does not mix with a sanitizer's shadow
// memory: this suite is left out of the sanitized runs.

#include "window_fixture.h"

#include "box_reading.h"
#include "list_reading.h"
#include "main_form.h"
#include "scripted_driver.h"
#include "subscription_data.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

using quorvel::testing::BoxReader;
using quorvel::testing::LinesOf;
using quorvel::testing::ScriptedDriver;
using quorvel::testing::SelectedRows;
using quorvel::testing::WindowFixture;

namespace {

// Field `field` of /proc/self/statm in bytes: 0 the address space, 1 the resident memory.
std::size_t memoryOfProcess(int field) {
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages[2] = {0, 0};
    if (statm) {
        if (std::fscanf(statm, "%lu %lu", &pages[0], &pages[1]) != 2)
            pages[0] = pages[1] = 0;
        std::fclose(statm);
    }
    return pages[field] * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// While it exists, the process may take only `headroom` bytes of address space beyond what it
// holds now.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t headroom) {
        getrlimit(RLIMIT_AS, &before_);
        rlimit limited = before_;
        limited.rlim_cur = memoryOfProcess(0) + headroom;
        applied_ = setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &before_); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

    bool applied() const { return applied_; }

private:
    rlimit before_{};
    bool applied_ = false;
};

QString cardLine(int card, const QByteArray &name) {
    return QStringLiteral("[%1] %2(%3)")
        .arg(card)
        .arg(QString::fromLatin1(name))
        .arg(QString::number(card, 16).toUpper().rightJustified(4, u'0'));
}

} // namespace

class TestFaultMemory : public QObject {
    Q_OBJECT

private slots:
    void untouchedBuffer();
    void listingUnderMemoryLimit_data();
    void listingUnderMemoryLimit();
    void lineCannotBeMade_data();
    void lineCannotBeMade();
};

void TestFaultMemory::untouchedBuffer() {
    WindowFixture w;
    w.start();
    w.driver().refuseSubscribe = true;
    w.driver().subscribeError = 87;
    const std::size_t residentBefore = memoryOfProcess(1);
    std::size_t residentWhileOpen = 0;
    bool zeroed = false;
    w.whileOpen = [&](const quorvel::testing::ShownBox &) {
        residentWhileOpen = memoryOfProcess(1);
        const auto call = w.subscribeCalls().back();
        const std::size_t size = 3 * std::size_t{call.ppiCount};
        zeroed = call.data[0] == 0 && call.data[size / 2] == 0 && call.data[size - 1] == 0;
    };

    // The largest count a buffer can serve: 2 GiB that the library refuses.
    w.subscribe(0, QStringLiteral("715827882"));

    QCOMPARE(w.subscribeCalls().size(), std::size_t{1});
    QCOMPARE(w.subscribeCalls().back().ppiCount, 715827882u);
    QCOMPARE(w.boxes.size(), std::size_t{1});
    QCOMPARE(w.boxes[0].text, std::string("Error 87 from IRQMsgSubscribeData."));
    QVERIFY(zeroed);
    // Nothing of the buffer was touched before the library was asked.
    QVERIFY2(residentWhileOpen < residentBefore + (std::size_t{64} << 20),
             qPrintable(QStringLiteral("%1 MiB resident before, %2 MiB with the box open")
                            .arg(residentBefore >> 20)
                            .arg(residentWhileOpen >> 20)));
    w.finish();
}

void TestFaultMemory::listingUnderMemoryLimit_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("headroomMiB");
    QTest::addColumn<QString>("box");

    QTest::newRow("the largest count, longest names, in 256 MiB: as many as are listed")
        << INT_MAX << QByteArray(255, 'N') << 256
        << QStringLiteral("The driver library reports 2147483647 cards; the first 65536 are "
                          "listed.");
    QTest::newRow("two billion cards in 2 GiB: as many as are listed")
        << 2000000000 << QByteArray("Card") << 2048
        << QStringLiteral("The driver library reports 2000000000 cards; the first 65536 are "
                          "listed.");
}

void TestFaultMemory::listingUnderMemoryLimit() {
    QFETCH(int, count);
    QFETCH(QByteArray, name);
    QFETCH(int, headroomMiB);
    QFETCH(QString, box);

    ScriptedDriver &driver = ScriptedDriver::install();
    driver.cardCount = count;
    driver.answerQuery = [&](int32_t card, uint32_t *deviceId, void *, uint32_t *nameSize,
                             char *buffer) {
        std::memcpy(buffer, name.constData(), static_cast<std::size_t>(name.size()));
        *nameSize = static_cast<uint32_t>(name.size() + 1);
        *deviceId = static_cast<uint32_t>(card);
        return int32_t{1};
    };
    // The stand-in's own record of the calls takes no memory while memory is short.
    driver.calls.reserve(70000);
    BoxReader reader;
    std::unique_ptr<quorvel::app::TMainForm> form;
    {
        AddressSpaceLimit limit(std::size_t(headroomMiB) << 20);
        QVERIFY(limit.applied());
        form = std::make_unique<quorvel::app::TMainForm>(driver.functions);
        form->showCentred();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Closed as its close button closes it, while memory is still short.
        QVERIFY(form->close());
    }

    // The listing stopped at the most cards that are listed, long before memory ran out; its
    // lines stay, none selected.
    QCOMPARE(reader.shown, QStringList{box});
    const QStringList lines = LinesOf(*form->DeviceList);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.size(), 65536);
    QCOMPARE(lines.front(), cardLine(0, name));
    QCOMPARE(lines.back(), cardLine(static_cast<int>(lines.size() - 1), name));
    QCOMPARE(form->Subscriptions.count(), std::size_t{0});

    // And it is used: the last card listed subscribes.
    form->show();
    form->DeviceList->setCurrentRow(form->DeviceList->count() - 1);
    form->SubscribeButton->click();
    QCOMPARE(form->Subscriptions.count(), std::size_t{1});
    QCOMPARE(driver.callsOf("IRQMsgSubscribeData").back().card, lines.size() - 1);
    form.reset();
}

void TestFaultMemory::lineCannotBeMade_data() {
    QTest::addColumn<bool>("subscribing");

    QTest::newRow("subscribe: the largest count accepted") << true;
    QTest::newRow("unsubscribe: the rebuild cannot be made") << false;
}

void TestFaultMemory::lineCannotBeMade() {
    QFETCH(bool, subscribing);

    WindowFixture w;
    w.start();
    w.realBoxes = true;
    BoxReader reader;
    w.subscribe(0, QStringLiteral("1"));
    // A line of sixty million characters, made while memory lasts.
    if (!subscribing)
        w.subscribe(1, QStringLiteral("20000000"));
    const auto made = w.subscribeCalls();
    const QStringList before = w.lines();
    {
        // Room for a buffer of the largest count, not for the text of its line; or, for the
        // unsubscribe, not for a new text of the long line.
        AddressSpaceLimit limit(subscribing ? std::size_t{3} << 30 : std::size_t{256} << 20);
        QVERIFY(limit.applied());
        if (subscribing) {
            w.subscribe(2, QStringLiteral("715827882"));
        } else {
            // Hidden, so that only the command runs short of memory, not the painting of the
            // long line meanwhile.
            w.form().hide();
            w.selectSubLine(0);
            w.form().UnsubscribeButton->click();
        }
    }
    w.form().show();

    QCOMPARE(reader.shown, QStringList{QStringLiteral("Out of memory.")});
    const auto subscribed = w.subscribeCalls();
    const auto ended = w.unsubscribeCalls();
    QCOMPARE(ended.size(), std::size_t{1});
    // Line i still shows record i; what the library accepted but the window cannot show was
    // ended again.
    QCOMPARE(static_cast<std::size_t>(w.lines().size()), w.form().Subscriptions.count());
    if (subscribing) {
        QCOMPARE(subscribed.size(), made.size() + 1);
        QCOMPARE(ended[0].window, subscribed.back().window);
        QCOMPARE(w.lines(), before);
    } else {
        QCOMPARE(ended[0].window, made[0].window);
        QCOMPARE(w.lines(), QStringList{before[1]});
    }
    QCOMPARE(w.driver().subscriptions.size(), w.form().Subscriptions.count());
    w.finish();
}

QTEST_MAIN(TestFaultMemory)

#include "tst_fault_memory.moc"
