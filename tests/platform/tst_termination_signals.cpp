// Requests to end the process: the handler counts them at once and the reaction runs later, from
// the event loop; what a request after the first does is the program's choice.

#include "quorvel/termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <memory>

using quorvel::platform::CatchTerminationSignals;
using quorvel::platform::OnTerminationRequest;
using quorvel::platform::TerminationHandling;
using quorvel::platform::TerminationRequestCount;

namespace {

// The signals the repeated-request handler was called with, in order.
std::array<std::atomic<int>, 8> repeatedSignals{};
std::atomic<size_t> repeatedCount{0};

void recordRepeated(int signal) {
    const size_t at = repeatedCount.fetch_add(1);
    if (at < repeatedSignals.size())
        repeatedSignals[at] = signal;
}

void exitWithSignalNumber(int signal) {
    _exit(128 + signal);
}

// How a child ended that raised each of `raised` in turn: its exit code, or minus the signal that
// ended it. The child does only what is safe after fork in a process with threads.
int childEnd(const TerminationHandling &handling, std::initializer_list<int> raised) {
    const pid_t child = fork();
    if (child == 0) {
        if (!CatchTerminationSignals(handling))
            _exit(99);
        for (const int signal : raised)
            raise(signal);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 100;
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace

class TestTerminationSignals : public QObject {
    Q_OBJECT

private slots:
    void requestsReachTheEventLoop();
    void laterRequests_data();
    void laterRequests();
};

void TestTerminationSignals::requestsReachTheEventLoop() {
    QVERIFY(CatchTerminationSignals({.onRepeatedRequest = recordRepeated}));
    int reactions = 0;
    const std::unique_ptr<QSocketNotifier> notifier(
        OnTerminationRequest(nullptr, [&] { ++reactions; }));

    raise(SIGTERM);
    QCOMPARE(TerminationRequestCount(), 1);
    QCOMPARE(reactions, 0); // not inside the handler
    QCOMPARE(repeatedCount.load(), size_t{0});
    QTRY_COMPARE(reactions, 1);

    // The handler stays for later requests, of the same signal too; requests that wait together
    // get one reaction.
    for (const int signal : {SIGINT, SIGHUP, SIGTERM})
        raise(signal);
    QCOMPARE(TerminationRequestCount(), 4);
    QCOMPARE(repeatedCount.load(), size_t{3});
    QCOMPARE(repeatedSignals[0].load(), SIGINT);
    QCOMPARE(repeatedSignals[1].load(), SIGHUP);
    QCOMPARE(repeatedSignals[2].load(), SIGTERM);
    QTRY_COMPARE(reactions, 2);
}

void TestTerminationSignals::laterRequests_data() {
    QTest::addColumn<bool>("defaultActionAfterFirst");
    QTest::addColumn<bool>("exitOnRepeated");
    QTest::addColumn<int>("end"); // exit code, or minus the signal that ended the child

    // Each child raises SIGINT, SIGTERM, SIGTERM: a signal not caught ends it with SIGINT.
    QTest::newRow("all caught") << false << false << 0;
    QTest::newRow("the same signal again ends the process") << true << false << -SIGTERM;
    QTest::newRow("the repeated-request handler runs") << false << true << 128 + SIGTERM;
}

void TestTerminationSignals::laterRequests() {
#ifdef __SANITIZE_THREAD__
    // The race detector's runtime has a thread of its own, so every child here is one of a
    // threaded fork, where its handling of signals cannot be relied on: a handler may never run.
    // The plain and address-sanitized runs hold these rows.
    QSKIP("signals in a forked child are not dependable under ThreadSanitizer");
#endif
    QFETCH(bool, defaultActionAfterFirst);
    QFETCH(bool, exitOnRepeated);
    QFETCH(int, end);
    const TerminationHandling handling{.defaultActionAfterFirst = defaultActionAfterFirst,
                                       .onRepeatedRequest =
                                           exitOnRepeated ? exitWithSignalNumber : nullptr};
    QCOMPARE(childEnd(handling, {SIGINT, SIGTERM, SIGTERM}), end);
}

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "tst_termination_signals.moc"
