// quorvel-probe check, the real binary, against misbehaving libraries: each fails the one check
// that sees its fault (or every check, where the fault touches them all) with the reason a user
// reads, and leaves no process behind. A row runs only the checks it names a verdict for, the
// others passing; a row that names none runs every check, each to pass. QUORVEL_PROBE_FAULT names
// the one row to run; unset, all of them run.
#include "probe_process.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QUuid>

namespace {

// The checks that depend on notifications arriving. The post_other_message row expects all five to
// be skipped. The never_interrupts row adds "notifications" to that list. "notifications" is kept
// out of this list so that a row can instead expect it to fail.
const QStringList kNotificationChecks = {"two-subscriptions", "unsubscribe", "full-queue", "churn",
                                         "notification-rate"};

// The processes whose environment holds this marker.
QStringList processesMarked(const QByteArray &marker) {
    QStringList found;
    // Entries whose name is not a positive number are skipped before any file is opened, because
    // toInt() gives 0 for them. Examples are "self" and other non-process folders under /proc.
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A process that ends between the listing and the open, or whose environ cannot be read,
        // fails the open. It is left out, not reported.
        QFile environ("/proc/" + pid + "/environ");
        // The marker holds the whole "QUORVEL_TEST_RUN=<uuid>" entry, so only processes that
        // inherited this row's probe environment match. The test process itself never matches,
        // since the variable is set only in the environment handed to the probe.
        if (pid.toInt() > 0 && environ.open(QIODevice::ReadOnly) &&
            environ.readAll().contains(marker))
            found << pid;
    }
    // Holds the /proc entry names, which are the process IDs as text. It is empty when nothing
    // carries the marker.
    return found;
}

} // namespace

// One data-driven test: each row names a faulty library and the verdicts it must cause. Each run
// of the probe against that library is then checked verdict by verdict and for leftover processes.
class ProbeFaultsTest : public QObject {
    Q_OBJECT

private slots:
    // Each row is one fault directory and the checks it must fail, warn or skip. Every check a row
    // does not name is expected to pass.
    void misbehavingLibrary_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("failing");   // the checks that must fail
        QTest::addColumn<QString>("reasonHas");     // in each failing (or warning) check's reason
        QTest::addColumn<QStringList>("warning");   // the checks that must warn
        QTest::addColumn<QStringList>("skipped");   // the checks that must skip
        QTest::addColumn<QString>("skipReasonHas"); // in each skipped check's reason

