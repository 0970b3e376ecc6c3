// quorvel-probe check, the real binary: the simulated library keeps every rule, and each
// misbehaving library fails the one check that sees its fault and passes all the others.
#include "probe_process.h"

#include <QJsonArray>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QStringList kAllChecks = {
    "cards",      "refusals", "notifications", "two-subscriptions", "unsubscribe",
    "full-queue", "churn",    "call-times",    "notification-rate"};
const QStringList kNotificationChecks = {"notifications", "two-subscriptions",
                                         "unsubscribe",   "full-queue",
                                         "churn",         "notification-rate"};

struct Report {
    ProbeRun run;
    QMap<QString, QJsonObject> checks; // by name
    QJsonObject summary;
};

// Runs every check with a short wait (the libraries here interrupt every 50 ms at most).
Report checkAll(const QProcessEnvironment &environment) {
    Report report;
    report.run = RunProbe({"check", "--json", "--seconds", "1"}, environment, 300000);
    for (const QJsonObject &object : report.run.objects()) {
        if (object.contains("summary"))
            report.summary = object.value("summary").toObject();
        else
            report.checks.insert(object.value("check").toString(), object);
    }
    return report;
}

QByteArray described(const Report &report) {
    return report.run.out + report.run.err;
}

} // namespace

class ProbeCheckTest : public QObject {
    Q_OBJECT

private slots:
    void simulatedLibraryPassesEveryCheck_data() {
        QTest::addColumn<QByteArray>("config"); // empty: the built-in cards
        QTest::addColumn<bool>("replayed");     // a looping replay of a recording of these cards
        QTest::newRow("built-in cards") << QByteArray() << false;
        QTest::newRow("fastest interrupt rate")
            << QByteArray("card name=\"Fast A\" id=A1 ppis=2 period_ms=0\n"
                          "card name=\"Fast B\" id=B2 ppis=1 period_ms=0\n")
            << false;
        QTest::newRow("a replayed recording")
            << QByteArray("card name=\"Bench\" id=C0 ppis=2 period_ms=40 bytes=random\n"
                          "card id=C1 query=fail period_ms=60\n")
            << true;
    }
    void simulatedLibraryPassesEveryCheck() {
        QFETCH(QByteArray, config);
        QFETCH(bool, replayed);
        QTemporaryDir dir;
        QProcessEnvironment environment = ProbeEnvironment();
        if (!config.isEmpty()) {
            QFile file(dir.filePath("cards.conf"));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(config) == config.size());
            environment.insert("QUORVEL_SIM_CONFIG", file.fileName());
        }
        if (replayed) {
            const QString recording = dir.filePath("bench.rec");
            const ProbeRun watch = RunProbe(
                {"watch", "0:2", "1", "--count", "10", "--record", recording}, environment);
            QVERIFY2(watch.exitCode == 0, watch.err);
            environment = ProbeEnvironment();
            environment.insert("QUORVEL_SIM_REPLAY", recording);
            environment.insert("QUORVEL_SIM_REPLAY_MODE", "loop");
        }
        const Report report = checkAll(environment);
        QVERIFY2(report.run.exitCode == 0, described(report));
        QCOMPARE(QStringList(report.checks.keys()).size(), kAllChecks.size());
        for (const QString &name : kAllChecks)
            QVERIFY2(report.checks.value(name).value("verdict") == "PASS",
                     qPrintable(name + ": " + described(report)));
        QCOMPARE(report.summary.value("PASS").toInt(), kAllChecks.size());
    }

    void misbehavingLibrary_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("failing");     // the one check that must fail; empty: none
        QTest::addColumn<QString>("reasonHas");   // in the failing check's reason
        QTest::addColumn<QStringList>("skipped"); // checks that must skip

        QTest::newRow("keeps every rule") << "sound"
                                          << ""
                                          << "" << QStringList();
        QTest::newRow("posts after a granted unsubscribe")
            << "late_post"
            << "unsubscribe"
            << "ms after IRQMsgUnsubscribe returned" << QStringList();
        QTest::newRow("refuses without setting the last error")
            << "refuse_without_error"
            << "refusals"
            << "without setting the last error" << QStringList();
        QTest::newRow("writes one PPI past the buffer")
            << "write_past_buffer"
            << "notifications"
            << "wrote past the 3 bytes" << QStringList();
        QTest::newRow("a name size that counts no NUL")
            << "name_without_nul"
            << "cards"
            << "no NUL at the end of the name" << QStringList();
        QTest::newRow("a name size above 256") << "name_size_above_256"
                                               << "cards"
                                               << "name size 300 is above" << QStringList();
        QTest::newRow("posts to another subscription's handle")
            << "post_to_other_handle"
            << "two-subscriptions"
            << "one subscription got no notification" << QStringList();
        QTest::newRow("crashes when a post is refused with 1816")
            << "crash_on_full_queue"
            << "full-queue"
            << "died of signal 6" << QStringList();
        QTest::newRow("hangs in unsubscribe") << "hang_in_unsubscribe"
                                              << "unsubscribe"
                                              << "hung during IRQMsgUnsubscribe" << QStringList();
        QTest::newRow("never interrupts") << "never_interrupts"
                                          << ""
                                          << "" << kNotificationChecks;
    }
    void misbehavingLibrary() {
        QFETCH(QString, fault);
        QFETCH(QString, failing);
        QFETCH(QString, reasonHas);
        QFETCH(QStringList, skipped);
        QProcessEnvironment environment = ProbeEnvironment();
        SearchFirst(environment, FaultyDriverDir(fault));
        const Report report = checkAll(environment);
        QVERIFY2(report.run.exitCode == (failing.isEmpty() ? 0 : 1), described(report));
        QCOMPARE(report.checks.size(), kAllChecks.size());
        for (const QString &name : kAllChecks) {
            const QJsonObject check = report.checks.value(name);
            const QString expected = name == failing          ? "FAIL"
                                     : skipped.contains(name) ? "SKIP"
                                                              : "PASS";
            QVERIFY2(check.value("verdict").toString() == expected,
                     qPrintable(name + " is not " + expected + ": " + described(report)));
        }
        if (!failing.isEmpty()) {
            const QString reason = report.checks.value(failing).value("reason").toString();
            QVERIFY2(reason.contains(reasonHas), qPrintable(reason));
        }
    }

    // The text report: a line per check, its verdict first, and the summary.
    void textReport() {
        const ProbeRun run = RunProbe({"check", "cards", "refusals", "--seconds", "1"});
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        const QList<QByteArray> lines = run.lines();
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[0].startsWith("PASS cards "), lines[0]);
        QVERIFY2(lines[0].contains("3 cards"), lines[0]);
        QVERIFY2(lines[1].startsWith("PASS refusals "), lines[1]);
        QVERIFY2(lines[1].contains("refusals.subscribe_card_below=55"), lines[1]);
        QCOMPARE(lines[2], QByteArray("2 checks: 2 PASS, 0 FAIL, 0 WARN, 0 SKIP"));
    }
};

QTEST_GUILESS_MAIN(ProbeCheckTest)
#include "tst_probe_check.moc"
