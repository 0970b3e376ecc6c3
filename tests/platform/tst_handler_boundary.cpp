// Failures escaping an event handler end at the handler boundary: the installed reporter gets a
// message for each one, and nothing is thrown on into the event loop.

#include "quorvel/handler_boundary.h"

#include <QTest>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using quorvel::platform::RunHandler;
using quorvel::platform::SetFailureReporter;

namespace {

using Handler = std::function<void()>;

struct NotAnException {
    int code = 7;
};

} // namespace

Q_DECLARE_METATYPE(Handler)

class TestHandlerBoundary : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { SetFailureReporter({}); }

    void failureReported_data();
    void failureReported();
    void failingReporterDoesNotEscape();
};

void TestHandlerBoundary::failureReported_data() {
    QTest::addColumn<Handler>("handler");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<QString>("report"); // empty: any message will do, as long as there is one

    QTest::newRow("nothing thrown") << Handler([] {}) << false << QString();
    QTest::newRow("std::runtime_error gives its what()")
        << Handler([] { throw std::runtime_error("card 3 stopped answering"); }) << true
        << QStringLiteral("card 3 stopped answering");
    QTest::newRow("derived std::logic_error gives its what()")
        << Handler([] { throw std::out_of_range("channel 12 of 8"); }) << true
        << QStringLiteral("channel 12 of 8");
    QTest::newRow("std::bad_alloc")
        << Handler([] { throw std::bad_alloc(); }) << true << QStringLiteral("Out of memory");
    QTest::newRow("an int") << Handler([] { throw 42; }) << true << QString();
    QTest::newRow("a class not from std::exception")
        << Handler([] { throw NotAnException{}; }) << true << QString();
}

void TestHandlerBoundary::failureReported() {
    QFETCH(Handler, handler);
    QFETCH(bool, reported);
    QFETCH(QString, report);

    std::vector<std::string> reports;
    SetFailureReporter([&](const std::string &message) { reports.push_back(message); });
    bool escaped = false;
    try {
        RunHandler(handler);
    } catch (...) {
        escaped = true;
    }
    QVERIFY(!escaped);
    QCOMPARE(reports.size(), size_t(reported ? 1 : 0));
    if (!reported)
        return;
    if (report.isEmpty())
        QVERIFY(!reports.front().empty());
    else
        QCOMPARE(QString::fromStdString(reports.front()), report);
}

void TestHandlerBoundary::failingReporterDoesNotEscape() {
    // The boundary must hold even when reporting fails: an escape here would end the program.
    int calls = 0;
    SetFailureReporter([&](const std::string &) {
        ++calls;
        throw std::runtime_error("the reporter failed too");
    });
    RunHandler([] { throw std::runtime_error("first failure"); });
    RunHandler([] { throw std::bad_alloc(); });
    QCOMPARE(calls, 2);
}

QTEST_GUILESS_MAIN(TestHandlerBoundary)
#include "tst_handler_boundary.moc"
