// quorvel-probe check --junit and --tap, read by their real consumers: the JUnit file by an XML
// parser, the TAP stream by perl's prove, for a library that keeps every rule and for faulty ones.
#include "check_reports.h"
#include "probe_process.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

const QStringList kAllChecks = AllChecks();

// One test case of the JUnit report, as an XML parser reads it.
struct JUnitCase {
    QString verdict; // FAIL for <failure>, SKIP for <skipped>, else the system-out's prefix
    QString message; // of the failure or skip, or the system-out after its prefix
    QMap<QString, QString> properties;
};

struct JUnitSuite {
    QString error; // what makes the file no JUnit report; empty when it is one
    int suites = 0;
    QMap<QString, QString> counts; // the suite's tests, failures, skipped
    QStringList order;             // the test cases' names as they appear
    QMap<QString, JUnitCase> cases;
};

JUnitSuite readJUnit(const QByteArray &report) {
    JUnitSuite suite;
    QXmlStreamReader xml(report);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("testsuites")) {
        suite.error = "the root is not <testsuites>";
        return suite;
    }
    JUnitCase *current = nullptr;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto attribute = [&](const char *name) {
            return xml.attributes().value(QLatin1String(name)).toString();
        };
        if (xml.name() == QLatin1String("testsuite")) {
            ++suite.suites;
            for (const char *name : {"tests", "failures", "skipped", "errors"})
                suite.counts.insert(name, attribute(name));
        } else if (xml.name() == QLatin1String("testcase")) {
            suite.order << attribute("name");
            current = &suite.cases[attribute("name")];
        } else if (current && xml.name() == QLatin1String("property")) {
            current->properties.insert(attribute("name"), attribute("value"));
        } else if (current && xml.name() == QLatin1String("failure")) {
            current->verdict = "FAIL";
            current->message = attribute("message");
        } else if (current && xml.name() == QLatin1String("skipped")) {
            current->verdict = "SKIP";
            current->message = attribute("message");
        } else if (current && xml.name() == QLatin1String("system-out")) {
            const QString text = xml.readElementText();
            current->verdict = text.section(": ", 0, 0);
            current->message = text.section(": ", 1);
        }
    }
    if (xml.hasError())
        suite.error = xml.errorString();
    return suite;
}

struct Prove {
    int exitCode = -1;
    QString out;
};

JUnitSuite readJUnitFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        JUnitSuite suite;
        suite.error = "no file " + path;
        return suite;
    }
    return readJUnit(file.readAll());
}

// prove reads the TAP stream from a file as the output of a test program, `cat` standing for the
// program.
Prove prove(const QByteArray &tap) {
    QTemporaryDir dir;
    QFile file(dir.filePath("checks.tap"));
    if (!file.open(QIODevice::WriteOnly) || file.write(tap) != tap.size())
        return {};
    file.close();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("prove", {"--exec", "cat", file.fileName()});
    Prove result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.out = QString::fromUtf8(process.readAll());
    return result;
}

QProcessEnvironment withLibrary(const QString &fault) {
    QProcessEnvironment environment = ProbeEnvironment();
    if (!fault.isEmpty())
        SearchFirst(environment, FaultyDriverDir(fault));
    return environment;
}

} // namespace

class ProbeCiReportsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("prove").isEmpty())
            QSKIP("perl's prove is not installed");
    }

    // One run writes both: the JUnit file beside the TAP on standard output.
    void reportsReadByTheirConsumers_data() {
        QTest::addColumn<QString>("fault"); // empty: the simulated library
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("reasonHas");
        QTest::addColumn<QStringList>("skipped");
        QTest::newRow("simulated library") << ""
                                           << ""
                                           << "" << QStringList();
        QTest::newRow("posts after a granted unsubscribe")
            << "late_post"
            << "unsubscribe"
            << "ms after IRQMsgUnsubscribe returned" << QStringList();
        QTest::newRow("writes one PPI past the buffer")
            << "write_past_buffer"
            << "notifications"
            << "byte 3, past the end of the 3-byte buffer" << QStringList();
        QTest::newRow("never interrupts")
            << "never_interrupts"
            << ""
            << "" << QStringList{"notifications", "two-subscriptions", "unsubscribe", "full-queue",
                                 "churn",         "notification-rate"};
    }
    void reportsReadByTheirConsumers() {
        QFETCH(QString, fault);
        QFETCH(QString, failing);
        QFETCH(QString, reasonHas);
        QFETCH(QStringList, skipped);
        QTemporaryDir dir;
        const QString junitPath = dir.filePath("checks.xml");
        const ProbeRun run = RunProbe({"check", "--seconds", "1", "--tap", "--junit", junitPath},
                                      withLibrary(fault), 300000);
        QVERIFY2(run.exitCode == (failing.isEmpty() ? 0 : 1), run.out + run.err);

        const JUnitSuite junit = readJUnitFile(junitPath);
        QVERIFY2(junit.error.isEmpty(), qPrintable(junit.error));
        QCOMPARE(junit.suites, 1);
        QCOMPARE(junit.order, kAllChecks);
        QCOMPARE(junit.counts.value("tests"), QString::number(kAllChecks.size()));
        QCOMPARE(junit.counts.value("failures"), failing.isEmpty() ? "0" : "1");
        QCOMPARE(junit.counts.value("skipped"), QString::number(skipped.size()));
        QCOMPARE(junit.counts.value("errors"), "0");
        for (const QString &name : kAllChecks) {
            const JUnitCase &check = junit.cases[name];
            const QString expected = name == failing          ? "FAIL"
                                     : skipped.contains(name) ? "SKIP"
                                                              : "PASS";
            QVERIFY2(VerdictIs(name, check.verdict, check.message, expected),
                     qPrintable(name + ": " + check.verdict));
            QVERIFY2(!check.message.isEmpty(), qPrintable(name));
        }
        if (!failing.isEmpty())
            QVERIFY2(junit.cases[failing].message.contains(reasonHas),
                     qPrintable(junit.cases[failing].message));
        // The figures, nested ones by their dotted names.
        const QString cards = fault.isEmpty() ? "3" : "2";
        QCOMPARE(junit.cases["cards"].properties.value("cards"), cards);
        QCOMPARE(junit.cases["refusals"].properties.value("refusals.subscribe_card_below"), "55");

        const Prove read = prove(run.out);
        QVERIFY2(read.exitCode == (failing.isEmpty() ? 0 : 1), qPrintable(read.out));
        QVERIFY2(read.out.contains(QStringLiteral("Tests=%1,").arg(kAllChecks.size())),
                 qPrintable(read.out));
        if (failing.isEmpty()) {
            QVERIFY2(read.out.contains("All tests successful"), qPrintable(read.out));
        } else {
            const qsizetype number = kAllChecks.indexOf(failing) + 1;
            QVERIFY2(QRegularExpression(QStringLiteral("Failed test:\\s+%1\\n").arg(number))
                         .match(read.out)
                         .hasMatch(),
                     qPrintable(read.out));
        }
        for (const QString &name : skipped) {
            const QString line =
                QStringLiteral("ok %1 - %2 # SKIP ").arg(kAllChecks.indexOf(name) + 1).arg(name);
            QVERIFY2(run.out.contains(line.toUtf8()), run.out);
        }
    }

    // A library that cannot be loaded ends the stream for prove, and leaves no JUnit file that
    // would say that nothing failed.
    void libraryCannotBeLoaded() {
        QTemporaryDir dir;
        const QString junitPath = dir.filePath("checks.xml");
        QProcessEnvironment environment = ProbeEnvironment();
        SearchFirst(environment, QUORVEL_INCOMPLETE_DRIVER_DIR);
        const ProbeRun run =
            RunProbe({"check", "cards", "--tap", "--junit", junitPath}, environment);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.out.startsWith("TAP version 13\n1..1\nBail out! "), run.out);
        QVERIFY(!QFile::exists(junitPath));
        const Prove read = prove(run.out);
        QVERIFY2(read.exitCode != 0 && read.out.contains("Bailout called") &&
                     read.out.contains("lacks the function IRQMsgUnsubscribe"),
                 qPrintable(read.out));
    }

    // Every verdict, WARN too, which no library here gives, and reasons with what neither format
    // can carry as it is: a line feed, a control character, a "#".
    void writersOfEveryVerdict() {
        const std::vector<quorvel::probe::CheckOutcome> outcomes = {
            {"cards", "PASS", "3 cards", QJsonObject{{"cards", 3}}, 0.01},
            {"call-times", "WARN", "IRQMsgUnsubscribe took 150 ms\nonce", {}, 0.2},
            {"churn", "FAIL", QStringLiteral("card \"A\x01\" # 2 <late>"), {}, 1.5},
            {"notification-rate", "SKIP", "no card gave two notifications", {}, 5},
        };
        QByteArray tap = QByteArray::fromStdString(quorvel::probe::TapHeader(4)) + '\n';
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            tap +=
                QByteArray::fromStdString(quorvel::probe::TapLines(int(i) + 1, outcomes[i])) + '\n';
        QVERIFY2(tap.contains("\nok 2 - call-times\n# WARN: IRQMsgUnsubscribe took 150 ms once\n"),
                 tap);
        const Prove read = prove(tap);
        QVERIFY2(read.exitCode == 1, qPrintable(read.out));
        QVERIFY2(read.out.contains("Tests=4,") &&
                     QRegularExpression("Failed test:\\s+3\\n").match(read.out).hasMatch(),
                 qPrintable(read.out));

        const JUnitSuite junit =
            readJUnit(quorvel::probe::JUnitReport(outcomes, "2026-12-17T12:00:00"));
        QVERIFY2(junit.error.isEmpty(), qPrintable(junit.error));
        QCOMPARE(junit.counts.value("failures"), "1");
        QCOMPARE(junit.counts.value("skipped"), "1");
        QCOMPARE(junit.cases["cards"].verdict, "PASS");
        QCOMPARE(junit.cases["cards"].properties.value("cards"), "3");
        QCOMPARE(junit.cases["call-times"].verdict, "WARN");
        QCOMPARE(junit.cases["call-times"].message, "IRQMsgUnsubscribe took 150 ms\nonce");
        QCOMPARE(junit.cases["churn"].verdict, "FAIL");
        QCOMPARE(junit.cases["churn"].message, QStringLiteral("card \"A\uFFFD\" # 2 <late>"));
        QCOMPARE(junit.cases["notification-rate"].verdict, "SKIP");
    }

    // Known before any check runs.
    void junitFileCannotBeWritten() {
        const ProbeRun run = RunProbe({"check", "--junit", "/nonexistent/folder/checks.xml"});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.startsWith("quorvel-probe: cannot write the JUnit report "), run.err);
    }
};

QTEST_GUILESS_MAIN(ProbeCiReportsTest)
#include "tst_probe_ci_reports.moc"
