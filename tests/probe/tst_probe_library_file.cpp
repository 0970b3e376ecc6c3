// The library's file as the probe reads it without loading it: the GNU build ID and the run path
// from the ELF image, against binutils' reading, and images cut short or no ELF at all.
#include "library_file.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using quorvel::probe::ElfRunPath;
using quorvel::probe::GnuBuildId;

namespace {

QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The build ID as readelf prints it.
QString readelfBuildId(const QString &path) {
    QProcess readelf;
    readelf.start("readelf", {"-n", path});
    if (!readelf.waitForFinished(30000))
        return {};
    return QRegularExpression("Build ID: ([0-9a-f]+)")
        .match(QString::fromUtf8(readelf.readAllStandardOutput()))
        .captured(1);
}

} // namespace

class ProbeLibraryFileTest : public QObject {
    Q_OBJECT

private slots:
    void buildIdAsBinutilsReadsIt_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("a small library of the tests")
            << QUORVEL_PROBE_DRIVERS "/sound/libMIRDAX.so";
        QTest::newRow("the simulated library") << QUORVEL_SIMULATED_LIBRARY;
        QTest::newRow("the probe itself") << QUORVEL_PROBE;
    }
    void buildIdAsBinutilsReadsIt() {
        QFETCH(QString, path);
        const QString expected = readelfBuildId(path);
        QVERIFY2(!expected.isEmpty(), qPrintable(path));
        QCOMPARE(GnuBuildId(contents(path)), expected);
    }

    // A file cut anywhere gives its ID or none, never a wrong one, and reads nothing beyond it.
    void imagesCutShort() {
        const QByteArray whole = contents(QUORVEL_PROBE_DRIVERS "/sound/libMIRDAX.so");
        const QString id = GnuBuildId(whole);
        QVERIFY(!id.isEmpty());
        for (qsizetype length = 0; length < qMin<qsizetype>(whole.size(), 8192); length += 3) {
            const QString cut = GnuBuildId(whole.left(length));
            QVERIFY2(cut.isEmpty() || cut == id, qPrintable(QString::number(length)));
            const QStringList runPath = ElfRunPath(whole.left(length));
            Q_UNUSED(runPath);
        }
    }

    void noElfImage_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("a text") << QByteArray("libMIRDAX.so is a library\n");
        QTest::newRow("the magic alone") << QByteArray("\x7f"
                                                       "ELF");
        QTest::newRow("a header of a class that is none") << QByteArray("\x7f"
                                                                        "ELF\x07\x01\x01",
                                                                        7) +
                                                                 QByteArray(57, '\0');
    }
    void noElfImage() {
        QFETCH(QByteArray, image);
        QCOMPARE(GnuBuildId(image), QString());
        QCOMPARE(ElfRunPath(image), QStringList());
    }

    // The probe finds the simulated library by the run path it was linked with.
    void runPathOfTheProbe() {
        QCOMPARE(ElfRunPath(contents(QUORVEL_PROBE)), QStringList{"$ORIGIN/../lib"});
    }
};

QTEST_GUILESS_MAIN(ProbeLibraryFileTest)
#include "tst_probe_library_file.moc"