        // An unset or empty variable keeps every row. Otherwise only rows whose fault equals it
        // are added. A value matching no fault leaves the test with no rows.
        const QString only = qEnvironmentVariable("QUORVEL_PROBE_FAULT");
        // The three trailing columns default to empty, so most rows name only their failing checks
        // and the reason text. The tag is the row's name in QTest output; the fault selects the
        // library directory.
        const auto row = [&](const char *tag, const QString &fault, const QStringList &failing,
                             const QString &reasonHas, const QStringList &warning = {},
                             const QStringList &skipped = {}, const QString &skipReasonHas = {}) {
            if (only.isEmpty() || only == fault)
                QTest::newRow(tag)
                    << fault << failing << reasonHas << warning << skipped << skipReasonHas;
        };
        // The control row: no check is named, so every check runs once and must pass, and the
        // probe must exit 0.
        row("keeps every rule", "sound", {}, "");
        row("posts after a granted unsubscribe", "late_post", {"unsubscribe"},
            "ms after IRQMsgUnsubscribe returned");
        row("posts once 700 ms after a granted unsubscribe", "late_post_after_700_ms",
            {"unsubscribe"}, "ms after IRQMsgUnsubscribe returned (watched 5000 ms)");
        row("refuses without setting the last error", "refuse_without_error", {"refusals"},
            "without setting the last error");
        row("writes one PPI past the buffer", "write_past_buffer", {"notifications"},
            "byte 3, past the end of the 3-byte buffer");
        row("writes the byte before the buffer", "write_before_buffer", {"notifications"},
            "byte -1, in front of the 3-byte buffer");
        row("a name size that counts no NUL", "name_without_nul", {"cards"},
            "no NUL at the end of the name");
        row("a name size above 256", "name_size_above_256", {"cards"}, "name size 300 is above");
        row("a name size of 256 with the NUL inside", "nul_inside_name", {"cards"},
            "a NUL at byte 6 of a name of size 256");
        row("writes the byte before the name", "write_before_name", {"cards"},
            "byte -1, in front of the 256-byte buffer");
        row("stores the device ID 8 bytes wide", "wide_device_id", {"cards"},
            "wrote outside the 4 bytes of the device ID (byte 4, past the end of the 4-byte "
            "buffer)");
        row("posts to another subscription's handle", "post_to_other_handle", {"two-subscriptions"},
            "one subscription got no notification");
        row("captures into another subscription's buffer", "mixed_buffers", {"two-subscriptions"},
            "while its buffer never changed");
        row("posts message 1178", "post_other_message", {"notifications"},
            "message 1178 reached its window, not 1177", {}, kNotificationChecks,
            "but message 1178 reached a subscribed window");
        // Expects a warning and no failure. The probe must therefore exit 0, and a single run is
        // made with no retries. The reason text is still required in the WARN verdict.
        row("posts another context", "wrong_context", {}, "not the subscription's context",
            {"notifications"});
        row("crashes when a post is refused with 1816", "crash_on_full_queue", {"full-queue"},
            "died of signal 6");
        row("hangs in unsubscribe", "hang_in_unsubscribe", {"unsubscribe"},
            "hung during IRQMsgUnsubscribe");
        row("hangs in the unsubscribe of a window never subscribed", "hang_in_refused_unsubscribe",
            {"refusals"}, "hung during IRQMsgUnsubscribe(card=0) of a window never subscribed");
        row("hangs as it unloads", "hang_at_unload", {"unload"},
            "did not end within 2 s of its verdict: hung during unloading the library");
        row("crashes as it unloads", "crash_at_unload", {"unload"}, "the process died of signal");
        // With the card count at the int maximum, only cards fails. Every other check must skip
        // with a reason containing the given text, so exit code 1 comes from cards alone.
        row("an absurd card count", "absurd_count", {"cards"}, "GetNumCards gives 2147483647", {},
            {"refusals", "notifications", "two-subscriptions", "unsubscribe", "full-queue", "churn",
             "call-times", "notification-rate", "process", "unload"},
            "more cards than any machine holds");
        // Rows that name no check run every check. Each check must pass with exit 0 despite the
        // fault. A child that forks_children leaves alive is still caught by the final /proc scan.
        row("prints on standard output", "prints_on_stdout", {}, "");
        // Every check fails, and each one's reason must contain the same text. reasonHas is one
        // string shared by all failing and warning checks of a row.
        row("writes forged verdicts to every descriptor", "forges_verdicts", AllChecks(),
            "that the probe did not write reached the check's report channel");
        row("forks processes that outlive it", "forks_children", {}, "");
        // Skips without a failure: exit 0 after one run. Each skipped check's reason must mention
        // the missing interrupt.
        row("never interrupts", "never_interrupts", {}, "", {},
            kNotificationChecks + QStringList{"notifications"}, "no card interrupted within 1 s");
        row("writes one byte past the buffer for odd counts above 1", "past_end_for_odd_counts",
            {"notifications"}, "past the end of the");
        row("hangs in subscribe for large counts", "hang_for_large_counts", {"notifications"},
            "hung during IRQMsgSubscribeData(card=0, ppiCount=");
        row("ends the card's newest subscription, whichever is named", "ends_newest_subscription",
            {"unsubscribe"}, "the wrong subscription was ended");
        row("returns 0 for success", "inverted_results", {"notifications"},
            "IRQMsgSubscribeData returned 0 without setting the last error, yet");
        row("captures but never notifies", "captures_without_notifying", {"notifications"},
            "the buffer changed, but no notification came within 1 s");
        row("serves only the newest subscription of a card", "freezes_older", {"two-subscriptions"},
            "the older subscription got no notification after the newer");
        row("captures and posts outside the lock that unsubscribe takes", "unlocked_capture",
            {"unsubscribe"}, "ms after IRQMsgUnsubscribe returned");
        row("takes SIGTERM as it loads", "handles_sigterm", {"process"},
            "as it loaded, the library changed the handling of SIGTERM: a handler in place of the "
            "default");
        row("posts the probe's marker message to every handle", "forges_marker", {"unsubscribe"},
            "ms after IRQMsgUnsubscribe returned");
        row("signals the probe, its process's parent", "signals_parent", {"refusals"},
            "sent signal 10 (USR1) to the process's parent");
        row("closes every descriptor above 2 as it loads", "closes_descriptors", {}, "");
        row("posts 1178 besides 1177", "posts_1178_too", {}, "reached its window besides 1177",
            {"notifications"});
        row("stops its cards when a post meets a window that is gone", "stops_on_gone_window",
            {"notifications"},
            "no notification came within 1 s after a post was refused with 1400, its receiver "
            "gone");
        row("crashes when a post fails with 1400 after IsWindow said yes",
            "crash_on_gone_after_is_window", {"notifications"},
            "during waiting for notifications after the receiver vanished right after IsWindow "
            "said it was there");
        row("writes into a refused subscription's buffer 2 s after refusing it",
            "writes_refused_late", {"refusals"},
            "a refused subscription to card 0 (100000 PPIs) had its buffer written");
        row("writes the card's every PPI when asked for none", "whole_card_for_0_ppis",
            {"notifications"},
            "card 0, 0 PPIs: wrote outside the buffer (byte 0, past the end of the 0-byte buffer");
        row("writes one byte past the buffer at every 7th interrupt", "past_end_every_7th",
            {"notifications"},
            "card 0, 1 PPI: wrote outside the buffer (byte 3, past the end of the 3-byte buffer");
        row("stores the last word whole, the bytes past the end as they were",
            "word_store_past_end", {"notifications"},
            "card 0, 1 PPI: wrote outside the buffer (byte 3, past the end of the 3-byte buffer, a "
            "store into the read-only page behind it, from offset ");
        row("captures one card's interrupts into another card's buffer", "captures_into_other_card",
            {"notifications"},
            "notifications came after the probe marked its buffer, and no capture wrote over the "
            "mark");
        row("refuses every subscription", "refuses_every_subscription", {"notifications"},
            "every card refused a subscription of 1 PPI (card 0: error 8), so the window can show "
            "no card's notifications");
        row("posts after the unsubscribe of a subscription that lived long",
            "late_post_after_long_life", {"unsubscribe"}, "ms after IRQMsgUnsubscribe returned");
        row("posts 3 s after a granted unsubscribe", "late_post_after_3_s", {"unsubscribe"},
            "ms after IRQMsgUnsubscribe returned (watched 5000 ms)");
        row("clears the environment as it loads", "clears_environment", {"process"},
            "as it loaded, the library changed the environment: ");
        row("blocks SIGTERM, SIGINT and SIGHUP as it subscribes", "blocks_signals", {"process"},
            "in a session of subscriptions, the library changed SIGHUP blocked on the "
            "user-interface thread");
        row("takes SIGHUP as it loads", "handles_sighup", {"process"},
            "as it loaded, the library changed the handling of SIGHUP: a handler in place of the "
            "default");
        row("arms an alarm as it loads", "arms_alarm", {"process"},
            "as it loaded, the library changed an alarm armed, due in 600 s");
        row("starts a thread per subscription, never ended", "grows_threads", {"process"},
            "the thread count grows with every session of subscriptions");
#if !defined(__SANITIZE_ADDRESS__) // where freed memory is held back, resident memory tells nothing
        row("keeps 1 MiB per subscription", "grows_memory", {"process"},
            "resident memory grows by 1 MiB or more with every session of subscriptions");
#endif
    }
    void misbehavingLibrary() {
        QFETCH(QString, fault);
        QFETCH(QStringList, failing);
        QFETCH(QString, reasonHas);
        QFETCH(QStringList, warning);
        QFETCH(QStringList, skipped);
        QFETCH(QString, skipReasonHas);
        // The environment, including the marker inserted below, is built once and reused unchanged
        // for each retry.
        QProcessEnvironment environment = ProbeEnvironment();
        SearchFirst(environment, FaultyDriverDir(fault));
        // A fresh UUID per row keeps processes from other rows or other concurrent test runs from
        // matching. mid(17) drops the 17 characters of "QUORVEL_TEST_RUN=", so the variable's
        // value is the UUID text alone.
        const QByteArray marker = "QUORVEL_TEST_RUN=" + QUuid::createUuid().toByteArray();
        environment.insert("QUORVEL_TEST_RUN", QString::fromLatin1(marker.mid(17)));
        // Keeps the AllChecks() order. The list is empty when the row names no check, which asks
        // CheckOnly for every check.
        QStringList checks;
        for (const QString &name : AllChecks())
            if (failing.contains(name) || warning.contains(name) || skipped.contains(name))
                checks << name;
        // A race shows in most runs, not in every one: a row that expects a failure gets three
        // runs, each with a fresh seed, to show it; a fault that never shows fails the row.
        CheckReport report = CheckOnly(environment, checks);
        // Run 2 and run 3 happen only while the row expects a failure and the last run exited 0. A
        // run exiting non-zero stops the loop at once. Rows expecting only warnings or skips never
        // retry.
        for (int run = 1; run < 3 && !failing.isEmpty() && report.run.exitCode == 0; ++run)
            report = CheckOnly(environment, checks);
        // The probe's stdout then stderr, attached to every failure message below so a mismatch
        // shows the full output.
        const QByteArray described = report.run.out + report.run.err;
        // Exit 1 exactly when some check is expected to fail. Warnings and skips alone must leave
        // 0; any other code fails here, including a crash of the probe.
        QVERIFY2(report.run.exitCode == (failing.isEmpty() ? 0 : 1), described);
        // From here on an empty list means every check was run, so the report is compared against
        // all of them.
        if (checks.isEmpty())
            checks = AllChecks();
        // The report must hold one entry per check that ran: none missing, none extra.
        QCOMPARE(report.checks.size(), checks.size());
        for (const QString &name : checks) {
            const QJsonObject check = report.checks.value(name);
            // Precedence is failing, then warning, then skipped. A name in none of them, which
            // happens only when all checks ran, must pass.
            const QString expected = failing.contains(name)   ? "FAIL"
                                     : warning.contains(name) ? "WARN"
                                     : skipped.contains(name) ? "SKIP"
                                                              : "PASS";
            const QString verdict = check.value("verdict").toString();
            const QString reason = check.value("reason").toString();
            QVERIFY2(VerdictIs(name, verdict, reason, expected),
                     qPrintable(name + " is not " + expected + ": " + described));
            // The reason is checked only for a matching FAIL or WARN. An empty reasonHas matches
            // any reason, since QString::contains of an empty string is true.
            if (verdict == expected && (verdict == "FAIL" || verdict == "WARN"))
                QVERIFY2(reason.contains(reasonHas), qPrintable(name + ": " + reason));
            // Skip reasons are checked only when the row gives one. Rows with no skipReasonHas
            // accept any skip reason.
            if (verdict == "SKIP" && !skipReasonHas.isEmpty())
                QVERIFY2(reason.contains(skipReasonHas), qPrintable(name + ": " + reason));
        }
        // Nothing that the checks started outlives them.
        QCOMPARE(processesMarked(marker), QStringList());
    }
};

QTEST_GUILESS_MAIN(ProbeFaultsTest)
#include "tst_probe_faults.moc"
