// Message boxes: the application title that captions them, what their style bits show, the real
// box and its loop, and the standard error box that reports a failure escaping a handler.

#include "application_title.h"
#include "box_reading.h"
#include "box_recorder.h"
#include "message_boxes.h"

#include "quorvel/handler_boundary.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>

using namespace quorvel::app;
using quorvel::testing::BoxRecorder;

namespace {

// The title of this test program's own file name.
constexpr const char *kProgramTitle = "app_message_boxes";

using quorvel::testing::FitsItsScreen;
using quorvel::testing::OpenMessageBox;
using quorvel::testing::ShownText;

QMessageBox *openBox() {
    return OpenMessageBox();
}

// What a real box showed while it was open.
struct Seen {
    bool open = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    bool queuedCallRan = false;
    QString shown; // what the box shows, as a screen reader reads it
    bool fitsScreen = false;
};

// Answers the next box that opens: notes what it shows, then presses `answer` from a queued call,
// so that the box is only answered if its loop delivers posted calls. Gives up after a bounded
// wait: no box, or a box whose queued call never came, which it then closes unanswered.
class BoxAnswerer {
public:
    BoxAnswerer(QMessageBox::StandardButton answer, Seen &seen) : answer_(answer), seen_(seen) {
        poll_.setInterval(10);
        QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
        poll_.start();
    }

private:
    void look() {
        QPointer<QMessageBox> box = openBox();
        if (!box) {
            if (++attempts_ > 1000)
                poll_.stop();
            return;
        }
        poll_.stop();
        fallback_.setSingleShot(true);
        QObject::connect(&fallback_, &QTimer::timeout, [box] {
            if (box)
                box->reject();
        });
        fallback_.start(10000);
        seen_ = {true,  box->windowTitle(), box->text(),        box->icon(), box->standardButtons(),
                 false, ShownText(*box),    FitsItsScreen(*box)};
        QMetaObject::invokeMethod(
            qApp,
            [this, box] {
                seen_.queuedCallRan = true;
                if (!box)
                    return;
                if (QAbstractButton *button = box->button(answer_))
                    button->click();
                else
                    box->reject(); // no such button: closed unanswered, the comparisons fail
            },
            Qt::QueuedConnection);
    }

    QMessageBox::StandardButton answer_;
    Seen &seen_;
    QTimer poll_;
    QTimer fallback_;
    int attempts_ = 0;
};

} // namespace

class TestMessageBoxes : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void applicationTitle_data();
    void applicationTitle();
    void finalPeriod_data();
    void finalPeriod();
    void boxStyle_data();
    void boxStyle();
    void realBox_data();
    void realBox();
    void shownAsGiven_data();
    void shownAsGiven();
    void noBoxForAnInvalidButtonSet_data();
    void noBoxForAnInvalidButtonSet();
    void standardErrorBox_data();
    void standardErrorBox();
    void oneStandardErrorBoxAtATime_data();
    void oneStandardErrorBoxAtATime();
};

void TestMessageBoxes::cleanup() {
    SetMessageBoxPresenter({});
}

void TestMessageBoxes::applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");

    QTest::newRow("backslash folders, upper case, two dots") << "C:\\Tools\\TESTER.V2.EXE"
                                                             << "Tester";
    QTest::newRow("slash folders, no dot") << "/usr/bin/quorvel"
                                           << "quorvel";
    QTest::newRow("lower-case first character not raised") << "/opt/qUORVEL"
                                                           << "quorvel";
    QTest::newRow("dot in a folder name") << "/opt/my.tools/RUNNER"
                                          << "Runner";
    QTest::newRow("both separators") << "C:\\a/b\\c/Probe.Exe"
                                     << "Probe";
    QTest::newRow("no folder") << "PROBE.EXE"
                               << "Probe";
    QTest::newRow("dot first") << "/home/.HIDDEN"
                               << "";
    QTest::newRow("folder only") << "/usr/bin/"
                                 << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMessageBoxes::applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitle(path), title);
}

