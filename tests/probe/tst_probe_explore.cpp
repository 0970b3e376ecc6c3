// The probe's exploring: a seed that repeats a plan, the replay of a shortest failing sequence,
// and stress rounds that end at the first failure.
#include "probe_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QProcessEnvironment withFault(const QString &fault) {
    QProcessEnvironment environment = ProbeEnvironment();
    SearchFirst(environment, FaultyDriverDir(fault));
    return environment;
}

// One check's reported object, from a JSON run.
QJsonObject checkReport(const QString &check, const QStringList &arguments,
                        const QProcessEnvironment &environment) {
    const ProbeRun run = RunProbe(
        QStringList{"check", check, "--json", "--seconds", "1"} + arguments, environment, 120000);
    for (const QJsonObject &object : run.objects())
        if (object.value("check") == check)
            return object;
    return {};
}

QStringList strings(const QJsonValue &array) {
    QStringList list;
    for (const QJsonValue &value : array.toArray())
        list << value.toString();
    return list;
}

} // namespace

class ProbeExploreTest : public QObject {
    Q_OBJECT

private slots:
    // The same seed draws the same plan; another seed draws another.
    void seedRepeatsThePlan() {
        const QProcessEnvironment sound = withFault("sound");
        const QJsonObject first = checkReport("unsubscribe", {"--seed", "12345"}, sound);
        const QJsonObject again = checkReport("unsubscribe", {"--seed", "12345"}, sound);
        const QJsonObject other = checkReport("unsubscribe", {"--seed", "54321"}, sound);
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

    // A failing check shrinks its plan: the steps that matter take the shape the fault needs,
    // and the printed replay, which runs the check that its plan file names, fails again.
    void shortestSequenceReplays_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("kept");     // the steps that the shape is of
        QTest::addColumn<QString>("shortest"); // those steps, one a line
        // How short the race's sequence gets depends on how often it shows while shrinking,
        // which a busy machine changes: an end of a subscription stays.
        QTest::newRow("unsubscribe: captures outside the lock") << "unlocked_capture"
                                                                << "unsubscribe"
                                                                << "^unsubscribe "
                                                                << "unsubscribe s\\d+ after";
        QTest::newRow("notifications: one byte past the end for odd counts")
            << "past_end_for_odd_counts"
            << "notifications"
            << "^subscribe "
            << "^subscribe to card \\d+ for (?!1 )\\d*[13579] PPIs$";
        QTest::newRow("churn: a post after an end that came before the first capture")
            << "late_post_before_first_capture"
            << "churn"
            << "^subscribe and unsubscribe "
            << "^subscribe and unsubscribe once,";
        QTest::newRow("two-subscriptions: the older frozen")
            << "freezes_older"
            << "two-subscriptions"
            << "^subscribe "
            << "^subscribe to card (\\d+)\\nsubscribe to card \\1 again$";
    }
    void shortestSequenceReplays() {
        QFETCH(QString, fault);
        QFETCH(QString, check);
        QFETCH(QString, kept);
        QFETCH(QString, shortest);
        // The plan file goes where the temporary files go.
        QTemporaryDir folder;
        QProcessEnvironment environment = withFault(fault);
        environment.insert("TMPDIR", folder.path());
        const QJsonObject failed = checkReport(check, {}, environment);
        QCOMPARE(failed.value("verdict").toString(), QString("FAIL"));
        const QStringList plan = strings(failed.value("plan"));
        QStringList shrunk = strings(failed.value("shrunk"));
        QVERIFY2(shrunk.size() >= 2 && shrunk.size() - 1 <= plan.size(),
                 qPrintable(shrunk.join('\n')));
        const QString replay = shrunk.takeLast();
        QVERIFY2(replay.startsWith("replay: quorvel-probe check --library ") &&
                     replay.contains(" --seed " + failed.value("seed").toString() + ' ' + check +
                                     " --plan "),
                 qPrintable(replay));
        const QString keptSteps = shrunk.filter(QRegularExpression(kept)).join('\n');
        QVERIFY2(QRegularExpression(shortest).match(keptSteps).hasMatch(),
                 qPrintable(shrunk.join('\n')));
        const QString planFile = replay.section(" --plan ", 1);
        QFile file(planFile);
        QVERIFY2(planFile.startsWith(folder.path() + '/') && file.open(QIODevice::ReadOnly),
                 qPrintable(planFile));
        QCOMPARE(file.readLine().trimmed(), "check " + check.toUtf8());
        file.close();
        // The printed command as it is; a timing fault may need a second try, as the shrinking
        // did.
        const QStringList command =
            QProcess::splitCommand(replay.section("replay: quorvel-probe ", 1));
        bool failedAgain = false;
        for (int attempt = 0; attempt < 3 && !failedAgain; ++attempt) {
            const ProbeRun again =
                RunProbe(command + QStringList{"--json", "--seconds", "1"}, environment, 120000);
            QCOMPARE(again.exitCode == 1, again.out.contains("\"verdict\":\"FAIL\""));
            failedAgain = again.exitCode == 1;
        }
        QVERIFY(failedAgain);
    }

