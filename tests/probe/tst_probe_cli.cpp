// quorvel-probe's command line, cards and watch, the real binary on the simulated library: the
// conventions of a command-line tool, the device lines, and notifications checked against the
// library's own trace of the calls.
#include "probe_process.h"
#include "recording_text.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <map>

namespace {

// Two fast cards, so that a watch sees notifications at once.
const QByteArray kFastCards = "card name=\"Board A\" id=0C52 ppis=2 period_ms=30\n"
                              "card name=\"Board B\" id=1A2B ppis=1 period_ms=45\n";

// A simulated library with these cards and a trace file, both in a folder of the fixture's own.
class SimSetup {
public:
    // Writes the card lines to cards.conf in the fixture's temporary folder and builds an
    // environment that points the simulated library at that file and at a trace file beside it.
    // Tests hand sim.environment to RunProbe or QProcess. The SimSetup must outlive every run that
    // uses it, because the folder goes with it. If cards.conf cannot be opened, nothing is
    // written, but the variables are still set.
    explicit SimSetup(const QByteArray &config) {
        QFile file(dir_.filePath("cards.conf"));
        if (file.open(QIODevice::WriteOnly))
            file.write(config);
        // Starts from a fresh ProbeEnvironment() before the two variables are added, so the
        // environment carries this fixture's config and trace and nothing left over from another
        // setup.
        environment = ProbeEnvironment();
        environment.insert("QUORVEL_SIM_CONFIG", file.fileName());
        environment.insert("QUORVEL_SIM_TRACE", tracePath());
    }
    // The trace file is only named here. Nothing is created until the library writes to it through
    // QUORVEL_SIM_TRACE.
    QString tracePath() const { return dir_.filePath("trace.txt"); }
    // Reads the whole trace again on each call, so a caller polling granted() sees calls traced
    // since the last poll. A missing file gives an empty list. A final newline leaves one empty
    // entry, which matches no function.
    QStringList trace() const {
        QFile file(tracePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).split('\n')
                                              : QStringList();
    }
    // The traced calls of this function that the library granted.
    QStringList granted(const QString &function) const {
        // Keeps only calls whose traced result reads ") = 1 " and cuts the result off again. For
        // example, "IRQMsgUnsubscribe(card=0, window=0x1) = 1 ..." becomes
        // "IRQMsgUnsubscribe(card=0, window=0x1)", the exact form watchPrintsEachNotification
        // builds to look ended calls up.
        QStringList calls;
        for (const QString &line : trace())
            if (line.startsWith(function + '(') && line.contains(") = 1 "))
                calls << line.section(") = ", 0, 0) + ')';
        return calls;
    }

    // Public so that a test can add to it after construction, as recordingIsNeverLost does with
    // SearchFirst and QUORVEL_SIM_REPLAY.
    QProcessEnvironment environment;

private:
    // Holds cards.conf and trace.txt. QTemporaryDir removes both when the fixture is destroyed.
    QTemporaryDir dir_;
};

// "card=0, window=0x1, ..." of a traced call, as a map.
QMap<QString, QString> arguments(const QString &call) {
    // Keys are the names before the first '=' of each ", "-separated pair. A repeated name keeps
    // the last value, since QMap::insert replaces.
    QMap<QString, QString> values;
    // Drops the function name and the closing parenthesis. "F(card=0, window=0x1)" leaves "card=0,
    // window=0x1", which maps card to "0" and window to "0x1".
    const QString inner = call.section('(', 1).chopped(1);
    for (const QString &pair : inner.split(", "))
        values.insert(pair.section('=', 0, 0), pair.section('=', 1));
    return values;
}

} // namespace

