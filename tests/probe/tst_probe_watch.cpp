// quorvel-probe's watch, the real binary on the simulated library: what a reader of its output,
// signals and other processes can and cannot do to the watch and its recording.
#include "probe_process.h"
#include "recording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>

namespace {

// The simulated library with these cards, configured in `dir`.
QProcessEnvironment simEnvironment(const QTemporaryDir &dir, const QByteArray &cards) {
    QFile file(dir.filePath("cards.conf"));
    if (file.open(QIODevice::WriteOnly))
        file.write(cards);
    QProcessEnvironment environment = ProbeEnvironment();
    environment.insert("QUORVEL_SIM_CONFIG", file.fileName());
    return environment;
}

// The notifications a recording file holds; none when it is no valid recording.
std::optional<uint64_t> recordedNotifications(const QString &path) {
    const auto file =
        quorvel::recording::RecordingFile::Open(QFile::encodeName(path).toStdString()).value;
    if (!file)
        return std::nullopt;
    const quorvel::recording::RecordingScan scan = file->Scan("r");
    if (!scan.ok() || !scan.warning.empty())
        return std::nullopt;
    uint64_t notifications = 0;
    for (const auto &s : scan.subscriptions)
        notifications += s.notifications;
    return notifications;
}

QByteArray fileText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The "N of M notification lines not printed" that the watch says on standard error; 0 when it
// says nothing of the kind.
qint64 unprinted(const QByteArray &err) {
    const QRegularExpression said(QStringLiteral("(\\d+) of \\d+ notification lines? not printed"));
    const QRegularExpressionMatch match = said.match(QString::fromUtf8(err));
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

void endWith(QProcess &process, int signal) {
    ::kill(static_cast<pid_t>(process.processId()), signal);
}

} // namespace

class ProbeWatchTest : public QObject {
    Q_OBJECT

private slots:
    // A reader of standard output that takes nothing until the watch has ended: the watch still
    // ends as asked, and records every notification; the lines it could not print are counted.
    void slowReaderBendsNothing_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("signal"); // 0: the options end it
        QTest::newRow("every notification posted, --count") << QStringList{"--count", "1500"} << 0;
        QTest::newRow("--seconds") << QStringList{"--seconds", "1.5"} << 0;
        QTest::newRow("the first SIGTERM") << QStringList{} << int(SIGTERM);
    }
    void slowReaderBendsNothing() {
        QFETCH(QStringList, options);
        QFETCH(int, signal);
        QTemporaryDir dir;
        // Lines of 600 hex digits: a few hundred are more than a pipe holds.
        const QProcessEnvironment environment =
            simEnvironment(dir, "card name=\"Fast\" id=1 ppis=100 period_ms=1 irqs=1500\n");
        const QString fifo = dir.filePath("out");
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const int reader = open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        const QString path = dir.filePath("bench.rec");

        QProcess watch;
        watch.setProcessEnvironment(environment);
        watch.setStandardOutputFile(fifo);
        watch.start(QUORVEL_PROBE, QStringList{"watch", "0:100", "--record", path} + options);
        QVERIFY(watch.waitForStarted(10000));
        if (signal) {
            // More than the pipe holds is recorded before the signal.
            QTRY_VERIFY_WITH_TIMEOUT(fileText(path + ".partial").count("notification") >= 500,
                                     60000);
            endWith(watch, signal);
        }
        QVERIFY(watch.waitForFinished(120000));
        const QByteArray err = watch.readAllStandardError();
        QVERIFY2(watch.exitStatus() == QProcess::NormalExit && watch.exitCode() == 0, err);

        QByteArray printed;
        char chunk[65536];
        for (ssize_t got; (got = read(reader, chunk, sizeof chunk)) > 0;)
            printed.append(chunk, got);
        close(reader);
        const std::optional<uint64_t> recorded = recordedNotifications(path);
        QVERIFY2(recorded, err);
        if (options.contains("--count"))
            QCOMPARE(*recorded, uint64_t(1500));
        // Every notification is a line printed or a line counted as not printed.
        QCOMPARE(uint64_t(printed.count('\n') + unprinted(err)), *recorded);
        if (*recorded >= 500)
            QVERIFY2(unprinted(err) > 0, err);
    }