    // A plan file names its check: without a check named it runs that one alone; naming another
    // check, or none, is a usage error. A step that the check cannot run is left out.
    void planFile_data() {
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QStringList>("checks");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("errHas");
        QTest::addColumn<QStringList>("ran");    // check: the plan it ran, as its JSON says
        QTest::addColumn<QString>("warningHas"); // in one of its findings
        const QStringList odd{"subscribe to card 0 for 3 PPIs"};
        QTest::newRow("its own check, named by the file alone")
            << "check notifications" << QStringList{} << odd << 1 << ""
            << QStringList{"notifications: subscribe to card 0 for 3 PPIs"} << "";
        QTest::newRow("another check")
            << "check notifications" << QStringList{"unsubscribe"} << odd << 2
            << "is one of the check notifications" << QStringList{} << "";
        QTest::newRow("no heading") << "" << QStringList{"notifications"} << odd << 2
                                    << "its first line names no check" << QStringList{} << "";
        QTest::newRow("a heading of no check")
            << "check nothing" << QStringList{} << odd << 2 << "its first line names no check"
            << QStringList{} << "";
        QTest::newRow("a count above any plan's")
            << "check notifications" << QStringList{}
            << QStringList{"subscribe to card 0 for 4000000000 PPIs"} + odd << 1 << ""
            << QStringList{"notifications: subscribe to card 0 for 3 PPIs"}
            << "for 4000000000 PPIs\" is no step of this check; left out";
        QTest::newRow("the end of a subscription never made")
            << "check unsubscribe" << QStringList{}
            << QStringList{"subscribe to card 0", "wait for 3 notifications of each subscription",
                           "unsubscribe s2 after 0 periods, at 0.50 of a period",
                           "unsubscribe s1 after 0 periods, at 0.50 of a period"}
            << 0 << "" << QStringList{} << "the plan ends s2, which it never made";
    }
    void planFile() {
        QFETCH(QString, heading);
        QFETCH(QStringList, checks);
        QFETCH(QStringList, steps);
        QFETCH(int, exitCode);
        QFETCH(QString, errHas);
        QFETCH(QStringList, ran);
        QFETCH(QString, warningHas);
        QTemporaryDir folder;
        QFile plan(folder.filePath("replay.plan"));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        plan.write(
            ((heading.isEmpty() ? QString() : heading + '\n') + steps.join('\n') + '\n').toUtf8());
        plan.close();
        QProcessEnvironment environment = withFault("past_end_for_odd_counts");
        environment.insert("TMPDIR", folder.path()); // where the failure's plan goes
        const ProbeRun run =
            RunProbe(QStringList{"check"} + checks +
                         QStringList{"--plan", plan.fileName(), "--json", "--seconds", "1"},
                     environment, 120000);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(errHas.toUtf8()), run.err);
        QStringList plans;
        QString findings;
        for (const QJsonObject &object : run.objects()) {
            if (!object.contains("check"))
                continue;
            plans << object.value("check").toString() + ": " +
                         strings(object.value("plan")).join(" / ");
            for (const QJsonValue &finding : object.value("findings").toArray())
                findings += finding.toObject().value("text").toString() + '\n';
        }
        if (!ran.isEmpty())
            QCOMPARE(plans, ran);
        QVERIFY2(findings.contains(warningHas), qPrintable(findings));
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