// Every slot runs the built quorvel-probe binary as a child process and judges its status,
// standard output, standard error and, where a SimSetup is used, the simulated library's trace.
// Slots ending in _data supply the rows for the slot of the same name.
class ProbeCliTest : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the arguments, the expected status, a regular expression that standard output
    // must match, and a piece of text that standard error must contain. Rows with status 2 expect
    // empty output ("^$"). An empty message means standard error must be empty.
    void conventions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");  // a pattern on standard output
        QTest::addColumn<QString>("message"); // in standard error
        // Anchored only at the start, so the rest of the usage text may say anything.
        QTest::newRow("help") << QStringList{"--help"} << 0
                              << "^Usage: quorvel-probe \\[options\\] command"
                              << "";
        // The version must be the whole output: three dot-separated numbers and one newline.
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << "^quorvel-probe \\d+\\.\\d+\\.\\d+\\n$"
                                 << "";
        QTest::newRow("no command") << QStringList{} << 2 << "^$"
                                    << "no command given";
        QTest::newRow("unknown command") << QStringList{"frob"} << 2 << "^$"
                                         << "unknown command 'frob'";
        QTest::newRow("unknown option") << QStringList{"cards", "--frob"} << 2 << "^$"
                                        << "Unknown option 'frob'";
        QTest::newRow("watch without a card") << QStringList{"watch"} << 2 << "^$"
                                              << "watch needs at least one CARD[:PPIS]";
        QTest::newRow("a PPI count that is no number") << QStringList{"watch", "0:x"} << 2 << "^$"
                                                       << "'0:x' is no CARD[:PPIS]";
        QTest::newRow("a negative PPI count") << QStringList{"watch", "0:-1"} << 2 << "^$"
                                              << "'0:-1' is no CARD[:PPIS]";
        QTest::newRow("a card that is no number") << QStringList{"watch", "one"} << 2 << "^$"
                                                  << "'one' is no CARD[:PPIS]";
        // A count of 0 is refused as a usage error with status 2, rather than taken as "no limit".
        QTest::newRow("a count of 0") << QStringList{"watch", "0", "--count", "0"} << 2 << "^$"
                                      << "--count takes a number above 0";
        QTest::newRow("--count outside watch") << QStringList{"cards", "--count", "3"} << 2 << "^$"
                                               << "options of watch";
        QTest::newRow("no check of that name") << QStringList{"check", "frob"} << 2 << "^$"
                                               << "no check named 'frob'";
        QTest::newRow("a wait of 0 seconds") << QStringList{"check", "--seconds", "0"} << 2 << "^$"
                                             << "--seconds takes a number";
        // The full text is pinned here, which fixes the accepted range, 0.001 to 1000000 seconds,
        // and that the refused value is quoted back.
        QTest::newRow("a wait below a millisecond")
            << QStringList{"check", "--seconds", "0.0004"} << 2 << "^$"
            << "--seconds takes a number of seconds from 0.001 to 1000000, not '0.0004'";
        // Written in exponent notation, 1e-9 still fails on the range message rather than as
        // something that is not a number.
        QTest::newRow("a watch of 1e-9 seconds")
            << QStringList{"watch", "0", "--seconds", "1e-9"} << 2 << "^$"
            << "--seconds takes a number of seconds from 0.001";
        QTest::newRow("a late window of 0")
            << QStringList{"check", "--late-window", "0"} << 2 << "^$"
            << "--late-window takes a number of seconds";
        QTest::newRow("--late-window outside check")
            << QStringList{"watch", "0", "--late-window", "2"} << 2 << "^$"
            << "--late-window is an option of check";
        QTest::newRow("TAP and JSON at once")
            << QStringList{"check", "--tap", "--json"} << 2 << "^$"
            << "--json and --tap";
        QTest::newRow("--junit outside check")
            << QStringList{"cards", "--junit", "cards.xml"} << 2 << "^$"
            << "options of check";
        QTest::newRow("-o outside report") << QStringList{"cards", "-o", "cards.svg"} << 2 << "^$"
                                           << "-o is an option of report";
        QTest::newRow("report without a picture") << QStringList{"report", "bench.rec"} << 2 << "^$"
                                                  << "report needs -o FILE.svg";
        QTest::newRow("report to a format it does not draw")
            << QStringList{"report", "bench.rec", "-o", "bench.png"} << 2 << "^$"
            << "report needs -o FILE.svg";
        // The full message states the seed's range: 0 to 2^64 − 1. The next row passes that
        // maximum plus one.
        QTest::newRow("a seed that is no number")
            << QStringList{"check", "--seed", "x"} << 2 << "^$"
            << "--seed takes a decimal number from 0 to 18446744073709551615, not 'x'";
        QTest::newRow("a seed beyond 64 bits")
            << QStringList{"check", "--seed", "18446744073709551616"} << 2 << "^$"
            << "--seed takes a decimal number";
        QTest::newRow("a negative seed") << QStringList{"check", "--seed", "-1"} << 2 << "^$"
                                         << "--seed takes a decimal number";
        QTest::newRow("--seed outside check") << QStringList{"cards", "--seed", "1"} << 2 << "^$"
                                              << "options of check and stress";
        QTest::newRow("--fail-on of a verdict it does not take")
            << QStringList{"check", "--fail-on", "skip,fail"} << 2 << "^$"
            << "--fail-on takes skip, warn or skip,warn, not 'skip,fail'";
        QTest::newRow("--suite-name outside check")
            << QStringList{"cards", "--suite-name", "a"} << 2 << "^$"
            << "options of check";
        QTest::newRow("stress without a budget") << QStringList{"stress"} << 2 << "^$"
                                                 << "stress needs --seconds";
        // report is the one command here that does not take --library, even though every other
        // argument of this row is valid for report.
        QTest::newRow("--library outside the commands that load it")
            << QStringList{"report", "bench.rec", "-o", "bench.svg", "--library", "x.so"} << 2
            << "^$"
            << "--library is an option of check, stress, cards and watch";
        QTest::newRow("report without a recording")
            << QStringList{"report", "-o", "bench.svg"} << 2 << "^$"
            << "report takes one RECORDING";
    }
    // Checks the status first, with standard error as the failure text, then the output pattern on
    // decoded standard output. Every error must carry the "quorvel-probe: " prefix.
    void conventions() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, message);
        const ProbeRun run = RunProbe(arguments);
        QVERIFY2(run.exitCode == exitCode, run.err);
        QVERIFY2(QRegularExpression(output).match(QString::fromUtf8(run.out)).hasMatch(), run.out);
        if (message.isEmpty())
            QCOMPARE(run.err, QByteArray());
        else
            QVERIFY2(run.err.startsWith("quorvel-probe: ") && run.err.contains(message.toUtf8()),
                     run.err);
    }

    // Like the window: one line on standard error and status 2, whatever the command.
    void libraryCannotBeLoaded_data() {
        QTest::addColumn<QString>("libraryPath");
        QTest::addColumn<QString>("named");
        QTest::newRow("no driver library") << QString() << "libMIRDAX.so cannot be loaded";
        // The incomplete driver folder holds a library that loads but lacks IRQMsgUnsubscribe, so
        // the error must name that function instead of the file.
        QTest::newRow("library without IRQMsgUnsubscribe")
            << QString(QUORVEL_INCOMPLETE_DRIVER_DIR) << "lacks the function IRQMsgUnsubscribe";
    }
    // Copies the binary and the platform library into a fresh bin/lib prefix, so that the only
    // driver the probe can reach is whatever LD_LIBRARY_PATH names.
    void libraryCannotBeLoaded() {
        QFETCH(QString, libraryPath);
        QFETCH(QString, named);
        // A copy whose own library folder holds only the message layer.
        QTemporaryDir prefix;
        // Both folders must exist before the copies, since QFile::copy does not create them.
        QVERIFY(QDir().mkpath(prefix.filePath("bin")) && QDir().mkpath(prefix.filePath("lib")));
        const QString probe = prefix.filePath("bin/quorvel-probe");
        QVERIFY(QFile::copy(QUORVEL_PROBE, probe));
        QVERIFY(
            QFile::copy(QUORVEL_PLATFORM_LIBRARY, prefix.filePath("lib/libquorvel_platform.so")));
        QProcessEnvironment environment = ProbeEnvironment();
        environment.insert("LD_LIBRARY_PATH", libraryPath);
        // The same failure must look alike for every command that loads the driver library: cards,
        // watch and a check.
        for (const QStringList &command :
             {QStringList{"cards"}, QStringList{"watch", "0"}, QStringList{"check", "cards"}}) {
            QProcess run;
            run.setProcessEnvironment(environment);
            run.start(probe, command);
            // Allows up to 60 s for the copied probe to finish; a timeout fails the row.
            QVERIFY(run.waitForFinished(60000));
            const QByteArray err = run.readAllStandardError();
            // A crash or a kill would not be a normal exit, so this also rules out the probe dying
            // while it tries to load the library.
            QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 2, err);
            // No verdict; a check names at most the file it tried.
            const QByteArray out = run.readAllStandardOutput();
            QVERIFY2(out.isEmpty() || (command[0] == "check" && out.startsWith("library ") &&
                                       !out.contains("PASS") && !out.contains("FAIL")),
                     out);
            // A count of exactly one newline means the whole error is a single line.
            QVERIFY2(err.startsWith("quorvel-probe: The driver library ") &&
                         err.contains(named.toUtf8()) && err.count('\n') == 1,
                     err);
        }
    }

    // The library judged is the file named, else the one the window would load; the simulated
    // library, found or copied, is judged only when asked for; every report names the file.
    void libraryJudged_data() {
        // "simulated copy" and "misnamed" are built in the temporary folder. Any other non-empty
        // value names a folder from FaultyDriverDir. Empty leaves the search as ProbeEnvironment()
        // has it.
        QTest::addColumn<QString>("search");    // what LD_LIBRARY_PATH holds first
        QTest::addColumn<QStringList>("given"); // besides check cards --json
        QTest::addColumn<int>("exitCode");
        // For status 2 this is text that standard error must contain. Otherwise it is "lib" for
        // the simulated library or the name of a faulty-driver folder.
        QTest::addColumn<QString>("judged"); // the folder of the file judged, or the error
        // Finding the simulated library without --simulated is refused with status 2 and a message
        // saying what it is.
        QTest::newRow("the simulated library, found")
            << "" << QStringList() << 2 << "is the simulated library that comes with the probe";
        QTest::newRow("the simulated library, asked for")
            << "" << QStringList{"--simulated"} << 0 << "lib";
        QTest::newRow("a copy of the simulated library")
            << "simulated copy" << QStringList() << 2 << "is the simulated library";
        // Only libMIRDAX.so.1 is in the folder, so the file searched for is not there; the message
        // shows the simulated library was reached instead.
        QTest::newRow("a folder with only libMIRDAX.so.1")
            << "misnamed" << QStringList() << 2 << "is the simulated library";
        QTest::newRow("a library found before the run path")
            << "sound" << QStringList() << 0 << "sound";
        // The search would find a simulated copy first, but --library names the sound library, and
        // that one is judged.
        QTest::newRow("--library over what the search finds")
            << "simulated copy"
            << QStringList{"--library", FaultyDriverDir("sound") + "/libMIRDAX.so"} << 0 << "sound";
        QTest::newRow("--library of no file")
            << "" << QStringList{"--library", "/nonexistent/libMIRDAX.so"} << 2
            << "The driver library /nonexistent/libMIRDAX.so cannot be loaded: no such file";
    }
    void libraryJudged() {
        QFETCH(QString, search);
        QFETCH(QStringList, given);
        QFETCH(int, exitCode);
        QFETCH(QString, judged);
        QTemporaryDir folder;
        const QString simulated =
            QFileInfo(QUORVEL_PLATFORM_LIBRARY).dir().filePath("libMIRDAX.so");
        QProcessEnvironment environment = ProbeEnvironment();
        if (search == "simulated copy") {
            QVERIFY(QFile::copy(simulated, folder.filePath("libMIRDAX.so")));
            SearchFirst(environment, folder.path());
        } else if (search == "misnamed") {
            QVERIFY(QFile::copy(FaultyDriverDir("sound") + "/libMIRDAX.so",
                                folder.filePath("libMIRDAX.so.1")));
            SearchFirst(environment, folder.path());
        } else if (!search.isEmpty()) {
            SearchFirst(environment, FaultyDriverDir(search));
        }
        // A 1 s check of the cards. The JSON output is parsed below into one object per line.
        const ProbeRun run = RunProbe(
            QStringList{"check", "cards", "--json", "--seconds", "1"} + given, environment);
        QVERIFY2(run.exitCode == exitCode, run.out + run.err);
        // A refusal must leave standard output empty and say on a single line of standard error
        // which file it concerns.
        if (exitCode == 2) {
            QCOMPARE(run.out, QByteArray());
            QVERIFY2(run.err.startsWith("quorvel-probe: ") && run.err.contains(judged.toUtf8()) &&
                         run.err.count('\n') == 1,
                     run.err);
            return;
        }
        const QList<QJsonObject> objects = run.objects();
        // The run object, the cards check and a closing object. The library's description lives in
        // the first one.
        QCOMPARE(objects.size(), 3);
        const QJsonObject library = objects[0].value("run").toObject().value("library").toObject();
        const QString path = library.value("path").toString();
        const QString expected =
            judged == "lib" ? simulated : FaultyDriverDir(judged) + "/libMIRDAX.so";
        // Canonical paths compare equal through symlinks and relative segments, so only the file
        // itself has to match.
        QCOMPARE(QFileInfo(path).canonicalFilePath(), QFileInfo(expected).canonicalFilePath());
        QCOMPARE(library.value("size").toInteger(), QFileInfo(expected).size());
        QCOMPARE(library.value("simulated").toBool(), judged == "lib");
        // The build ID as binutils read it from the file.
        QProcess readelf;
        // Asks binutils for the expected file's notes, so the build ID is checked against a reader
        // other than the probe.
        readelf.start("readelf", {"-n", expected});
        QVERIFY(readelf.waitForFinished(30000));
        const QString notes = QString::fromUtf8(readelf.readAllStandardOutput());
        // Captures the hex digits after "Build ID: ". An empty capture fails the next check with
        // readelf's whole output shown.
        const QString id = QRegularExpression("Build ID: ([0-9a-f]+)").match(notes).captured(1);
        QVERIFY2(!id.isEmpty(), qPrintable(notes));
        QCOMPARE(library.value("build_id").toString(), id);
        // The file loaded is the one named: the sound library has 2 cards, the simulated one 3.
        QCOMPARE(objects[1].value("figures").toObject().value("cards").toInt(),
                 judged == "lib" ? 3 : 2);
    }

    // cards and watch load the file named too, over what the window would find.
    void cardsAndWatchLoadTheFileNamed() {
        // The sound library lists two cards and the simulated one three, so line counts show which
        // file was loaded.
        const QString library = FaultyDriverDir("sound") + "/libMIRDAX.so";
        // Without --library the default search is used, and it lists 3 cards.
        QCOMPARE(RunProbe({"cards"}).lines().size(), 3);
        const ProbeRun cards = RunProbe({"cards", "--library", library});
        QVERIFY2(cards.exitCode == 0, cards.err);
        QCOMPARE(cards.lines().size(), 2);
        const ProbeRun watch = RunProbe({"watch", "1", "--count", "1", "--library", library});
        QVERIFY2(watch.exitCode == 0 && watch.lines().size() == 1, watch.out + watch.err);
        // A card the simulated library has and the named one lacks is refused.
        const ProbeRun beyond = RunProbe({"watch", "2", "--count", "1", "--library", library});
        QVERIFY2(beyond.exitCode == 1, beyond.out + beyond.err);
    }

    // A run's seed is printed, and given on, to every check and to the replay of a failure.
    void seedPrintedAndGivenOn_data() {
        // An empty seed leaves --seed off, so the probe chooses one. The other row uses 2^64 − 1,
        // the largest seed accepted.
        QTest::addColumn<QString>("seed"); // empty: none given
        QTest::newRow("none given") << "";
        QTest::newRow("the largest") << "18446744073709551615";
    }
    void seedPrintedAndGivenOn() {
        QFETCH(QString, seed);
        // The late_post library fails the unsubscribe check, so a replay line is printed.
        QStringList arguments{
            "check",     "cards", "unsubscribe", "--json",
            "--seconds", "1",     "--library",   FaultyDriverDir("late_post") + "/libMIRDAX.so"};
        if (!seed.isEmpty())
            arguments << "--seed" << seed;
        const ProbeRun run = RunProbe(arguments);
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        const QList<QJsonObject> objects = run.objects();
        // Four objects: the run, the cards check, the unsubscribe check and a closing object.
        QCOMPARE(objects.size(), 4);
        const QString printed = objects[0].value("run").toObject().value("seed").toString();
        // At most 20 decimal digits, enough for 2^64 − 1 (20 digits).
        QVERIFY2(QRegularExpression("^[0-9]{1,20}$").match(printed).hasMatch(),
                 qPrintable(printed));
        if (!seed.isEmpty())
            QCOMPARE(printed, seed);
        QCOMPARE(objects[1].value("seed").toString(), printed);
        QCOMPARE(objects[2].value("seed").toString(), printed);
        // The replay names the library, the run's seed and only the failed check, so that one
        // check can be rerun alone.
        QCOMPARE(objects[2].value("replay").toString(),
                 "quorvel-probe check --library " + FaultyDriverDir("late_post") +
                     "/libMIRDAX.so --seed " + printed + " unsubscribe");
    }

    // Every finding is reported, and a last error the library left as the probe set it is named
    // as that, not shown as the library's code.
    void findingsAndTheSentinel() {
        // The refuse_without_error library refuses calls without setting a last error, so every
        // refusal the refusals check tries becomes a finding.
        const ProbeRun run = RunProbe({"check", "refusals", "--json", "--library",
                                       FaultyDriverDir("refuse_without_error") + "/libMIRDAX.so"});
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        const QJsonObject check = run.objects().value(1);
        QCOMPARE(check.value("verdict").toString(), "FAIL");
        const QJsonArray findings = check.value("findings").toArray();
        // Six findings. The check's reason must be the first of them, word for word.
        QCOMPARE(findings.size(), 6);
        for (const QJsonValue &finding : findings)
            QVERIFY2(
                finding["text"].toString().endsWith("is refused without setting the last error"),
                qPrintable(finding["text"].toString()));
        QCOMPARE(check.value("reason").toString(), findings[0]["text"].toString());
        const QJsonObject codes = check.value("figures")["refusals"].toObject();
        // The refusal's code in the figures reads "left unset", not a number.
        QCOMPARE(codes.value("subscribe_card_below").toString(), "left unset");
        // That number must not appear anywhere in the JSON output.
        QVERIFY(!run.out.contains("2779096485"));
        // The text report: the figure quoted, each further finding on a line of its own.
        const ProbeRun text = RunProbe({"check", "refusals", "--library",
                                        FaultyDriverDir("refuse_without_error") + "/libMIRDAX.so"});
        QVERIFY2(text.out.contains("refusals.subscribe_card_below=\"left unset\""), text.out);
        // Six findings: the first is the check's own line, so 6 − 1 = 5 further findings each
        // start a line with two spaces and "FAIL: ".
        QCOMPARE(text.out.count("\n  FAIL: "), 5);
    }

    // A SKIP says what the probe saw: refusals, or nothing at all.
    void skipSaysWhy_data() {
        // The cards written into the simulated library's config, the single check to run, and the
        // start of the SKIP reason.
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("checkName");
        QTest::addColumn<QString>("reason");
        // The notifications check fails a library that refuses every card; the others skip.
        QTest::newRow("every subscription refused")
            << QByteArray("card id=1 subscribe_error=55\ncard id=2 subscribe_error=55\n")
            << "two-subscriptions"
            << "every card refused a subscription of 1 PPI";
        // A card with irqs=0 never interrupts, so within the 0.5 s wait nothing is posted and no
        // buffer changes.
        QTest::newRow("nothing posted, no buffer changed")
            << QByteArray("card id=1 irqs=0\n") << "notifications"
            << "no card interrupted within 0.5 s: nothing was posted and no buffer changed";
    }
    void skipSaysWhy() {
        QFETCH(QByteArray, config);
        QFETCH(QString, checkName);
        QFETCH(QString, reason);
        SimSetup sim(config);
        // --simulated is needed, because the simulated library found on its own is refused (see
        // libraryJudged). The short wait keeps the nothing-happens row fast.
        const ProbeRun run = RunProbe(
            {"check", checkName, "--json", "--seconds", "0.5", "--simulated"}, sim.environment);
        // A SKIP leaves the status at 0 unless --fail-on says otherwise (see failOnSkip).
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        const QJsonObject check = run.objects().value(1);
        QCOMPARE(check.value("verdict").toString(), "SKIP");
        QVERIFY2(check.value("reason").toString().startsWith(reason),
                 qPrintable(check.value("reason").toString()));
    }

    // stress ends at the first round with a failure, long before its budget, and that round's
    // report names the seed it ran with.
    void stressEndsAtAFailure() {
        const QString library = FaultyDriverDir("late_post") + "/libMIRDAX.so";
        // The 100000 s budget would never run out in a test, so the run can only end because a
        // round failed.
        const ProbeRun run =
            RunProbe({"stress", "--seconds", "100000", "--seed", "5", "--library", library},
                     ProbeEnvironment(), 120000);
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        // Exactly one "\nseed " in the output means exactly one round was reported before stress
        // stopped.
        QCOMPARE(run.out.count("\nseed "), 1);
        // The failing round ran with the given seed 5, and its replay line names that seed and the
        // failed check.
        QVERIFY2(run.out.contains("\nseed 5\n") &&
                     run.out.contains("replay: quorvel-probe check --library " + library.toUtf8() +
                                      " --seed 5 unsubscribe"),
                 run.out);
    }

    // --fail-on skip: a rig whose cards must interrupt fails a library that never does.
    void failOnSkip() {
        // The never_interrupts library's cards never post, so the notifications check would skip.
        const QString library = FaultyDriverDir("never_interrupts") + "/libMIRDAX.so";
        const ProbeRun run = RunProbe({"check", "cards", "notifications", "--json", "--seconds",
                                       "1", "--fail-on", "skip", "--library", library});
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        const QList<QJsonObject> objects = run.objects();
        // Four objects: the run, cards (PASS), notifications, and a closing summary.
        QCOMPARE(objects.size(), 4);
        QCOMPARE(objects[1].value("verdict").toString(), "PASS");
        QCOMPARE(objects[2].value("verdict").toString(), "FAIL");
        // The JSON keeps the verdict the check reached, SKIP, beside the FAIL that --fail-on made
        // of it, and the reason stays non-empty.
        QCOMPARE(objects[2].value("failed_by_fail_on").toString(), "SKIP");
        QVERIFY(!objects[2].value("reason").toString().isEmpty());
        // The summary counts the promoted verdict as a FAIL.
        QCOMPARE(objects[3].value("summary")["FAIL"].toInt(), 1);
    }

    // A crashed check's process says where it crashed: the function, or the library's frame on
    // the crashing thread when the crash is in a call it made, the thread, and where a core file
    // went.
    void crashNamesWhereItHappened_data() {
        // The faulty library to load, the check that reaches its fault, and pieces of text the
        // crashed check's reason must contain.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QStringList>("said");
        // crash_in_query crashes inside QueryCardInfo on the probe's own thread, so the reason
        // gives the function with an offset, the library file, the thread and the call with its
        // argument.
        QTest::newRow("in an exported function, on the probe's thread")
            << "crash_in_query"
            << "cards"
            << QStringList{"the process died of signal 11 (Segmentation fault) at QueryCardInfo+0x",
                           "crash_in_query/libMIRDAX.so, on the probe's main thread during "
                           "QueryCardInfo(card=0); ",
                           "core"};
        // crash_on_full_queue aborts on a thread the library started, so the reason names the
        // caller's offset in the library and says the thread is not the probe's.
        QTest::newRow("in abort, called by a thread of the library")
            << "crash_on_full_queue"
            << "full-queue"
            << QStringList{"the process died of signal 6 (Aborted) at ", ", called from offset 0x",
                           "crash_on_full_queue/libMIRDAX.so, on thread ",
                           "not the probe's during ", "core"};
    }
    void crashNamesWhereItHappened() {
        QFETCH(QString, fault);
        QFETCH(QString, check);
        QFETCH(QStringList, said);
        const QString library = FaultyDriverDir(fault) + "/libMIRDAX.so";
        // Under AddressSanitizer its own handler would take the crash before the probe's.
        QProcessEnvironment environment = ProbeEnvironment();
        // Appends to any ASAN_OPTIONS already set, joined by ':', so the earlier options are kept
        // and only the SEGV and SIGBUS handling changes.
        environment.insert("ASAN_OPTIONS",
                           environment.value("ASAN_OPTIONS") + ":handle_segv=0:handle_sigbus=0");
        const ProbeRun run = RunProbe(
            {"check", check, "--json", "--seconds", "1", "--library", library}, environment);
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        // The second JSON object is the crashed check. Its reason is searched for each expected
        // piece; their order is not checked.
        const QString reason = run.objects().value(1).value("reason").toString();
        for (const QString &part : said)
            QVERIFY2(reason.contains(part), qPrintable(part + " is not in: " + reason));
    }

    // Under ThreadSanitizer, preloaded with the toolkit's suppressions, a library built with it
    // fails every check its race shows in, and the verdict names the sanitizer's report.
    void threadSanitizerReportFails() {
#ifndef QUORVEL_TSAN_RUNTIME
        // The test needs QUORVEL_TSAN_RUNTIME, a runtime that can be preloaded. Without it the
        // test is skipped.
        QSKIP("no ThreadSanitizer runtime, or a build instrumented already");
#else
        QProcessEnvironment environment = ProbeEnvironment();
        environment.insert("LD_PRELOAD", QUORVEL_TSAN_RUNTIME);
        // String-literal concatenation, so QUORVEL_TSAN_SUPPRESSIONS must expand to a string
        // literal.
        environment.insert("TSAN_OPTIONS", "suppressions=" QUORVEL_TSAN_SUPPRESSIONS);
        const ProbeRun run = RunProbe({"check", "cards", "--json", "--library",
                                       FaultyDriverDir("tsan_race") + "/libMIRDAX.so"},
                                      environment);
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        const QJsonObject check = run.objects().value(1);
        const QString reason = check.value("reason").toString();
        // Captures the absolute path in parentheses at the very end of the reason, ending in
        // "/cards." and a number. An empty capture fails the next check.
        const QString report =
            QRegularExpression(" in (/\\S+/cards\\.\\d+)\\)$").match(reason).captured(1);
        QVERIFY2(reason.startsWith("ThreadSanitizer: data race ") &&
                     reason.contains("tsan_race.c") && !report.isEmpty(),
                 qPrintable(reason));
        QFile file(report);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The report's folder is removed before the content is asserted, so it goes away even when
        // the assertion fails.
        QFileInfo(report).dir().removeRecursively();
        QVERIFY(text.contains("WARNING: ThreadSanitizer: data race"));
        // The check's own verdict stays among the findings.
        QCOMPARE(check.value("figures")["cards"].toInt(), 2);
#endif
    }

    // Control characters and backslashes are written as C writes them, so the columns hold.
    void cardsEscapesControlCharacters() {
        // In this C++ text, "\t" and "\x01" are real control bytes and "\\\\" puts two backslashes
        // into the config. The expected name holds one backslash: 13 characters, reported as
        // nameSize=14.
        SimSetup sim("card name=\"Tab\there\x01 a\\\\b\" id=1\n");
        const ProbeRun run = RunProbe({"cards"}, sim.environment);
        QVERIFY2(run.exitCode == 0, run.err);
        // The text line escapes the tab, the 0x01 byte and the backslash, so the tab before
        // result= stays the only tab on the line.
        QCOMPARE(
            run.out,
            QByteArray("[0] Tab\\there\\x01 a\\\\b(0001)\tresult=1 deviceId=0001 nameSize=14\n"));
        const QList<QJsonObject> cards = RunProbe({"cards", "--json"}, sim.environment).objects();
        QCOMPARE(cards.size(), 1);
        // The JSON line holds the raw name. Escaping it is left to JSON.
        QCOMPARE(cards[0].value("line").toString(), QString("[0] Tab\there\x01 a\\b(0001)"));
    }

    // A count above the most cards listed: the listing stops there, says how many it left out,
    // and ends with status 1, its lines written as they come.
    void cardsOfAnAbsurdCount() {
        QProcessEnvironment environment = ProbeEnvironment();
        // The absurd_count library is searched first, and its GetNumCards reports 2147483647
        // cards.
        SearchFirst(environment, FaultyDriverDir("absurd_count"));
        const ProbeRun run = RunProbe({"cards"}, environment);
        QCOMPARE(run.exitCode, 1);
        // The listing stops after 65536 cards, numbered 0 to 65535. The last one has no readable
        // name.
        QCOMPARE(run.lines().size(), 65536);
        QVERIFY2(run.lines().last().startsWith("[65535] ???\t"), run.lines().last());
        // 2147483647 − 65536 = 2147418111 cards left out, and standard error states both figures.
        QVERIFY2(
            run.err.contains("GetNumCards gives 2147483647, more cards than any machine holds: "
                             "the first 65536 are listed, 2147418111 left out"),
            run.err);
        const QList<QJsonObject> objects = RunProbe({"cards", "--json"}, environment).objects();
        // 65536 card objects plus one more that carries left_out.
        QCOMPARE(objects.size(), 65537);
        QCOMPARE(objects.last().value("left_out").toInteger(), 2147418111);
    }

    // What the library prints goes to standard error; standard output holds the probe's lines.
    void libraryOutputStaysOffTheReport() {
        QProcessEnvironment environment = ProbeEnvironment();
        SearchFirst(environment, FaultyDriverDir("prints_on_stdout"));
        // Both commands call into the library, which prints to its standard output. Exactly two
        // JSON objects each shows that none of its text reached the probe's standard output.
        for (const QStringList &arguments : {QStringList{"cards", "--json"},
                                             QStringList{"watch", "0", "--count", "2", "--json"}}) {
            const ProbeRun run = RunProbe(arguments, environment);
            QVERIFY2(run.exitCode == 0, run.err);
            QCOMPARE(run.objects().size(), 2);
            // The library's own text must still appear, on standard error.
            QVERIFY2(run.err.contains("querying card 0"), run.err);
        }
    }

    void cardsShowsTheDeviceLinesAndTheFacts() {
        // Four cards: a named one, one whose query fails, one without a name, and one whose name
        // has the single byte 0xE9.
        SimSetup sim("card name=\"Board A\" id=0C52 ppis=2\n"
                     "card id=BEEF query=fail\n"
                     "card id=7\n"
                     "card name=\"Caf\xE9\" id=1\n");
        const ProbeRun text = RunProbe({"cards"}, sim.environment);
        QVERIFY2(text.exitCode == 0, text.err);
        QCOMPARE(QString::fromUtf8(text.out),
                 QString("[0] Board A(0C52)\tresult=1 deviceId=0C52 nameSize=8\n"
                         "[1] ???\tresult=0 deviceId=0000 nameSize=256 error=31\n"
                         "[2] ?\?\?(0007)\tresult=1 deviceId=0007 nameSize=0\n"
                         "[3] Caf\u00E9(0001)\tresult=1 deviceId=0001 nameSize=5\n"));
        const QList<QJsonObject> cards = RunProbe({"cards", "--json"}, sim.environment).objects();
        QCOMPARE(cards.size(), 4);
        QCOMPARE(cards[1].value("line").toString(), QString("[1] ???"));
        QCOMPARE(cards[1].value("error").toInt(), 31);
        QCOMPARE(cards[3].value("line").toString(), QString("[3] Caf\u00E9(0001)"));
        QCOMPARE(cards[3].value("deviceId").toInt(), 1);
        // A card queried without error has no error key at all, rather than a zero.
        QVERIFY(!cards[3].contains("error"));
    }

    // Each line is the subscription's line as the window shows it, for a subscription that the
    // library's trace shows with that card, PPI count and identity; every subscription is ended.
    void watchPrintsEachNotification() {
        SimSetup sim(kFastCards);
        // Card 0 with 2 PPIs and card 1 with the default of 1 PPI. The watch stops after 8
        // notifications in total.
        const ProbeRun run =
            RunProbe({"watch", "0:2", "1", "--count", "8", "--json"}, sim.environment);
        QVERIFY2(run.exitCode == 0, run.err);
        const QList<QJsonObject> notifications = run.objects();
        QCOMPARE(notifications.size(), 8);

        const QStringList subscribed = sim.granted("IRQMsgSubscribeData");
        // Exactly two subscriptions were granted in the trace: one per card argument.
        QCOMPARE(subscribed.size(), 2);
        QMap<QString, QMap<QString, QString>> byIdentity; // identity: the traced arguments
        for (const QString &call : subscribed) {
            const auto values = arguments(call);
            // The traced context has a two-character prefix such as "0x". Dropped and upper-cased,
            // it matches the identity the probe prints.
            byIdentity.insert(values.value("context").mid(2).toUpper(), values);
        }
        QMap<QString, int> lastInterrupt;
        QMap<QString, int> lastNumber;
        double lastTime = 0;
        for (const QJsonObject &n : notifications) {
            const QString identity = n.value("identity").toString();
            QVERIFY2(byIdentity.contains(identity), qPrintable(identity));
            const auto traced = byIdentity.value(identity);
            QCOMPARE(QString::number(n.value("card").toInt()), traced.value("card"));
            const QString bytes = n.value("bytes").toString();
            // Three bytes per PPI, two hex characters per byte. With ppiCount 2 that is 12
            // characters.
            QCOMPARE(bytes.size(), 6 * traced.value("ppiCount").toInt());
            QString dump;
            // Splits the hex into bytes, each followed by a space. "0A0B0C" becomes "0A 0B 0C ",
            // so the line reads "1: 0A 0B 0C (1) <ID>".
            for (int i = 0; i < bytes.size(); i += 2)
                dump += bytes.mid(i, 2) + ' ';
            QCOMPARE(n.value("line").toString(),
                     QString("%1: %2(%3) <%4>")
                         .arg(traced.value("card"), dump, traced.value("ppiCount"), identity));
            // The bytes read are those of the notification's own interrupt or, on a busy machine,
            // of a later one: the library's byte 0 is the interrupt's number.
            const int interrupt = bytes.left(2).toInt(nullptr, 16);
            QVERIFY2(interrupt >= n.value("notification").toInt() &&
                         interrupt >= lastInterrupt.value(identity),
                     qPrintable(bytes));
            lastInterrupt[identity] = interrupt;
            // Per identity, the numbers run 1, 2, 3 with no gap or repeat. lastNumber starts each
            // identity at 0.
            QCOMPARE(n.value("notification").toInt(), lastNumber.value(identity) + 1);
            lastNumber[identity] = n.value("notification").toInt();
            // Times never go back across all notifications, whatever their subscription.
            QVERIFY(n.value("time").toDouble() >= lastTime);
            lastTime = n.value("time").toDouble();
        }
        // Both identities are in the map, so each subscription got at least one of the 8
        // notifications.
        QCOMPARE(lastNumber.size(), 2);

        QStringList ended = sim.granted("IRQMsgUnsubscribe");
        QCOMPARE(ended.size(), 2);
        for (const QString &call : subscribed) {
            const auto values = arguments(call);
            // Each granted subscription has an unsubscribe granted with the same card and window,
            // taken from its own traced arguments.
            QVERIFY2(ended.contains(QString("IRQMsgUnsubscribe(card=%1, window=%2)")
                                        .arg(values.value("card"), values.value("window"))),
                     qPrintable(ended.join('\n')));
        }
    }

    void watchTextLine() {
        SimSetup sim(kFastCards);
        // Card 1 with its one PPI, stopped after two lines of text.
        const ProbeRun run = RunProbe({"watch", "1", "--count", "2"}, sim.environment);
        QVERIFY2(run.exitCode == 0, run.err);
        QCOMPARE(run.lines().size(), 2);
        for (const QByteArray &line : run.lines()) {
            // A time with six decimals, card 1, the identity in hex, then the window's line. The
            // backreference \1 makes the identity in the third column equal the one between < and
            // >.
            QVERIFY2(QRegularExpression("^\\d+\\.\\d{6}\\t1\\t([0-9A-F]+)\\t"
                                        "1: [0-9A-F]{2} [0-9A-F]{2} [0-9A-F]{2} \\(1\\) <\\1>$")
                         .match(QString::fromUtf8(line))
                         .hasMatch(),
                     line);
        }
    }

    // However the watch ends, it unsubscribes what it subscribed.
    void watchEnds_data() {
        QTest::addColumn<QStringList>("options");
        // A signal of 0 leaves the ending to --count or --seconds. Otherwise the test sends that
        // signal itself.
        QTest::addColumn<int>("signal"); // 0: none, the options end it
        QTest::newRow("after --count") << QStringList{"--count", "3"} << 0;
        QTest::newRow("after --seconds") << QStringList{"--seconds", "0.3"} << 0;
        QTest::newRow("on SIGTERM") << QStringList{} << int(SIGTERM);
        QTest::newRow("on Ctrl+C") << QStringList{} << int(SIGINT);
        QTest::newRow("on SIGHUP") << QStringList{} << int(SIGHUP);
    }
    void watchEnds() {
        QFETCH(QStringList, options);
        QFETCH(int, signal);
        SimSetup sim(kFastCards);
        QProcess watch;
        watch.setProcessEnvironment(sim.environment);
        // Subscribes card 0 and card 1 with one PPI, so two unsubscribes are expected however the
        // watch ends.
        watch.start(QUORVEL_PROBE, QStringList{"watch", "0", "1:1"} + options);
        QVERIFY(watch.waitForStarted(10000));
        QByteArray out;
        if (signal) {
            // Lines arrive as they happen: two of them before the signal.
            QTRY_VERIFY_WITH_TIMEOUT((out += watch.readAllStandardOutput()).count('\n') >= 2,
                                     30000);
            ::kill(static_cast<pid_t>(watch.processId()), signal);
        }
        QVERIFY(watch.waitForFinished(30000));
        out += watch.readAllStandardOutput();
        // Ending on a signal still counts as a normal exit with status 0.
        QVERIFY2(watch.exitStatus() == QProcess::NormalExit && watch.exitCode() == 0,
                 watch.readAllStandardError());
        // --count 3 gives exactly three lines. The other rows are held only to at least one line.
        if (options.contains("--count"))
            QCOMPARE(out.count('\n'), 3);
        QVERIFY(out.count('\n') >= 1);
        // Two subscriptions granted and two unsubscribes granted: none is left open, whatever
        // ended the watch.
        QCOMPARE(sim.granted("IRQMsgSubscribeData").size(), 2);
        QCOMPARE(sim.granted("IRQMsgUnsubscribe").size(), 2);
    }

    // The recording reads back with the cards as queried and, per subscription, the bytes that
    // the watch printed, in the same order, with the message's parameters as the library posted
    // them: the context, and its count of the subscription's interrupts.
    void watchRecords() {
        // Card 1's query fails, so the recording must keep a failed card: result 0 and its last
        // error.
        SimSetup sim("card name=\"Board A\" id=0C52 ppis=2 period_ms=30\n"
                     "card id=BEEF query=fail\n");
        QTemporaryDir dir;
        const QString path = dir.filePath("bench.rec");
        // Two subscriptions on the same card 0, one with 2 PPIs and one with 1 PPI. The watch
        // stops after six notifications.
        const ProbeRun run = RunProbe(
            {"watch", "0:2", "0", "--count", "6", "--json", "--record", path}, sim.environment);
        QVERIFY2(run.exitCode == 0, run.err);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The second argument is the name used in any parse error. A failed parse shows that
        // error.
        const auto read = quorvel::recording::ParseRecording(text.toStdString(), "bench.rec");
        QVERIFY2(read.ok(), read.error.c_str());
        const quorvel::recording::Recording &recording = read.recording;
        QCOMPARE(recording.cardCount, 2);
        QCOMPARE(recording.cards.at(0).deviceId, 0x0C52u);
        QCOMPARE(recording.cards.at(0).name, std::string("Board A"));
        QCOMPARE(recording.cards.at(1).result, 0);
        QCOMPARE(recording.cards.at(1).lastError, 31u);
        QCOMPARE(recording.subscriptions.size(), size_t(2));
        QCOMPARE(recording.subscriptions[0].ppis, 2u);
        QCOMPARE(recording.subscriptions[1].ppis, 1u);

        const QList<QJsonObject> printed = run.objects();
        QCOMPARE(qsizetype(recording.notifications.size()), printed.size());
        // Per subscription, the count of its notifications so far. The library's lParam must equal
        // it: 1, 2, 3 and so on.
        std::map<uint32_t, int64_t> counted; // by subscription
        for (size_t i = 0; i < recording.notifications.size(); ++i) {
            const auto &n = recording.notifications[i];
            const auto &s = recording.subscriptions.at(n.subscription);
            QVERIFY(n.parameters);
            // The message's wParam carries the subscription's context.
            QCOMPARE(n.parameters->wParam, uint64_t{s.context});
            QCOMPARE(n.parameters->lParam, ++counted[n.subscription]);
            const QJsonObject &p = printed[qsizetype(i)];
            // The printed identity is the context in uppercase hex, so a recording's notification
            // can be matched to its printed line by position.
            QCOMPARE(p.value("identity").toString(), QString::number(s.context, 16).toUpper());
            QCOMPARE(p.value("bytes").toString(),
                     QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(n.bytes.data()),
                                                    qsizetype(n.bytes.size()))
                                             .toHex()
                                             .toUpper()));
        }
        // The report counts the missed interrupts from those numbers: none.
        const ProbeRun report = RunProbe(
            {"report", path, "-o", dir.filePath("bench.svg"), "--json", "--max-missed", "0"});
        QVERIFY2(report.exitCode == 0, report.err + report.out);
        QCOMPARE(report.objects().first().value("missed").toDouble(), 0.0);
    }

    // Recorded on one library, played by the simulated library: the same device lines, and per
    // subscription the recorded bytes in their order, none earlier than kReplayBound before its
    // recorded time. A busy machine makes a notification later and may let the watch read the
    // bytes of the next ones already, never of earlier ones.
    void recordingPlaysBack() {
        constexpr double kReplayBound = 0.25; // seconds
        // Random bytes with fixed seeds, so each card's bytes differ from one interrupt to the
        // next. Card 1's query fails.
        SimSetup bench("card name=\"Bench A\" id=0C52 ppis=2 period_ms=40 bytes=random seed=7\n"
                       "card id=BEEF query=fail ppis=1 period_ms=60 bytes=random seed=9\n");
        QTemporaryDir dir;
        const QString path = dir.filePath("bench.rec");
        // The same watch arguments are used to record and to replay, so the subscriptions match.
        const QStringList watch{"watch", "0:2", "1:1", "--count", "12", "--json"};
        const ProbeRun recorded =
            RunProbe(watch + QStringList{"--record", path}, bench.environment);
        QVERIFY2(recorded.exitCode == 0, recorded.err);
        const ProbeRun benchCards = RunProbe({"cards", "--json"}, bench.environment);

        // The replay environment names only the recording, not a card config, so the cards come
        // from the recording.
        QProcessEnvironment replay = ProbeEnvironment();
        replay.insert("QUORVEL_SIM_REPLAY", path);
        // Cards listed by the replaying library must equal, byte for byte, the JSON listed by the
        // bench library.
        QCOMPARE(RunProbe({"cards", "--json"}, replay).out, benchCards.out);
        const ProbeRun replayed = RunProbe(watch, replay);
        QVERIFY2(replayed.exitCode == 0, replayed.err);

        // identity: its notifications in order
        const auto bySubscription = [](const ProbeRun &run) {
            QMap<QString, QList<QJsonObject>> notifications;
            for (const QJsonObject &n : run.objects())
                notifications[n.value("identity").toString()] << n;
            return notifications;
        };
        const auto original = bySubscription(recorded);
        const auto played = bySubscription(replayed);
        // The replay subscribes with the same identities as the recording.
        QCOMPARE(played.keys(), original.keys());
        QCOMPARE(original.size(), 2);
        for (const QString &identity : original.keys()) {
            const QList<QJsonObject> &was = original[identity];
            const QList<QJsonObject> &is = played[identity];
            QCOMPARE(is.size(), was.size());
            for (qsizetype i = 0; i < was.size(); ++i) {
                const QString bytes = is[i].value("bytes").toString();
                for (qsizetype at = 0; at < bytes.size(); at += 2) {
                    // Checks each byte position on its own: byte `at` of played notification i
                    // must equal the same byte of recorded notification i or of a later one, never
                    // an earlier one.
                    QVERIFY2(std::any_of(was.begin() + i, was.end(),
                                         [&](const QJsonObject &then) {
                                             return then.value("bytes").toString().mid(at, 2) ==
                                                    bytes.mid(at, 2);
                                         }),
                             qPrintable(QString("notification %1 of <%2> shows %3")
                                            .arg(i + 1)
                                            .arg(identity, bytes)));
                }
                // Only an early replay fails. Any lateness is allowed, as the comment above the
                // method allows for a busy machine.
                const double drift =
                    is[i].value("time").toDouble() - was[i].value("time").toDouble();
                QVERIFY2(drift >= -kReplayBound,
                         qPrintable(QString("notification %1 of <%2> is %3 s off its recorded time")
                                        .arg(i + 1)
                                        .arg(identity)
                                        .arg(drift)));
            }
        }
    }

    // A signal that comes before the first notification is not lost.
    void watchEndsOnAnEarlySignal() {
        // A 60 s period, so no notification comes while the test runs.
        SimSetup sim("card name=\"Slow\" id=1 period_ms=60000\n");
        QProcess watch;
        watch.setProcessEnvironment(sim.environment);
        watch.start(QUORVEL_PROBE, {"watch", "0"});
        QVERIFY(watch.waitForStarted(10000));
        // Polls the trace until the subscription is granted, so the signal arrives after
        // subscribing but before any notification.
        QTRY_COMPARE_WITH_TIMEOUT(sim.granted("IRQMsgSubscribeData").size(), 1, 30000);
        ::kill(static_cast<pid_t>(watch.processId()), SIGINT);
        QVERIFY(watch.waitForFinished(30000));
        QVERIFY2(watch.exitStatus() == QProcess::NormalExit && watch.exitCode() == 0,
                 watch.readAllStandardError());
        // The single subscription is unsubscribed even though nothing was ever posted.
        QCOMPARE(sim.granted("IRQMsgUnsubscribe").size(), 1);
    }

    // A reader that closes its end has what it wanted: the watch unsubscribes and ends with 0.
    void watchEndsWhenItsReaderGoes() {
        SimSetup sim(kFastCards);
        QProcess shell;
        shell.setProcessEnvironment(sim.environment);
        // The probe's path becomes bash's $0. head exits after one line and closes the pipe.
        // pipefail makes the shell's status nonzero if the watch ends with a nonzero status.
        shell.start("bash", {"-c", "set -o pipefail; \"$0\" watch 0 | head -n 1", QUORVEL_PROBE});
        QVERIFY(shell.waitForFinished(30000));
        // Status 0 from the whole pipeline, under pipefail, means the watch itself also ended with
        // 0.
        QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError());
        QCOMPARE(shell.readAllStandardOutput().count('\n'), 1);
        // Only card 0 was subscribed, so one unsubscribe.
        QCOMPARE(sim.granted("IRQMsgUnsubscribe").size(), 1);
    }

    // While the library blocks a call the first signal cannot end the watch; the second ends it
    // at once, naming the call.
    void secondSignalEndsABlockedWatch_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("Ctrl+C") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void secondSignalEndsABlockedWatch() {
        QFETCH(int, signal);
        QProcessEnvironment environment = ProbeEnvironment();
        // The hang_in_subscribe library blocks inside IRQMsgSubscribeData.
        SearchFirst(environment, FaultyDriverDir("hang_in_subscribe"));
        QProcess watch;
        watch.setProcessEnvironment(environment);
        watch.start(QUORVEL_PROBE, {"watch", "0"});
        QVERIFY(watch.waitForStarted(10000));
        QByteArray err;
        // Waits for the probe to say on standard error that the library is blocking, so the
        // signals arrive during the blocked call.
        QTRY_VERIFY_WITH_TIMEOUT((err += watch.readAllStandardError()).contains("blocking in"),
                                 30000);
        ::kill(static_cast<pid_t>(watch.processId()), signal);
        // Still running 200 ms after the first signal shows that the first signal did not end the
        // watch.
        QVERIFY(!watch.waitForFinished(200)); // the library holds the first one's way out
        ::kill(static_cast<pid_t>(watch.processId()), signal);
        QVERIFY(watch.waitForFinished(10000));
        err += watch.readAllStandardError();
        QCOMPARE(watch.exitStatus(), QProcess::NormalExit);
        // 128 plus the signal number: 130 for SIGINT (2), 143 for SIGTERM (15).
        QCOMPARE(watch.exitCode(), 128 + signal);
        QVERIFY2(err.contains("quorvel-probe: ended by a second signal, while the driver library "
                              "blocked in IRQMsgSubscribeData(card=0, ppiCount=1)"),
                 err);
    }

    // An unload that hangs or crashes does not keep a finished watch from ending as it should.
    void watchEndsWhateverTheUnload_data() {
        // The faulty library to search first, and the text standard error must hold about its
        // unload.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("an unload that hangs")
            << "hang_at_unload"
            << "the driver library's unload did not end within 2 s";
        QTest::newRow("an unload that crashes") << "crash_at_unload"
                                                << "the driver library crashed as it unloaded";
    }
    void watchEndsWhateverTheUnload() {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QProcessEnvironment environment = ProbeEnvironment();
        SearchFirst(environment, FaultyDriverDir(fault));
        // The watch's three notifications are printed before the unload goes wrong, and the test
        // waits for the run to end.
        const ProbeRun run = RunProbe({"watch", "0", "--count", "3"}, environment, 30000);
        // The unload's fault shows only on standard error. The status stays 0 and all three lines
        // are there.
        QVERIFY2(run.exitCode == 0, run.err);
        QCOMPARE(run.lines().size(), 3);
        QVERIFY2(run.err.contains(message.toUtf8()), run.err);
    }

    // A buffer costs what the library writes of it, not what it could hold: asked for the most
    // PPIs, the probe stays small while the library refuses them.
    void hugeBufferCostsNoMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Skipped under AddressSanitizer or ThreadSanitizer, since their allocators touch the
        // memory they hand out and would inflate the resident size measured below.
        QSKIP("a sanitizer's allocator touches the memory it hands out");
