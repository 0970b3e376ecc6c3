// quorvel-probe check --junit and --tap, read by their real consumers: the JUnit file by an XML
// parser and against the format's schema with xmllint, the TAP stream by perl's prove and its
// YAML diagnostics by perl's TAP parser, for a library that keeps every rule and for faulty ones.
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

using quorvel::probe::CheckOutcome;
using quorvel::probe::CheckRun;
using quorvel::probe::Verdict;

namespace {

// Checks are numbered in TAP by their position here plus one, and the JUnit case order is compared
// against this list.
const QStringList kAllChecks = AllChecks();

// One test case of the JUnit report, as an XML parser reads it.
struct JUnitCase {
    QString verdict;     // FAIL for <failure>, SKIP for <skipped>, else the system-out's prefix
    QString message;     // of the failure or skip, or the system-out after its prefix
    QString failureText; // the text of <failure>
    QString classname;
    QString output;                 // the system-out as it is
    QMap<QString, QString> figures; // the system-out's "figure name=value" lines
};

struct JUnitSuite {
    QString error; // what makes the file no JUnit report; empty when it is one
    int suites = 0;
    QString name;
    QMap<QString, QString> counts;     // the suite's tests, failures, skipped
    QMap<QString, QString> properties; // the suite's
    QStringList order;                 // the test cases' names as they appear
    // Keyed by case name, so a repeated name shares one entry while order still lists it twice.
    QMap<QString, JUnitCase> cases;
};

// Only start elements are handled. current points at the latest testcase, and failure, skipped and
// system-out attach to it. A passing case has no child marking its verdict, so it is read from the
// first non-figure line of system-out: "WARN: IRQMsgUnsubscribe took 150 ms" gives verdict WARN
// and that message.
JUnitSuite readJUnit(const QByteArray &report) {
    JUnitSuite suite;
    QXmlStreamReader xml(report);
    // Consumes the root, so the loop below starts inside it.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("testsuites")) {
        suite.error = "the root is not <testsuites>";
        return suite;
    }
    // While current is null, property elements belong to the suite. Those that come after a
    // testcase are not stored.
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
            suite.name = attribute("name");
            // Stored as the attribute text, so an absent count reads as an empty string. A second
            // testsuite overwrites name and counts, which is why suites counts them.
            for (const char *name : {"tests", "failures", "skipped", "errors"})
                suite.counts.insert(name, attribute(name));
        } else if (!current && xml.name() == QLatin1String("property")) {
            suite.properties.insert(attribute("name"), attribute("value"));
        } else if (xml.name() == QLatin1String("testcase")) {
            suite.order << attribute("name");
            current = &suite.cases[attribute("name")];
            current->classname = attribute("classname");
        } else if (current && xml.name() == QLatin1String("failure")) {
            current->verdict = "FAIL";
            current->message = attribute("message");
            // Consumes the element up to its end tag.
            current->failureText = xml.readElementText();
        } else if (current && xml.name() == QLatin1String("skipped")) {
            current->verdict = "SKIP";
            current->message = attribute("message");
        } else if (current && xml.name() == QLatin1String("system-out")) {
            current->output = xml.readElementText();
            for (const QString &line : current->output.split('\n')) {
                if (line.startsWith("figure "))
                    current->figures.insert(line.mid(7).section('=', 0, 0), line.section('=', 1));
                else if (current->verdict.isEmpty()) {
                    current->verdict = line.section(": ", 0, 0);
                    // Everything after the first ": " is kept, including any further ": ".
                    current->message = line.section(": ", 1);
                }
            }
        }
    }
    // Catches malformed XML after the root as well, including a document that ends early.
    if (xml.hasError())
        suite.error = xml.errorString();
    return suite;
}

// exitCode stays -1 when the tool timed out or crashed. out holds standard output and standard
// error merged.
struct Tool {
    int exitCode = -1;
    QString out;
};

Tool runTool(const QString &program, const QStringList &arguments, const QByteArray &input = {}) {
    QProcess process;
    // Merged so that a tool's error text shows up in the failure message of a QVERIFY2.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.write(input);
    // Closing the write channel gives the tool end of input even when input is empty, so the perl
    // script's read of all of STDIN returns.
    process.closeWriteChannel();
    Tool result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.out = QString::fromUtf8(process.readAll());
    return result;
}