void TestMessageBoxes::finalPeriod_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("letter") << QByteArray("Unable to insert a line")
                            << QByteArray("Unable to insert a line.");
    QTest::newRow("period") << QByteArray("Done.") << QByteArray("Done.");
    QTest::newRow("slash, just after the period") << QByteArray("a/") << QByteArray("a/.");
    QTest::newRow("digit") << QByteArray("Error 5") << QByteArray("Error 5.");
    QTest::newRow("question mark") << QByteArray("Why?") << QByteArray("Why?.");
    QTest::newRow("greater-than") << QByteArray("a >") << QByteArray("a >.");
    QTest::newRow("8-bit character") << QByteArray("Caf\xE9") << QByteArray("Caf\xE9.");
    QTest::newRow("exclamation mark") << QByteArray("Stop!") << QByteArray("Stop!");
    QTest::newRow("closing parenthesis") << QByteArray("(x)") << QByteArray("(x)");
    QTest::newRow("quote") << QByteArray("'x\"") << QByteArray("'x\"");
    QTest::newRow("apostrophe") << QByteArray("'abc'") << QByteArray("'abc'");
    QTest::newRow("comma") << QByteArray("a,") << QByteArray("a,");
    QTest::newRow("hyphen, just before the period") << QByteArray("a-") << QByteArray("a-");
    QTest::newRow("blank") << QByteArray("a ") << QByteArray("a ");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestMessageBoxes::finalPeriod() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(WithFinalPeriod(message.toStdString())), shown);
}

void TestMessageBoxes::boxStyle_data() {
    using SB = QMessageBox::StandardButton;
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<QList<int>>("standard");
    QTest::addColumn<int>("defaultButton");

    QTest::newRow("OK, no icon") << 0x00 << int{QMessageBox::NoIcon} << QList<int>{IDOK}
                                 << QList<int>{SB::Ok} << 0;
    QTest::newRow("OK/Cancel, stop")
        << 0x11 << int{QMessageBox::Critical} << QList<int>{IDOK, IDCANCEL}
        << QList<int>{SB::Ok, SB::Cancel} << 0;
    QTest::newRow("Abort/Retry/Ignore, question")
        << 0x22 << int{QMessageBox::Question} << QList<int>{IDABORT, IDRETRY, IDIGNORE}
        << QList<int>{SB::Abort, SB::Retry, SB::Ignore} << 0;
    QTest::newRow("Yes/No/Cancel, exclamation")
        << 0x33 << int{QMessageBox::Warning} << QList<int>{IDYES, IDNO, IDCANCEL}
        << QList<int>{SB::Yes, SB::No, SB::Cancel} << 0;
    QTest::newRow("Yes/No, information")
        << 0x44 << int{QMessageBox::Information} << QList<int>{IDYES, IDNO}
        << QList<int>{SB::Yes, SB::No} << 0;
    QTest::newRow("Retry/Cancel") << 0x05 << int{QMessageBox::NoIcon}
                                  << QList<int>{IDRETRY, IDCANCEL}
                                  << QList<int>{SB::Retry, SB::Cancel} << 0;
    QTest::newRow("Cancel/Try again/Continue")
        << 0x06 << int{QMessageBox::NoIcon} << QList<int>{IDCANCEL, IDTRYAGAIN, IDCONTINUE}
        << QList<int>{SB::Cancel, SB::Retry, SB::Ignore} << 0;
    QTest::newRow("second button as default")
        << 0x114 << int{QMessageBox::Critical} << QList<int>{IDYES, IDNO}
        << QList<int>{SB::Yes, SB::No} << 1;
    QTest::newRow("default beyond the set falls back to the first")
        << 0x300 << int{QMessageBox::NoIcon} << QList<int>{IDOK} << QList<int>{SB::Ok} << 0;
    QTest::newRow("invalid button set 7") << 0x07 << -1 << QList<int>{} << QList<int>{} << 0;
    QTest::newRow("invalid button set 15, with an icon")
        << 0x1F << -1 << QList<int>{} << QList<int>{} << 0;
}

