// The program refuses to start, naming what is missing, when the driver library or one of its
// functions cannot be found; and once its window is closed, it ends with its status whatever the
// library's unload at exit does.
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
    // loader finds a driver library only where `libraryPath` points.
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
        program.start(bin + "/quorvel", {});
        if (!program.waitForFinished(30000))
            program.kill();
        return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
                QString::fromLocal8Bit(program.readAllStandardError())};
    }

private slots:
    void unloadCannotHoldTheExit_data() {
        QTest::addColumn<QString>("library"); // the misbehaving library's fault
        QTest::addColumn<QString>("said");    // on standard error; empty for nothing
        QTest::newRow("clean") << "sound" << QString();
        QTest::newRow("hangs") << "hang_at_unload"
                               << "quorvel: unloading the driver library did not end";
        QTest::newRow("crashes") << "crash_at_unload"
                                 << "quorvel: unloading the driver library crashed";
    }
    void unloadCannotHoldTheExit() {
        QFETCH(QString, library);
        QFETCH(QString, said);
        QTemporaryDir folder;
        const QString counted = folder.filePath("counted");
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LD_LIBRARY_PATH", QStringLiteral(QUORVEL_PROBE_DRIVERS "/") + library);
        environment.insert("QUORVEL_TEST_COUNTED", counted);
        program.setProcessEnvironment(environment);
        program.start(QUORVEL_PROGRAM, {});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(counted), 30000);
        // Closes the window as its close button does, once the event loop runs.
        const auto pid = static_cast<pid_t>(program.processId());
        QVERIFY(pid > 0);
        ::kill(pid, SIGTERM);
        if (!program.waitForFinished(20000))
            program.kill();
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, qPrintable(errors));
        if (said.isEmpty())
            QVERIFY2(!errors.contains("unloading"), qPrintable(errors));
        else
            QCOMPARE(errors.count(said), 1);
    }

    void refusesToStart_data() {
        QTest::addColumn<QString>("libraryPath");
        QTest::addColumn<QString>("named");
        QTest::newRow("no driver library") << QString() << "libMIRDAX.so";
        QTest::newRow("library without IRQMsgUnsubscribe")
            << QString(QUORVEL_INCOMPLETE_DRIVER_DIR) << "lacks the function IRQMsgUnsubscribe";
    }
    void refusesToStart() {
        QFETCH(QString, libraryPath);
        QFETCH(QString, named);
        const Outcome outcome = run(libraryPath);
        QVERIFY2(outcome.exitCode > 0, qPrintable(outcome.standardError));
        QVERIFY2(outcome.standardError.contains(named), qPrintable(outcome.standardError));
    }
};

QTEST_GUILESS_MAIN(DriverLoadingTest)
#include "tst_driver_loading.moc"