// xmllint's verdict on the file against the JUnit schema: empty when it is valid.
QString schemaErrors(const QString &path) {
    const Tool lint = runTool("xmllint", {"--noout", "--schema", QUORVEL_JUNIT_SCHEMA, path});
    // With --noout, xmllint prints nothing on success. On a non-zero exit, its whole output
    // becomes the error.
    return lint.exitCode == 0 ? QString() : lint.out;
}

JUnitSuite readJUnitFile(const QString &path) {
    QFile file(path);
    JUnitSuite suite;
    if (!file.open(QIODevice::ReadOnly)) {
        suite.error = "no file " + path;
        return suite;
    }
    suite = readJUnit(file.readAll());
    // The schema runs only on a file the parser accepted, so a structural error is the one
    // reported.
    if (suite.error.isEmpty())
        suite.error = schemaErrors(path);
    return suite;
}

JUnitSuite readJUnitBytes(const QByteArray &xml) {
    // The directory and the file vanish on return, after readJUnitFile has already read and
    // validated them.
    QTemporaryDir dir;
    QFile file(dir.filePath("checks.xml"));
    if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size()) {
        JUnitSuite suite;
        suite.error = "cannot write the report";
        return suite;
    }
    // Closed before xmllint reads the path, so the whole report is on disk.
    file.close();
    return readJUnitFile(file.fileName());
}

// prove reads the TAP stream from a file as the output of a test program, `cat` standing for the
// program.
Tool prove(const QByteArray &tap, const QStringList &options = {}) {
    QTemporaryDir dir;
    QFile file(dir.filePath("checks.tap"));
    if (!file.open(QIODevice::WriteOnly) || file.write(tap) != tap.size())
        return {};
    file.close();
    return runTool("prove", options + QStringList{"--exec", "cat", file.fileName()});
}

// Each YAML diagnostic block as perl's TAP parser reads it: "message|severity|duration_ms" of
// each, then any parse error.
QStringList yamlDiagnostics(const QByteArray &tap) {
    // The script slurps all of STDIN, prints one line per YAML block with its message's line feeds
    // turned into a literal "\n", then one line per parse error. For example, "took 150 ms\nonce"
    // with severity warn and no duration reads "took 150 ms\nonce|warn|0".
    const Tool perl =
        runTool("perl",
                {"-MTAP::Parser", "-e",
                 "my $p = TAP::Parser->new({tap => do { local $/; <STDIN> }});"
                 "while (my $r = $p->next) { next unless $r->is_yaml; my $d = $r->data;"
                 "  (my $m = $d->{message}) =~ s/\\n/\\\\n/g;"
                 "  print join('|', $m, $d->{severity}, $d->{duration_ms}), \"\\n\"; }"
                 "print \"parse error: $_\\n\" for $p->parse_errors;"},
                tap);
    QStringList lines = perl.out.split('\n');
    // Drops the empty piece after the final line feed, so a stream with no YAML block gives an
    // empty list.
    lines.removeAll(QString());
    return lines;
}

QStringList libraryArguments(const QString &fault) {
    // An empty fault selects the simulated library under a fixed suite name; any other fault
    // selects the library built with it.
    if (fault.isEmpty())
        return {"--simulated", "--suite-name", "bench rig"};
    return {"--library", FaultyDriverDir(fault) + "/libMIRDAX.so"};
}

} // namespace

class ProbeCiReportsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        for (const char *tool : {"prove", "perl", "xmllint"}) {
            // QSKIP in initTestCase skips every test of the class, since each one needs at least
            // one of these tools.
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        }
    }

    // One run writes both: the JUnit file beside the TAP on standard output.
    void reportsReadByTheirConsumers_data() {
        QTest::addColumn<QString>("fault"); // empty: the simulated library
        // The one check expected to FAIL, or empty when none fails.
        QTest::addColumn<QString>("failing");
        // A fragment the failing check's reason must contain.
        QTest::addColumn<QString>("reasonHas");
        // The checks expected to SKIP. A library that never interrupts has no failure but six
        // skips, so its run still exits 0.
        QTest::addColumn<QStringList>("skipped");
        QTest::newRow("simulated library") << ""
                                           << ""
                                           << "" << QStringList();
        QTest::newRow("posts after a granted unsubscribe")
            << "late_post"
            << "unsubscribe"
            << "ms after IRQMsgUnsubscribe returned" << QStringList();
        QTest::newRow("a name size that counts no NUL")
            << "name_without_nul"
            << "cards"
            << "no NUL at the end of the name" << QStringList();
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
        // A full run of every check, hence the 300 s limit. Seed 77 must match the replay command
        // checked below.
        const ProbeRun run = RunProbe(
            QStringList{"check", "--seconds", "1", "--tap", "--junit", junitPath, "--seed", "77"} +
                libraryArguments(fault),
            ProbeEnvironment(), 300000);
        // The probe exits 1 when a check fails and 0 otherwise, skips included.
        QVERIFY2(run.exitCode == (failing.isEmpty() ? 0 : 1), run.out + run.err);

        const JUnitSuite junit = readJUnitFile(junitPath);
        QVERIFY2(junit.error.isEmpty(), qPrintable(junit.error));
        QCOMPARE(junit.suites, 1);
        QCOMPARE(junit.order, kAllChecks);
        QCOMPARE(junit.counts.value("tests"), QString::number(kAllChecks.size()));
        QCOMPARE(junit.counts.value("failures"), failing.isEmpty() ? "0" : "1");
        QCOMPARE(junit.counts.value("skipped"), QString::number(skipped.size()));
        QCOMPARE(junit.counts.value("errors"), "0");
        // Two libraries' suites differ by name, and by the library's file and build ID.
        const QString library = junit.properties.value("library.path");
        // The simulated library sits under a lib folder; each faulty one sits under a folder named
        // after its fault.
        QVERIFY2(library.endsWith((fault.isEmpty() ? "/lib" : '/' + fault) + "/libMIRDAX.so"),
                 qPrintable(library));
        // The suite takes the --suite-name given to the simulated library, and otherwise the
        // library's path.
        QCOMPARE(junit.name, fault.isEmpty() ? "bench rig" : library);
        QVERIFY(QRegularExpression("^[0-9a-f]{40}$")
                    .match(junit.properties.value("library.build_id"))
                    .hasMatch());
        QCOMPARE(junit.properties.value("seed"), "77");
        for (const QString &name : kAllChecks) {
            const JUnitCase &check = junit.cases[name];
            // Expects FAIL for the failing check, SKIP for the skipped ones, and PASS for the
            // rest. VerdictIs still accepts a slow-call WARN for a PASS.
            const QString expected = name == failing          ? "FAIL"
                                     : skipped.contains(name) ? "SKIP"
                                                              : "PASS";
            QVERIFY2(VerdictIs(name, check.verdict, check.message, expected),
                     qPrintable(name + ": " + check.verdict));
            // Passing cases carry a message too, from their system-out prefix.
            QVERIFY2(!check.message.isEmpty(), qPrintable(name));
            QCOMPARE(check.classname, junit.name);
        }
        if (!failing.isEmpty()) {
            const JUnitCase &check = junit.cases[failing];
            QVERIFY2(check.message.contains(reasonHas), qPrintable(check.message));
            // The reason once: the text holds the replay and the other findings, not it again.
            QVERIFY2(!check.failureText.contains(check.message) &&
                         check.failureText.contains("replay: quorvel-probe check --library " +
                                                    library + " --seed 77 " + failing),
                     qPrintable(check.failureText));
        }
        // The figures, nested ones by their dotted names.
        const QString cards = fault.isEmpty() ? "3" : "2";
        QCOMPARE(junit.cases["cards"].figures.value("cards"), cards);
        QCOMPARE(junit.cases["refusals"].figures.value("refusals.subscribe_card_below"), "55");

        const Tool read = prove(run.out);
        // prove exits 1 when any test fails; "Tests=11," confirms it counted every check.
        QVERIFY2(read.exitCode == (failing.isEmpty() ? 0 : 1), qPrintable(read.out));
        QVERIFY2(read.out.contains(QStringLiteral("Tests=%1,").arg(kAllChecks.size())),
                 qPrintable(read.out));
        const QStringList diagnostics = yamlDiagnostics(run.out);
        if (failing.isEmpty()) {
            QVERIFY2(read.out.contains("All tests successful"), qPrintable(read.out));
            QCOMPARE(diagnostics, QStringList());
        } else {
            // TAP numbers start at 1: unsubscribe, at index 4, is "Failed test: 5".
            const qsizetype number = kAllChecks.indexOf(failing) + 1;
            QVERIFY2(QRegularExpression(QStringLiteral("Failed test:\\s+%1\\n").arg(number))
                         .match(read.out)
                         .hasMatch(),
                     qPrintable(read.out));
            // prove -v shows why, and the YAML block is one that a TAP parser reads.
            const Tool verbose = prove(run.out, {"-v"});
            QVERIFY2(verbose.out.contains("  message: \"") && verbose.out.contains(reasonHas) &&
                         verbose.out.contains("severity: "),
                     qPrintable(verbose.out));
            // Only the failing check carries a YAML block; passes and skips carry none.
            QCOMPARE(diagnostics.size(), 1);
            QVERIFY2(diagnostics[0].contains(reasonHas) && diagnostics[0].contains("|fail|"),
                     qPrintable(diagnostics[0]));
        }
        for (const QString &name : skipped) {
            // A skip is an "ok" line with a SKIP directive, so prove does not count it as a
            // failure.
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
        // The incomplete library lacks a function the probe needs, so loading it ends the run with
        // exit code 2.
        const ProbeRun run = RunProbe({"check", "cards", "--tap", "--junit", junitPath, "--library",
                                       QUORVEL_INCOMPLETE_DRIVER_DIR "/libMIRDAX.so"});
        QCOMPARE(run.exitCode, 2);
        // The plan and the library line come before the bail-out, and the loader's reason follows
        // "Bail out! ".
        QVERIFY2(run.out.startsWith("TAP version 13\n1..1\n# library ") &&
                     run.out.contains("\nBail out! "),
                 run.out);
        QVERIFY(!QFile::exists(junitPath));
        const Tool read = prove(run.out);
        // prove must stop with a non-zero exit and show the missing function's name.
        QVERIFY2(read.exitCode != 0 && read.out.contains("Bailout called") &&
                     read.out.contains("lacks the function IRQMsgUnsubscribe"),
                 qPrintable(read.out));
    }

    // Every verdict, WARN and a SKIP failed by --fail-on too, which no library here gives, and
    // reasons with what neither format can carry as it is: a line feed, a control character, a
    // "#", quotes and backslashes in the YAML.
    void writersOfEveryVerdict() {
        // Builds a run by hand and feeds it straight to both writers, without starting the probe.
        CheckRun run;
        run.suiteName = "bench A";
        run.library = {"/opt/bench/libMIRDAX.so", 4096, "00ff", false};
        // The largest 64-bit unsigned value, so the JUnit seed property must be written in full.
        run.seed = 18446744073709551615u;
        run.started = "2026-12-17T12:00:00";
        const auto outcome = [](QString name, Verdict verdict, QString reason) {
            CheckOutcome made;
            made.name = std::move(name);
            made.verdict = verdict;
            made.reason = std::move(reason);
            return made;
        };
        run.checks = {
            outcome("cards", Verdict::Pass, "3 cards"),
            outcome("call-times", Verdict::Warn, "IRQMsgUnsubscribe took 150 ms\nonce"),
            outcome("churn", Verdict::Fail, QStringLiteral("card \"A\x01\\\" # 2 <late>")),
            outcome("notification-rate", Verdict::Skip, "no card gave two notifications"),
            outcome("unsubscribe", Verdict::Fail, "no card interrupted within 1 s"),
        };
        run.checks[0].figures = QJsonObject{{"cards", 3}};
        // Only churn has findings, a shortened sequence and a replay; the failure text below is
        // built from them.
        run.checks[2].findings = {{Verdict::Fail, run.checks[2].reason},
                                  {Verdict::Warn, "card 1: the buffer changed late"}};
        run.checks[2].shrunk = {"subscribe card 0", "unsubscribe card 0"};
        run.checks[2].replay = "quorvel-probe check --seed 1 churn";
        // Marks the unsubscribe SKIP as failed by --fail-on. It is then counted as a FAIL in both
        // formats.
        run.checks[4].strictFrom = Verdict::Skip;
        // Counts per rule number: rules 1 and 3 are used in both checks but count once toward "2
        // of 13".
        run.checks[0].rules = QJsonObject{{"1", 4}, {"3", 2}};
        run.checks[2].rules = QJsonObject{{"3", 1}, {"7", 0}};

        const auto writer = quorvel::probe::MakeReportWriter(quorvel::probe::CheckFormat::Tap);
        // head gets the count 5 for the plan. check() is then given the run so far after each
        // outcome is appended, so it writes the last one, and each piece gets its own line feed.
        QByteArray tap = QByteArray::fromStdString(writer->head(run, 5)) + '\n';
        CheckRun sofar = run;
        sofar.checks.clear();
        for (const CheckOutcome &check : run.checks) {
            sofar.checks.push_back(check);
            tap += QByteArray::fromStdString(writer->check(sofar)) + '\n';
        }
        // In the comment line after "ok", the WARN reason's line feed appears as a space.
        QVERIFY2(tap.contains("\nok 2 - call-times\n# WARN: IRQMsgUnsubscribe took 150 ms once\n"),
                 tap);
        // Rule 7 was named but never exercised.
        QCOMPARE(writer->tail(run),
                 "# 5 checks: 1 PASS, 2 FAIL, 1 WARN, 1 SKIP; 2 of 13 rules exercised");
        const Tool read = prove(tap);
        QVERIFY2(read.exitCode == 1, qPrintable(read.out));
        // Tests 3 and 5 are churn and the unsubscribe SKIP failed by --fail-on.
        QVERIFY2(read.out.contains("Tests=5,") &&
                     QRegularExpression("Failed tests?:\\s+3, 5\\n").match(read.out).hasMatch(),
                 qPrintable(read.out));
        // Three blocks: the WARN, the FAIL and the failed SKIP. The pass and the plain skip have
        // none, and no outcome has a duration, hence 0.
        QCOMPARE(yamlDiagnostics(tap),
                 QStringList({"IRQMsgUnsubscribe took 150 ms\\nonce|warn|0",
                              QStringLiteral("card \"A\x01\\\" # 2 <late>|fail|0"),
                              "no card interrupted within 1 s|fail|0"}));

        // Goes through both the XML parser and the schema check.
        const JUnitSuite junit = readJUnitBytes(quorvel::probe::JUnitReport(run));
        QVERIFY2(junit.error.isEmpty(), qPrintable(junit.error));
        QCOMPARE(junit.name, "bench A");
        QCOMPARE(junit.properties.value("seed"), "18446744073709551615");
        QCOMPARE(junit.properties.value("library.size"), "4096");
        QCOMPARE(junit.counts.value("failures"), "2");
        QCOMPARE(junit.counts.value("skipped"), "1");
        QCOMPARE(junit.cases["cards"].verdict, "PASS");
        QCOMPARE(junit.cases["cards"].figures.value("cards"), "3");
        // Each rule is written as number x count, in key order.
        QVERIFY2(junit.cases["cards"].output.endsWith("\nrules exercised: 1x4 3x2"),
                 qPrintable(junit.cases["cards"].output));
        QCOMPARE(junit.cases["call-times"].verdict, "WARN");
        // readJUnit keeps only the first system-out line, so the second line of the reason,
        // "once", is not in the message.
        QCOMPARE(junit.cases["call-times"].message, "IRQMsgUnsubscribe took 150 ms");
        QCOMPARE(junit.cases["churn"].verdict, "FAIL");
        // XML 1.0 cannot carry \x01, and the test expects it replaced by U+FFFD; the other
        // characters come back as written.
        QCOMPARE(junit.cases["churn"].message, QStringLiteral("card \"A\uFFFD\\\" # 2 <late>"));
        // The text lists the other findings, the shortest failing sequence indented by two spaces,
        // and the replay command, but not the reason itself.
        QCOMPARE(
            junit.cases["churn"].failureText,
            QStringLiteral("WARN: card 1: the buffer changed late\n"
                           "shortest failing sequence:\n  subscribe card 0\n"
                           "  unsubscribe card 0\nreplay: quorvel-probe check --seed 1 churn"));
        QCOMPARE(junit.cases["notification-rate"].verdict, "SKIP");
        QCOMPARE(junit.cases["notification-rate"].message, "no card gave two notifications");
        // A SKIP failed by --fail-on is reported as a failure, its reason followed by a note
        // saying why.
        QCOMPARE(junit.cases["unsubscribe"].message,
                 "no card interrupted within 1 s (SKIP, failed by --fail-on)");
    }

    // Known before any check runs.
    void junitFileCannotBeWritten() {
        // A folder that does not exist makes the report unwritable. The probe exits 2 with nothing
        // on standard output, before any check runs.
        const ProbeRun run =
            RunProbe({"check", "--simulated", "--junit", "/nonexistent/folder/checks.xml"});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.startsWith("quorvel-probe: cannot write the JUnit report "), run.err);
    }
};

QTEST_GUILESS_MAIN(ProbeCiReportsTest)
#include "tst_probe_ci_reports.moc"