void TestMessageBoxes::boxStyle() {
    QFETCH(int, flags);
    QFETCH(int, icon);
    QFETCH(QList<int>, ids);
    QFETCH(QList<int>, standard);
    QFETCH(int, defaultButton);

    const BoxStyle style = BoxStyleOf(flags);
    QCOMPARE(style.valid, icon >= 0);
    if (!style.valid)
        return;
    QCOMPARE(int{style.icon}, icon);
    QList<int> shownIds;
    QList<int> shownStandard;
    for (const BoxButton &button : style.buttons) {
        shownIds.append(button.id);
        shownStandard.append(button.standard);
    }
    QCOMPARE(shownIds, ids);
    QCOMPARE(shownStandard, standard);
    QCOMPARE(style.defaultButton, defaultButton);
}

void TestMessageBoxes::realBox_data() {
    using SB = QMessageBox::StandardButton;
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("returned");

    QTest::newRow("stop, OK") << 0x10 << int{SB::Ok} << int{QMessageBox::Critical} << int{SB::Ok}
                              << int{IDOK};
    QTest::newRow("question, Yes/No, No pressed")
        << 0x24 << int{SB::No} << int{QMessageBox::Question} << int{SB::Yes | SB::No} << int{IDNO};
    QTest::newRow("exclamation, OK/Cancel, Cancel pressed")
        << 0x31 << int{SB::Cancel} << int{QMessageBox::Warning} << int{SB::Ok | SB::Cancel}
        << int{IDCANCEL};
    QTest::newRow("information, Abort/Retry/Ignore, Retry pressed")
        << 0x42 << int{SB::Retry} << int{QMessageBox::Information}
        << int{SB::Abort | SB::Retry | SB::Ignore} << int{IDRETRY};
    QTest::newRow("no icon, Yes/No/Cancel, Yes pressed")
        << 0x03 << int{SB::Yes} << int{QMessageBox::NoIcon} << int{SB::Yes | SB::No | SB::Cancel}
        << int{IDYES};
}

void TestMessageBoxes::realBox() {
    QFETCH(int, flags);
    QFETCH(int, answer);
    QFETCH(int, icon);
    QFETCH(int, buttons);
    QFETCH(int, returned);

    Seen seen;
    BoxAnswerer answerer(static_cast<QMessageBox::StandardButton>(answer), seen);
    const int32_t pressed =
        PresentMessageBox("Caf\xC3\xA9 is closed", "Caption \xC3\xA0 la carte", flags);

    QVERIFY2(seen.open, "no box opened");
    QVERIFY2(seen.queuedCallRan, "a posted call was not delivered while the box was open");
    QCOMPARE(seen.title, QString::fromUtf8("Caption \u00E0 la carte"));
    QCOMPARE(seen.text, QString::fromUtf8("Caf\u00E9 is closed"));
    QCOMPARE(int{seen.icon}, icon);
    QCOMPARE(static_cast<int>(seen.buttons.toInt()), buttons);
    QCOMPARE(pressed, returned);
    QVERIFY(!openBox());
}

void TestMessageBoxes::shownAsGiven_data() {
    QTest::addColumn<QString>("text");

    QTest::newRow("identity beginning with a letter") << QStringLiteral("Context <A> not found.");
    QTest::newRow("identity of two letters") << QStringLiteral("Context <DD> not found.");
    QTest::newRow("bold markup typed as a count")
        << QStringLiteral("'<b>2' is not a valid integer value.");
    QTest::newRow("image typed as a count")
        << QStringLiteral("'<img src=\"/nonexistent/quorvel.png\">' is not a valid integer value.");
    QTest::newRow("entity typed as a count")
        << QStringLiteral("'&lt;1&gt;' is not a valid integer value.");
    QTest::newRow("characters outside Latin-1")
        << QStringLiteral("'5\u20AC\u4E94' is not a valid integer value.");
    QString words;
    while (words.size() < 32767)
        words += QStringLiteral("word%1 ").arg(words.size() % 97);
    words.truncate(32767);
    QTest::newRow("32767 characters with blanks") << words;
    QTest::newRow("32767 characters without a blank") << QString(32767, u'x');
}

