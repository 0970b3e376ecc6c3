// The probe's exploring: a seed that repeats a plan, the replay of a shortest failing sequence,
// and stress rounds that end at the first failure.
#include "probe_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

QProcessEnvironment withFault(const QString &fault) {
    QProcessEnvironment environment = ProbeEnvironment();
    SearchFirst(environment, FaultyDriverDir(fault));
    return environment;
}

// The unsubscribe check's plan and its reported object, from a JSON run.
QJsonObject unsubscribeReport(const QStringList &arguments,
                              const QProcessEnvironment &environment) {
    const ProbeRun run =
        RunProbe(QStringList{"check", "unsubscribe", "--json", "--seconds", "1"} + arguments,
                 environment, 120000);
    for (const QJsonObject &object : run.objects())
        if (object.value("check") == "unsubscribe")
            return object;
    return {};
}

} // namespace

class ProbeExploreTest : public QObject {
    Q_OBJECT

private slots:
    // The same seed draws the same plan; another seed draws another.
    void seedRepeatsThePlan() {
        const QProcessEnvironment sound = withFault("sound");
        const QJsonObject first = unsubscribeReport({"--seed", "12345"}, sound);
        const QJsonObject again = unsubscribeReport({"--seed", "12345"}, sound);
        const QJsonObject other = unsubscribeReport({"--seed", "54321"}, sound);
        QCOMPARE(first.value("seed").toString(), QString("12345"));
        QVERIFY(!first.value("plan").toArray().isEmpty());
        QCOMPARE(again.value("plan"), first.value("plan"));
        QVERIFY(other.value("plan") != first.value("plan"));
    }

    void seedRefused_data() {
        QTest::addColumn<QString>("seed");
        QTest::newRow("negative") << "-1";
        QTest::newRow("above 64 bits") << "18446744073709551616";
        QTest::newRow("not a number") << "abc";
    }
    void seedRefused() {
        QFETCH(QString, seed);
        const ProbeRun run = RunProbe({"check", "cards", "--seed", seed});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("--seed takes a decimal number"), run.err);
    }

    // A FAIL names its replay; the shortest sequence is short, and its file fails again.
    void shortestSequenceReplays() {
        const QProcessEnvironment racy = withFault("unlocked_capture");
        const QJsonObject failed = unsubscribeReport({}, racy);
        QCOMPARE(failed.value("verdict").toString(), QString("FAIL"));
        const QString replayCheck = failed.value("replay").toString();
        QVERIFY2(replayCheck.contains(" --seed " + failed.value("seed").toString()) &&
                     replayCheck.endsWith(" unsubscribe"),
                 qPrintable(replayCheck));
        const QJsonArray shrunk = failed.value("shrunk").toArray();
        // How short it gets depends on how often the race shows while shrinking, which a busy
        // machine changes: never longer than the plan it came from, and replayable.
        QVERIFY2(shrunk.size() >= 2 && shrunk.size() - 1 <= failed.value("plan").toArray().size(),
                 qPrintable(QJsonDocument(shrunk).toJson()));
        const QString replay = shrunk.last().toString();
        QVERIFY2(replay.startsWith("replay: quorvel-probe check unsubscribe --seed "),
                 qPrintable(replay));
        const QString planFile = replay.section(" --plan ", 1);
        QVERIFY2(QFile::exists(planFile), qPrintable(planFile));
        // A timing fault: the replay may need a second try, as the shrinking did.
        bool failedAgain = false;
        for (int attempt = 0; attempt < 3 && !failedAgain; ++attempt)
            failedAgain = unsubscribeReport({"--plan", planFile}, racy).value("verdict") == "FAIL";
        QFile::remove(planFile);
        QVERIFY(failedAgain);
    }

    // Each check says which rules of the contract it put to the test; cards that never
    // interrupt leave the notification rules unchecked.
    void rulesExercised_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("notified");
        QTest::newRow("interrupting cards") << "sound" << true;
        QTest::newRow("cards that never interrupt") << "never_interrupts" << false;
    }
    void rulesExercised() {
        QFETCH(QString, fault);
        QFETCH(bool, notified);
        const ProbeRun run =
            RunProbe({"check", "notifications", "--json", "--seconds", "1"}, withFault(fault));
        QJsonObject rules;
        for (const QJsonObject &object : run.objects())
            if (object.value("check") == "notifications")
                rules = object.value("rules").toObject();
        QVERIFY2(rules.value("1").toInt() == 1 && rules.value("2").toInt() >= 2, run.out);
        // 4: writes within the buffer, 5: the notification itself, judged at each one; 13: a
        // receiver vanished under the notifying library.
        QCOMPARE(rules.contains("4"), notified);
        QCOMPARE(rules.contains("5"), notified);
        QCOMPARE(rules.contains("13"), notified);
    }

    void stressEndsAtTheFirstFailure() {
        const ProbeRun failing =
            RunProbe({"stress", "refusals", "--seconds", "60"}, withFault("refuse_without_error"));
        QCOMPARE(failing.exitCode, 1);
        QVERIFY2(failing.out.count("stress round ") == 1, failing.out);
        const ProbeRun sound =
            RunProbe({"stress", "cards", "--seconds", "0.2"}, withFault("sound"));
        QCOMPARE(sound.exitCode, 0);
        QVERIFY2(sound.out.contains("none failed"), sound.out);
    }
};

QTEST_GUILESS_MAIN(ProbeExploreTest)
#include "tst_probe_explore.moc"
