// The program refuses to start, naming what is missing in one whole line with status 2, when the
// driver library or one of its functions cannot be found, whatever the library's threads do; and
// once its window is closed, it ends with its status whatever those threads hold and whatever the
// library's unload at exit does. The probe's commands that load the library end likewise.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

class DriverLoadingTest : public QObject {
    Q_OBJECT

    struct Outcome {
        int exitCode = 0;
        QString standardError;
    };

    // Runs a copy of the program whose own library folder holds only the message layer, so the
    // loader finds a driver library only where `libraryPath` points. Standard error goes to a
    // file, where a line cut short by a crash stays cut short.
    Outcome run(const QString &libraryPath) {
        QTemporaryDir prefix;
        const QString bin = prefix.filePath("bin"), lib = prefix.filePath("lib");
        QDir().mkpath(bin);
        QDir().mkpath(lib);
        QFile::copy(QUORVEL_PROGRAM, bin + "/quorvel");
        QFile::copy(QUORVEL_PLATFORM_LIBRARY, lib + "/libquorvel_platform.so");

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LD_LIBRARY_PATH", libraryPath);
        program.setProcessEnvironment(environment);
        const QString errors = prefix.filePath("stderr");
        program.setStandardErrorFile(errors);
        program.start(bin + "/quorvel", {});
        if (!program.waitForFinished(30000))
            program.kill();
        QFile written(errors);
        written.open(QIODevice::ReadOnly);
        return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
                QString::fromLocal8Bit(written.readAll())};
    }

    // Waits for `process` to end, which a test fails if it does not within 20 s or if it is killed
    // by a signal; its standard error.
    static QString endedSaying(QProcess &process) {
        const bool ended = process.waitForFinished(20000);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
        if (!ended)
            QTest::qFail(qPrintable("no end within 20 s; said: " + errors), __FILE__, __LINE__);
        else if (process.exitStatus() != QProcess::NormalExit)
            QTest::qFail(qPrintable("killed by a signal; said: " + errors), __FILE__, __LINE__);
        return errors;
    }

private slots:
    void unloadCannotHoldTheExit_data() {
        QTest::addColumn<QString>("library"); // the misbehaving library's fault
        QTest::addColumn<QString>("said");    // on standard error; empty for nothing
        QTest::newRow("clean") << "sound" << QString();
        // A thread of the library waits in a read, holding its stream's lock.
        QTest::newRow("reader blocked in fgets")
            << QStringLiteral(QUORVEL_TEST_DRIVERS "/blocked_reader") << QString();
        QTest::newRow("hangs") << "hang_at_unload"
                               << "quorvel: the driver library held the exit up for 2 s";
        QTest::newRow("crashes") << "crash_at_unload"
                                 << "quorvel: the driver library crashed as the program ended";
    }
    void unloadCannotHoldTheExit() {
        QFETCH(QString, library);
        QFETCH(QString, said);
        QTemporaryDir folder;
        const QString counted = folder.filePath("counted");
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LD_LIBRARY_PATH",
                           library.startsWith(u'/')
                               ? library
                               : QStringLiteral(QUORVEL_PROBE_DRIVERS "/") + library);
        environment.insert("QUORVEL_TEST_COUNTED", counted);
        program.setProcessEnvironment(environment);
        program.start(QUORVEL_PROGRAM, {});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(counted), 30000);
        // Closes the window as its close button does, once the event loop runs.
        const auto pid = static_cast<pid_t>(program.processId());
        QVERIFY(pid > 0);
        ::kill(pid, SIGTERM);
        const QString errors = endedSaying(program);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(program.exitCode() == 0, qPrintable(errors));
        if (said.isEmpty())
            QVERIFY2(!errors.contains("the driver library"), qPrintable(errors));
        else
            QCOMPARE(errors.count(said), 1);
    }

    // The probe's commands that load the library in its own process end as the window does.
    void probeEnds_data() {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::newRow("cards, reader blocked in fgets")
            << "blocked_reader" << QStringList{"cards"} << 0;
        QTest::newRow("watch, reader blocked in fgets")
            << "blocked_reader" << QStringList{"watch", "0", "--seconds", "0.2"} << 0;
        QTest::newRow("cards, library without IRQMsgUnsubscribe, its threads running")
            << "blocked_reader_lacking_unsubscribe" << QStringList{"cards"} << 2;
    }
    void probeEnds() {
        QFETCH(QString, library);
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LD_LIBRARY_PATH", QStringLiteral(QUORVEL_TEST_DRIVERS "/") + library);
        probe.setProcessEnvironment(environment);
        probe.start(QUORVEL_PROBE, arguments);
        const QString errors = endedSaying(probe);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(probe.exitCode() == status, qPrintable(errors));
        QVERIFY2(!errors.contains("the driver library's unload"), qPrintable(errors));
    }

    void refusesToStart_data() {
        QTest::addColumn<QString>("libraryPath");
        QTest::addColumn<QString>("named"); // in the one line of standard error
        QTest::newRow("no driver library") << QString() << "libMIRDAX.so cannot be loaded: ";
        QTest::newRow("library without IRQMsgUnsubscribe")
            << QString(QUORVEL_INCOMPLETE_DRIVER_DIR) << "lacks the function IRQMsgUnsubscribe";
    }
    void refusesToStart() {
        QFETCH(QString, libraryPath);
        QFETCH(QString, named);
        // (A library whose threads run on while the program refuses it: tests/e2e/exit_test.py.)
        const Outcome outcome = run(libraryPath);
        const QString &said = outcome.standardError;
        QVERIFY2(said.startsWith("quorvel: The driver library ") && said.contains(named) &&
                     said.endsWith('\n') && said.count('\n') == 1,
                 qPrintable(said));
        QCOMPARE(outcome.exitCode, 2);
    }
};

QTEST_GUILESS_MAIN(DriverLoadingTest)
#include "tst_driver_loading.moc"