void TestMessageBoxes::shownAsGiven() {
    QFETCH(QString, text);

    Seen seen;
    BoxAnswerer answerer(QMessageBox::Ok, seen);
    const QByteArray given = text.toUtf8();
    QCOMPARE(PresentMessageBox(given.toStdString(), "AM_GotIRQ Error", 0x30), int32_t{IDOK});

    QVERIFY2(seen.open, "no box opened");
    QCOMPARE(seen.shown, text);
    // All of it on the screen, or reachable by scrolling, with OK in view.
    QVERIFY(seen.fitsScreen);
}

void TestMessageBoxes::noBoxForAnInvalidButtonSet_data() {
    QTest::addColumn<int>("flags");
    QTest::newRow("button set 7") << 0x07;
    QTest::newRow("button set 15, stop icon") << 0x1F;
}

void TestMessageBoxes::noBoxForAnInvalidButtonSet() {
    QFETCH(int, flags);
    Seen seen;
    BoxAnswerer answerer(QMessageBox::Ok, seen);
    QCOMPARE(ShowMessageBox("text", "caption", flags), 0);
    QVERIFY(!seen.open);
}

void TestMessageBoxes::standardErrorBox_data() {
    QTest::addColumn<bool>("throughHandler");
    QTest::newRow("shown directly") << false;
    QTest::newRow("failure escaping a handler") << true;
}

void TestMessageBoxes::standardErrorBox() {
    QFETCH(bool, throughHandler);
    BoxRecorder boxes;
    if (throughHandler) {
        InstallStandardErrorBox();
        quorvel::platform::RunHandler([] { throw std::runtime_error("Unable to insert a line"); });
    } else {
        ShowStandardErrorBox("Unable to insert a line");
    }
    QCOMPARE(ApplicationTitleText(), std::string(kProgramTitle));
    QCOMPARE(boxes.descriptions(),
             QStringList{BoxRecorder::describe("Unable to insert a line.", kProgramTitle, 0x10)});
}

void TestMessageBoxes::oneStandardErrorBoxAtATime_data() {
    QTest::addColumn<bool>("whileOpen");
    QTest::addColumn<QString>("second"); // the second failure's message
    QTest::addColumn<int>("boxes");
    QTest::addColumn<QByteArray>("standardError");

    QTest::newRow("second failure while the first box is open")
        << true << QStringLiteral("Out of memory") << 1
        << QByteArray("app_message_boxes: Out of memory.\n");
    QTest::newRow("a line break in it stays on one line")
        << true << QStringLiteral("two\nlines") << 1
        << QByteArray("app_message_boxes: two lines.\n");
    QTest::newRow("second failure after the first box closed")
        << false << QStringLiteral("Out of memory") << 2 << QByteArray();
}

void TestMessageBoxes::oneStandardErrorBoxAtATime() {
    QFETCH(bool, whileOpen);
    QFETCH(QString, second);
    QFETCH(int, boxes);
    QFETCH(QByteArray, standardError);

    InstallStandardErrorBox();
    BoxRecorder recorder;
    const auto failAgain = [&] {
        quorvel::platform::RunHandler([&] { throw std::runtime_error(second.toStdString()); });
    };
    // Standard error goes to a file while the failures come.
    std::FILE *caught = std::tmpfile();
    QVERIFY(caught);
    std::fflush(stderr);
    const int savedError = dup(STDERR_FILENO);
    dup2(fileno(caught), STDERR_FILENO);
    if (whileOpen)
        recorder.whileOpen = [&](const BoxRecorder::Shown &) { failAgain(); };
    quorvel::platform::RunHandler([] { throw std::runtime_error("First failure"); });
    recorder.whileOpen = nullptr;
    if (!whileOpen)
        failAgain();
    std::fflush(stderr);
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    QByteArray written(4096, '\0');
    std::rewind(caught);
    written.resize(static_cast<qsizetype>(std::fread(written.data(), 1, 4096, caught)));
    std::fclose(caught);

    QCOMPARE(static_cast<int>(recorder.boxes.size()), boxes);
    QCOMPARE(recorder.boxes[0].text, std::string("First failure."));
    QCOMPARE(written, standardError);
}

QTEST_MAIN(TestMessageBoxes)
#include "tst_message_boxes.moc"
