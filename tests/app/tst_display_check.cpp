// Whether the program can tell, before the window toolkit starts, that there is no display: the
// platform as the toolkit picks it (option, environment, its own choice) and what each needs.

#include "display_check.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <string>
#include <vector>

using quorvel::app::MissingDisplay;

class DisplayCheckTest : public QObject {
    Q_OBJECT

private slots:
    void missingDisplay_data();
    void missingDisplay();
};

namespace {

// The expected messages; an empty message means that a display was found.
const QString kNoDisplayAtAll =
    QStringLiteral("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
const QString kNoX = QStringLiteral("no display: DISPLAY is not set");
const QString kNoWayland = QStringLiteral("no display: WAYLAND_DISPLAY is not set");

} // namespace

void DisplayCheckTest::missingDisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("expected");

    // Each row gives the arguments, the environment as NAME=value settings, and the expected
    // message.
    QTest::newRow("nothing set") << QStringList{} << QStringList{} << kNoDisplayAtAll;
    QTest::newRow("empty DISPLAY counts as none")
        << QStringList{} << QStringList{"DISPLAY="} << kNoDisplayAtAll;
    QTest::newRow("X display") << QStringList{} << QStringList{"DISPLAY=:0"} << QString();
    QTest::newRow("Wayland display")
        << QStringList{} << QStringList{"WAYLAND_DISPLAY=wayland-1"} << QString();
    // The marker is replaced by the path of this row's temporary directory, which holds a file
    // named wayland-0.
    QTest::newRow("Wayland's default socket, no variable")
        << QStringList{} << QStringList{"XDG_RUNTIME_DIR=@runtime-with-socket@"} << QString();
    QTest::newRow("offscreen by environment")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=offscreen"} << QString();
    QTest::newRow("offscreen by option")
        << QStringList{"-platform", "offscreen"} << QStringList{} << QString();
    QTest::newRow("offscreen by double-dash option")
        << QStringList{"--platform", "offscreen"} << QStringList{} << QString();
    QTest::newRow("platform with options of its own")
        << QStringList{"-platform", "offscreen:enable_fonts"} << QStringList{} << QString();
    // -platform xcb overrides QT_QPA_PLATFORM=offscreen, and X then needs DISPLAY, which is not
    // set.
    QTest::newRow("option beats environment")
        << QStringList{"-platform", "xcb"} << QStringList{"QT_QPA_PLATFORM=offscreen"} << kNoX;
    QTest::newRow("X asked, only Wayland there")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-0"} << kNoX;
    QTest::newRow("Wayland asked, only X there")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland", "DISPLAY=:0"} << kNoWayland;
    QTest::newRow("X display by option")
        << QStringList{"-display", ":1"} << QStringList{} << QString();
    // The platform list is separated by semicolons; the check passes when any platform in it has
    // what it needs, here xcb with DISPLAY.
    QTest::newRow("one usable platform of a list")
        << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland;xcb", "DISPLAY=:0"} << QString();
    // -platform with nothing after it is ignored, so the environment's offscreen choice applies.
    QTest::newRow("option without its value is no choice")
        << QStringList{"-platform"} << QStringList{"QT_QPA_PLATFORM=offscreen"} << QString();
}

void DisplayCheckTest::missingDisplay() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(QString, expected);

    // Every row gets a new directory with an empty wayland-0 file, but the check only reaches it
    // when the row sets XDG_RUNTIME_DIR to it.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QFile socket(runtime.filePath("wayland-0"));
    QVERIFY(socket.open(QIODevice::WriteOnly));
    socket.close();

    QHash<QString, QByteArray> variables;
    for (const QString &setting : environment) {
        // The name is what comes before the first '=', and the value is everything after it. So
        // "DISPLAY=" stores an empty value, which the check must treat as unset.
        const auto name = setting.section('=', 0, 0);
        auto value = setting.section('=', 1);
        value.replace("@runtime-with-socket@", runtime.path());
        variables.insert(name, value.toLocal8Bit());
    }
    // argv points into argumentBytes. The trailing null ends the array as in C's argv but is not
    // included in the count passed.
    std::vector<QByteArray> argumentBytes{"quorvel"};
    for (const QString &argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<const char *> argv;
    for (const QByteArray &argument : argumentBytes)
        argv.push_back(argument.constData());
    argv.push_back(nullptr);

    // The lookup returns null for an unset name, as getenv does. Otherwise it returns a pointer
    // into the hash, which stays valid while `variables` lives.
    const std::string message = MissingDisplay(
        static_cast<int>(argumentBytes.size()), argv.data(), [&](const char *name) -> const char * {
            const auto found = variables.constFind(QString::fromLatin1(name));
            return found == variables.constEnd() ? nullptr : found->constData();
        });
    QCOMPARE(QString::fromStdString(message), expected);
}

QTEST_GUILESS_MAIN(DisplayCheckTest)
#include "tst_display_check.moc"
