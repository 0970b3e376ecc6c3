// quorvel-probe check, the real binary, on the simulated library, which keeps every rule: every
// check passes, the text report reads as the docs show it, and the library's trace keeps every
// check's calls. The misbehaving libraries have a table of their own.
#include "probe_process.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray described(const CheckReport &report) {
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
        QByteArray manyCards;
        for (int card = 0; card < 256; ++card)
            manyCards += "card id=" + QByteArray::number(card + 1, 16) +
                         " ppis=4 period_ms=" + QByteArray::number(50 + card % 7 * 10) + "\n";
        QTest::newRow("256 cards") << manyCards << false;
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
        const CheckReport report = CheckAll(environment, {"--simulated"});
        QVERIFY2(report.run.exitCode == 0, described(report));
        QCOMPARE(QStringList(report.checks.keys()).size(), AllChecks().size());
        for (const QString &name : AllChecks())
            QVERIFY2(VerdictIs(report.checks.value(name), "PASS"),
                     qPrintable(name + ": " + described(report)));
        QCOMPARE(report.summary.value("PASS").toInt() + report.summary.value("WARN").toInt(),
                 AllChecks().size());
    }

    // The text report: the library judged and the seed, a line per check, its verdict first,
    // and the summary.
    void textReport() {
        const ProbeRun run = RunProbe(
            {"check", "cards", "refusals", "--seconds", "1", "--simulated", "--seed", "9"});
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        const QList<QByteArray> lines = run.lines();
        QCOMPARE(lines.size(), 7);
        QVERIFY2(QRegularExpression("^library /\\S+/lib/libMIRDAX.so \\(\\d+ bytes, build ID "
                                    "[0-9a-f]{40}\\), the simulated library$")
                     .match(QString::fromUtf8(lines[0]))
                     .hasMatch(),
                 lines[0]);
        QCOMPARE(lines[1], QByteArray("seed 9"));
        QVERIFY2(lines[2].startsWith("PASS cards "), lines[2]);
        QVERIFY2(lines[2].contains("3 cards"), lines[2]);
        QVERIFY2(lines[3].startsWith("  rules exercised: 1x1 2x"), lines[3]);
        QVERIFY2(lines[4].startsWith("PASS refusals "), lines[4]);
        QVERIFY2(lines[4].contains("refusals.subscribe_card_below=55"), lines[4]);
        QVERIFY2(lines[5].startsWith("  rules exercised: 1x1 2x"), lines[5]);
        QCOMPARE(lines[6], QByteArray("2 checks: 2 PASS, 0 FAIL, 0 WARN, 0 SKIP; 6 of 13 rules "
                                      "exercised"));
    }

    // A yes-or-no figure reads as one in the text report, not as an empty value.
    void textReportNamesYesOrNo() {
        const ProbeRun run =
            RunProbe({"check", "notifications", "--seconds", "1", "--simulated", "--seed", "9"});
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        QVERIFY2(QRegularExpression(" post_refused_with_1816=(true|false)[ \\]]")
                     .match(QString::fromUtf8(run.out))
                     .hasMatch(),
                 run.out);
    }

    // Each check loads the library afresh; the trace asked for keeps the calls of all of them,
    // each behind a line that names its check.
    void traceKeepsEveryCheck() {
        QTemporaryDir dir;
        QProcessEnvironment environment = ProbeEnvironment();
        environment.insert("QUORVEL_SIM_TRACE", dir.filePath("trace.txt"));
        const ProbeRun run =
            RunProbe({"check", "cards", "refusals", "--seconds", "1", "--simulated"}, environment);
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        QFile file(dir.filePath("trace.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray trace = file.readAll();
        const qsizetype cards = trace.indexOf("== check cards ==\n");
        const qsizetype refusals = trace.indexOf("== check refusals ==\n");
        QVERIFY2(cards == 0 && refusals > cards, trace);
        // Each part holds its own check's calls: the count first, then the queries.
        for (const QByteArray &part : {trace.mid(cards, refusals - cards), trace.mid(refusals)})
            QVERIFY2(part.contains("==\nGetNumCards() = 3") &&
                         part.contains("QueryCardInfo(card=2"),
                     part);
        QVERIFY2(trace.mid(refusals).contains("IRQMsgSubscribeData(card=-1"), trace);
    }
};

QTEST_GUILESS_MAIN(ProbeCheckTest)
#include "tst_probe_check.moc"