#endif
        SimSetup sim(kFastCards);
        // Asks for an enormous PPI count on card 0, which the simulated library refuses.
        const ProbeRun run = RunProbe({"watch", "0:715827882"}, sim.environment);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Error 87 from IRQMsgSubscribeData."), run.err);
        // RUSAGE_CHILDREN reports the largest resident size among the children this test process
        // has waited for.
        rusage usage{};
        QCOMPARE(getrusage(RUSAGE_CHILDREN, &usage), 0);
        // On Linux ru_maxrss is in kilobytes, so 256 * 1024 is a bound of 256 MiB.
        QVERIFY2(usage.ru_maxrss < 256 * 1024, qPrintable(QString::number(usage.ru_maxrss)));
    }

    // A negative card index after -- is a card, not an option.
    void negativeCardAfterDoubleDash() {
        SimSetup sim(kFastCards);
        // "--" ends the options, so "-1:2" is parsed as card -1 with 2 PPIs. The library refuses
        // that subscription and the status is 1.
        const ProbeRun run = RunProbe({"watch", "--", "-1:2"}, sim.environment);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("watch -1:2: Error 55 from IRQMsgSubscribeData."), run.err);
    }

    // An existing recording stays exactly as it was when a watch cannot make a new one, and a
    // watch that cannot start leaves nothing behind.
    void recordingIsNeverLost_data() {
        QTest::addColumn<QStringList>("watch");
        // Empty means a plain SimSetup. The DIR in error texts is replaced by the test's temporary
        // folder before they are matched.
        QTest::addColumn<QString>("setting"); // LIBRARY: a library that cannot be loaded;
                                              // REPLAY: the target is being replayed; PARTIAL:
                                              // a watch that was killed left its partial file
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");

        QTest::newRow("library cannot be loaded")
            << QStringList{"0"} << "LIBRARY" << 2 << "lacks the function IRQMsgUnsubscribe";
        QTest::newRow("onto the recording being replayed")
            << QStringList{"0"} << "REPLAY" << 2
            << "cannot record onto DIR/bench.rec: it is the recording being replayed";
        QTest::newRow("a partial file left by a killed watch")
            << QStringList{"0"} << "PARTIAL" << 2
            << "DIR/bench.rec.partial is there already: a watch that did not end left it; "
               "replay it, rename it or remove it";
        // kFastCards has only cards 0 and 1, so card 7 is refused after card 0 was subscribed.
        // That is a runtime failure, status 1.
        QTest::newRow("a subscription refused")
            << QStringList{"0", "7"} << QString() << 1 << "Error 55 from IRQMsgSubscribeData.";
        // 200001 PPIs is one above the 200000 a recording holds, so the watch is refused before it
        // starts.
        QTest::newRow("more PPIs than a recording holds")
            << QStringList{"0:200001"} << QString() << 2
            << "cannot record watch 0:200001: a recording holds at most 200000 PPIs a "
               "subscription";
    }
    void recordingIsNeverLost() {
        QFETCH(QStringList, watch);
        QFETCH(QString, setting);
        QFETCH(int, exitCode);
        QFETCH(QString, error);

        SimSetup sim(kFastCards);
        QTemporaryDir dir;
        const QString path = dir.filePath("bench.rec");
        const QString partial = path + ".partial";
        // The existing recording: a valid one with a card count of 0, written with WriteRecording.
        // The test checks that it is unchanged afterwards.
        const QByteArray before =
            QByteArray::fromStdString(quorvel::recording::WriteRecording({.cardCount = 0}));
        // A partial file cut off inside its second line, as a killed watch could leave it.
        const QByteArray left = "{\"format\":\"quorvel-recording\",\"version\":1}\n{\"ty";
        // Always writes the target. The partial file is written only for the PARTIAL row.
        for (const auto &[file, text] : {std::pair{path, before}, std::pair{partial, left}}) {
            QFile out(file);
            if (file == path || setting == "PARTIAL")
                QVERIFY(out.open(QIODevice::WriteOnly) && out.write(text) == text.size());
        }
        // Puts the incomplete driver first in the search, so the library cannot be loaded.
        if (setting == "LIBRARY")
            SearchFirst(sim.environment, QUORVEL_INCOMPLETE_DRIVER_DIR);
        // Makes the simulated library replay the very file the watch is asked to record onto.
        if (setting == "REPLAY")
            sim.environment.insert("QUORVEL_SIM_REPLAY", path);

        const ProbeRun run =
            RunProbe(QStringList{"watch"} + watch + QStringList{"--count", "3", "--record", path},
                     sim.environment);
        QCOMPARE(run.exitCode, exitCode);
        // DIR is replaced by the folder's real path, so the messages must name the actual files.
        QVERIFY2(run.err.contains(QString(error).replace("DIR", dir.path()).toUtf8()), run.err);
        QFile kept(path);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Whatever happened, the target holds exactly the bytes written before the run.
        QCOMPARE(kept.readAll(), before);
        QFile leftBehind(partial);
        // No row may leave a partial file behind, except the row that wrote one, and there it must
        // be unchanged.
        QCOMPARE(leftBehind.exists(), setting == "PARTIAL");
        if (setting == "PARTIAL") {
            QVERIFY(leftBehind.open(QIODevice::ReadOnly));
            QCOMPARE(leftBehind.readAll(), left);
        }
    }

    // A watch killed without a chance to end keeps what it recorded in the partial file, which
    // replays up to its last complete line; the target stays as it was.
    void killedWatchLeavesItsPartialFile() {
        SimSetup sim(kFastCards);
        QTemporaryDir dir;
        const QString path = dir.filePath("bench.rec");
        QProcess watch;
        watch.setProcessEnvironment(sim.environment);
        watch.start(QUORVEL_PROBE, {"watch", "0:2", "1", "--record", path});
        QVERIFY(watch.waitForStarted());
        // Reads the partial file again on every call, giving an empty array while it does not
        // exist yet.
        const auto partialText = [&] {
            QFile partial(path + ".partial");
            return partial.open(QIODevice::ReadOnly) ? partial.readAll() : QByteArray();
        };
        // Waits until the partial file mentions at least four notifications.
        QTRY_VERIFY_WITH_TIMEOUT(partialText().count("notification") >= 4, 20000);
        // QProcess::kill sends SIGKILL, so the watch gets no chance to finish or rename its file.
        watch.kill();
        QVERIFY(watch.waitForFinished(10000));

        // The target is never created while the watch runs; only the partial file is written.
        QVERIFY(!QFile::exists(path));
        // The partial file must parse even though its last line may be cut off, and it keeps both
        // subscriptions and at least four notifications.
        const auto read = quorvel::recording::ParseRecording(partialText().toStdString(), "b");
        QVERIFY2(read.ok(), read.error.c_str());
        QCOMPARE(read.recording.subscriptions.size(), size_t(2));
        QVERIFY(read.recording.notifications.size() >= 4);
    }

    // A watch records what the library did, even where the library breaks its contract, and
    // the recording replays: here a library that counts -1 cards and grants card 0 and card 5,
    // played from a recording of its own.
    void recordingStatesWhatTheLibraryDid() {
        // A recording that no library should produce: a card count of -1, and subscriptions
        // granted on card 0 and card 5.
        quorvel::recording::Recording odd{.cardCount = -1};
        odd.subscriptions = {{.id = 0, .card = 0, .ppis = 1, .context = 1, .us = 0},
                             {.id = 1, .card = 5, .ppis = 1, .context = 2, .us = 0}};
        // Five rounds at 10 to 50 ms, each giving one notification to each subscription: 10 in
        // all.
        for (int64_t ms = 10; ms <= 50; ms += 10) {
            odd.notifications.push_back({.us = ms * 1000, .subscription = 0, .bytes = {1, 2, 3}});
            odd.notifications.push_back({.us = ms * 1000, .subscription = 1, .bytes = {4, 5, 6}});
        }
        QTemporaryDir dir;
        QFile oddFile(dir.filePath("odd.rec"));
        const QByteArray oddText = QByteArray::fromStdString(WriteRecording(odd));
        QVERIFY(oddFile.open(QIODevice::WriteOnly) && oddFile.write(oddText) == oddText.size());
        oddFile.close();
        QProcessEnvironment environment = ProbeEnvironment();
        environment.insert("QUORVEL_SIM_REPLAY", oddFile.fileName());

        const QString path = dir.filePath("bench.rec");
        // Replays the odd recording and records it again. --count 6 stops after six of the ten.
        const ProbeRun run =
            RunProbe({"watch", "0", "5", "--count", "6", "--record", path}, environment);
        QVERIFY2(run.exitCode == 0, run.err);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto read = quorvel::recording::ParseRecording(file.readAll().toStdString(), "b");
        QVERIFY2(read.ok(), read.error.c_str());
        // The new recording keeps -1 cards and the subscription on card 5 exactly as the library
        // reported them.
        QCOMPARE(read.recording.cardCount, -1);
        QCOMPARE(read.recording.subscriptions.size(), size_t(2));
        QCOMPARE(read.recording.subscriptions[1].card, 5);
        QCOMPARE(read.recording.notifications.size(), size_t(6));
        // After a normal end the partial file is gone, leaving only the finished recording.
        QVERIFY(!QFile::exists(path + ".partial"));
    }

    // A refused subscription ends the watch at once, with the window's message and status 1;
    // what was subscribed before is unsubscribed.
    void watchRefused() {
        SimSetup sim(kFastCards);
        // Card 0 is granted and card 7 is refused, since kFastCards has only cards 0 and 1.
        const ProbeRun run = RunProbe({"watch", "0", "7"}, sim.environment);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Error 55 from IRQMsgSubscribeData."), run.err);
        // One granted subscription and one granted unsubscribe: the refusal unsubscribes card 0
        // before the watch ends.
        QCOMPARE(sim.granted("IRQMsgSubscribeData").size(), 1);
        QCOMPARE(sim.granted("IRQMsgUnsubscribe").size(), 1);
    }
};

// QTEST_GUILESS_MAIN provides main() with a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(ProbeCliTest)
#include "tst_probe_cli.moc"