    // A signal that was ignored when the watch started (nohup, a shell's &) stays ignored: the
    // watch goes on to its count.
    void ignoredSignalStaysIgnored_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGHUP under nohup") << int(SIGHUP);
        QTest::newRow("Ctrl+C of a job in the background") << int(SIGINT);
    }
    void ignoredSignalStaysIgnored() {
        QFETCH(int, signal);
        QTemporaryDir dir;
        QProcess shell;
        shell.setProcessEnvironment(
            simEnvironment(dir, "card name=\"A\" id=1 ppis=1 period_ms=20\n"));
        shell.start("bash",
                    {"-c", QString("trap '' %1; exec \"$0\" watch 0 --count 20").arg(signal),
                     QUORVEL_PROBE});
        QVERIFY(shell.waitForStarted(10000));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += shell.readAllStandardOutput()).count('\n') >= 1, 30000);
        endWith(shell, signal);
        QVERIFY(shell.waitForFinished(60000));
        out += shell.readAllStandardOutput();
        QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0,
                 shell.readAllStandardError());
        QCOMPARE(out.count('\n'), 20);
    }

    // A file that cannot be read, or written, is trouble (status 2), never a refusal of the
    // library's (1) or a success (0); nothing is left that stops the next watch.
    void troubleIsStatusTwo_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("error");
        QTest::newRow("cards of a replay that cannot be played")
            << "REPLAY cards"
            << "the recording to replay (QUORVEL_SIM_REPLAY) cannot be played";
        QTest::newRow("watch of a replay that cannot be played")
            << "REPLAY watch 0"
            << "the recording to replay (QUORVEL_SIM_REPLAY) cannot be played";
        QTest::newRow("a recording onto a disk that is full from the start")
            << "ulimit -f 0; exec \"$0\" watch 0 --count 3 --record DIR/bench.rec"
            << "cannot write the recording DIR/bench.rec.partial: File too large; nothing was "
               "recorded";
    }
    void troubleIsStatusTwo() {
        QFETCH(QString, command);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QProcessEnvironment environment =
            simEnvironment(dir, "card name=\"A\" id=1 ppis=1 period_ms=20\n");
        if (command.startsWith("REPLAY ")) {
            QFile broken(dir.filePath("broken.rec"));
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write("{\"format\":\"quorvel-recording\",\"version\":1}\nnot JSON\n");
            environment.insert("QUORVEL_SIM_REPLAY", broken.fileName());
            command = "exec \"$0\" " + command.mid(7);
        }
        command.replace("DIR", dir.path());
        QProcess shell;
        shell.setProcessEnvironment(environment);
        // A file too large for the limit fails its write, as a full disk does.
        shell.start("bash", {"-c", "trap '' XFSZ; " + command, QUORVEL_PROBE});
        QVERIFY(shell.waitForFinished(60000));
        const QByteArray err = shell.readAllStandardError();
        QCOMPARE(shell.exitCode(), 2);
        QVERIFY2(err.contains(QString(error).replace("DIR", dir.path()).toUtf8()), err);
        QVERIFY(!QFile::exists(dir.filePath("bench.rec.partial")));
    }

    // A target that is not a regular file is refused before anything is recorded; a symbolic
    // link is followed, and stays a link.
    void targetIsNeverReplaced_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error"); // empty: recorded
        QTest::newRow("a character device (as /dev/null)") << "device"
                                                           << "not a regular file";
        QTest::newRow("a FIFO") << "fifo"
                                << "not a regular file";
        QTest::newRow("a folder") << "folder"
                                  << "it is a folder";
        QTest::newRow("a symbolic link to a recording") << "link" << QString();
    }
    void targetIsNeverReplaced() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString target = dir.filePath("target");
        const QByteArray name = QFile::encodeName(target);
        const QString linked = dir.filePath("linked.rec");
        if (kind == "device") {
            if (geteuid() != 0)
                QSKIP("making a device node needs root");
            QCOMPARE(mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
        } else if (kind == "fifo") {
            QCOMPARE(mkfifo(name.constData(), 0600), 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(target));
        } else {
            QFile old(linked);
            QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old\n") == 4);
            QVERIFY(QFile::link(linked, target));
        }
        struct stat before = {};
        QCOMPARE(lstat(name.constData(), &before), 0);

        const ProbeRun run =
            RunProbe({"watch", "0", "--count", "3", "--record", target},
                     simEnvironment(dir, "card name=\"A\" id=1 ppis=1 period_ms=20\n"));
        struct stat after = {};
        QCOMPARE(lstat(name.constData(), &after), 0);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_ino, before.st_ino);
        QVERIFY(!QFile::exists(target + ".partial"));
        if (!error.isEmpty()) {
            QCOMPARE(run.exitCode, 2);
            QVERIFY2(run.err.contains(error.toUtf8()), run.err);
            QVERIFY2(!run.err.contains("Error"), run.err); // refused before any subscription
            return;
        }
        QVERIFY2(run.exitCode == 0, run.err);
        QCOMPARE(recordedNotifications(linked), std::optional<uint64_t>(3));
    }

    // While a watch records, a second one onto its target or onto its partial file is refused
    // and names the first; the first's recording is whole.
    void secondWatchIsRefused_data() {
        QTest::addColumn<QString>("second"); // the second watch's target, after the first's
        QTest::newRow("onto the same target") << QString();
        QTest::newRow("onto the first's partial file") << ".partial";
    }
    void secondWatchIsRefused() {
        QFETCH(QString, second);
        QTemporaryDir dir;
        const QProcessEnvironment environment =
            simEnvironment(dir, "card name=\"A\" id=1 ppis=1 period_ms=20\n");
        const QString path = dir.filePath("bench.rec");
        QProcess first;
        first.setProcessEnvironment(environment);
        first.start(QUORVEL_PROBE, {"watch", "0", "--record", path});
        QVERIFY(first.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(fileText(path + ".partial").count("notification") >= 2, 30000);

        const ProbeRun run =
            RunProbe({"watch", "0", "--count", "2", "--record", path + second}, environment);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(QString("the watch of process %1, which is still running")
                                      .arg(first.processId())
                                      .toUtf8()),
                 run.err);

        endWith(first, SIGTERM);
        QVERIFY(first.waitForFinished(30000));
        QVERIFY2(first.exitCode() == 0, first.readAllStandardError());
        const std::optional<uint64_t> recorded = recordedNotifications(path);
        QVERIFY(recorded && *recorded >= 2);
        QVERIFY(!QFile::exists(path + ".partial"));
        QVERIFY(!QFile::exists(path + ".partial.partial"));
    }

    // Another process that truncates the partial file while the watch writes it: the watch
    // says so and fails, and the damaged file does not take the target's place.
    void truncatedPartialFileIsNoticed() {
        QTemporaryDir dir;
        const QString path = dir.filePath("bench.rec");
        QProcess watch;
        watch.setProcessEnvironment(
            simEnvironment(dir, "card name=\"A\" id=1 ppis=1 period_ms=20\n"));
        watch.start(QUORVEL_PROBE, {"watch", "0", "--seconds", "600", "--record", path});
        QVERIFY(watch.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(fileText(path + ".partial").count("notification") >= 2, 30000);
        QVERIFY(QFile::resize(path + ".partial", 0));
        // The next notification's write finds the file changed and ends the watch.
        QVERIFY(watch.waitForFinished(60000));
        const QByteArray err = watch.readAllStandardError();
        QCOMPARE(watch.exitCode(), 2);
        QVERIFY2(err.contains("another process changed it"), err);
        QVERIFY(!QFile::exists(path));
    }

    // A library that changes the working directory does not move a relative --record path.
    void relativeTargetIsTakenAtStart() {
        QTemporaryDir dir;
        QProcess watch;
        QProcessEnvironment environment = ProbeEnvironment();
        SearchFirst(environment, FaultyDriverDir("changes_folder"));
        watch.setProcessEnvironment(environment);
        watch.setWorkingDirectory(dir.path());
        watch.start(QUORVEL_PROBE, {"watch", "0", "--count", "2", "--record", "bench.rec"});
        QVERIFY(watch.waitForFinished(60000));
        QVERIFY2(watch.exitCode() == 0, watch.readAllStandardError());
        QCOMPARE(recordedNotifications(dir.filePath("bench.rec")), std::optional<uint64_t>(2));
    }

    // A planted stall fails the watch through its thresholds, with a line that names the
    // subscription, the figure and when; the same card without it passes. The stall (3 s) is
    // far beyond anything a busy machine adds to a 20 ms period, and so is the threshold.
    void thresholdsFailTheWatch_data() {
        QTest::addColumn<QByteArray>("cards");
        QTest::addColumn<bool>("json");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("a 3 s stall above --max-gap 1000")
            << QByteArray("card id=1 period_ms=20 stall_ms=3000 stall_after=4\n") << false << 1;
        QTest::newRow("the same card without its stall")
            << QByteArray("card id=1 period_ms=20\n") << false << 0;
        QTest::newRow("the stall, as JSON") << QByteArray("card id=1 period_ms=20 stall_ms=3000 "
                                                          "stall_after=4\n")
                                            << true << 1;
    }
    void thresholdsFailTheWatch() {
        QFETCH(QByteArray, cards);
        QFETCH(bool, json);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        QStringList arguments{"watch",     "0",    "--count",      "8",
                              "--max-gap", "1000", "--max-missed", "0"};
        if (json)
            arguments << "--json";
        const ProbeRun run = RunProbe(arguments, simEnvironment(dir, cards));
        QCOMPARE(run.exitCode, exitCode);
        const QList<QByteArray> lines = run.lines();
        QCOMPARE(lines.size(), 8 + 1 + exitCode); // the notifications, the summary, the failure
        const QByteArray summary = lines[8];
        if (json) {
            const QJsonObject figures = run.objects()[8].value("summary").toObject();
            QCOMPARE(figures.value("notifications").toInt(), 8);
            QCOMPARE(figures.value("missed").toInt(), 0); // the simulated library counts them
            QVERIFY2(figures.value("gap_max_ms").toDouble() >= 3000, summary);
            QVERIFY2(run.objects()[9].value("failed").toString().contains("above --max-gap"),
                     lines[9]);
            return;
        }
        QVERIFY2(summary.startsWith("summary subscription 0 card 0 <") &&
                     summary.contains(": 8 notifications, ") && summary.endsWith("; missed 0"),
                 summary);
        if (exitCode == 0)
            return;
        const QRegularExpression failure(
            "^FAIL subscription 0 card 0 <\\w+>: longest gap 3\\d{3}\\.\\d{3} ms from "
            "\\d+\\.\\d{6} s "
            "to \\d+\\.\\d{6} s, above --max-gap 1000\\.000 ms \\(1 gap above it\\)$");
        QVERIFY2(failure.match(QString::fromUtf8(lines[9])).hasMatch(), lines[9]);
    }

    // A flight recorder: with --keep-around-stall, the recording holds the planted stall and
    // only what came half a second before and after it, however long the watch ran.
    void recordingKeptAroundTheStall() {
        QTemporaryDir dir;
        const QString path = dir.filePath("around.rec");
        const ProbeRun run =
            RunProbe({"watch", "0", "--count", "150", "--max-gap", "1000", "--keep-around-stall",
                      "0.5", "--record", path},
                     simEnvironment(dir, "card id=1 period_ms=20 stall_ms=3000 stall_after=50\n"));
        QCOMPARE(run.exitCode, 1); // the stall breaks --max-gap
        const auto opened = quorvel::recording::RecordingFile::Open(path.toStdString());
        QVERIFY2(opened.ok(), opened.error.c_str());
        const auto &file = opened.value;
        std::vector<int64_t> times;
        const auto scan =
            file->Scan("around.rec", [&](const quorvel::recording::NotificationRecord &n) {
                times.push_back(n.us);
            });
        QVERIFY2(scan.ok() && scan.warning.empty(), scan.error.c_str());
        // At most one notification per period of the half second on either side, and never
        // all 150; the stall among them, with no notification recorded from more than half a
        // second before it began or after it ended.
        QVERIFY2(times.size() >= 2 && times.size() <= 2 * (500 / 20 + 1),
                 qPrintable(QString::number(times.size())));
        const auto stall = std::adjacent_find(times.begin(), times.end(),
                                              [](int64_t a, int64_t b) { return b - a > 3000000; });
        QVERIFY2(stall != times.end(), "the stall is not in the recording");
        QVERIFY(times.front() >= *stall - 500000);
        QVERIFY(times.back() <= *(stall + 1) + 500000);
    }

    // A soak's length with its unit ends the watch as --seconds does; without one, or beside
    // --seconds, it is refused.
    void durationTakesAUnit_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("a hundredth of a minute") << QStringList{"--duration", "0.01m"} << 0;
        QTest::newRow("no unit") << QStringList{"--duration", "8"} << 2;
        QTest::newRow("with --seconds") << QStringList{"--duration", "1s", "--seconds", "1"} << 2;
        QTest::newRow("above --seconds' range") << QStringList{"--duration", "300h"} << 2;
    }
    void durationTakesAUnit() {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const ProbeRun run = RunProbe(QStringList{"watch", "0"} + options,
                                      simEnvironment(dir, "card id=1 period_ms=1000\n"));
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 2)
            QVERIFY2(run.err.contains("--duration takes a time with its unit"), run.err);
    }

    void keepAroundStallNeedsItsGapAndRecording_data() {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("without --max-gap") << QStringList{"--record", "r.rec"};
        QTest::newRow("without --record") << QStringList{"--max-gap", "5"};
    }
    void keepAroundStallNeedsItsGapAndRecording() {
        QFETCH(QStringList, options);
        QTemporaryDir dir;
        const ProbeRun run =
            RunProbe(QStringList{"watch", "0", "--keep-around-stall", "1"} + options);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("it needs --record and --max-gap"), run.err);
    }
};

QTEST_GUILESS_MAIN(ProbeWatchTest)
#include "tst_probe_watch.moc"
