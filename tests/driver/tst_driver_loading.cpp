// The program refuses to start, naming what is missing, when the driver library or one of its
// functions cannot be found.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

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
