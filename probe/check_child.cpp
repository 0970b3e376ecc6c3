// The process of one check: it loads the library afresh, runs the check and reports to the
// parent on a channel of its own.
#include "check_command.h"

#include "crash_report.h"
#include "driver_library.h"
#include "lab.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quorvel::probe {

using namespace lab;

namespace {

// The seed of one check's plan: the run's seed mixed with the check's name, so that each check
// draws a plan of its own and the run's seed replays them all.
uint64_t checkSeed(uint64_t runSeed, const QString &name) {
    uint64_t mixed = runSeed;
    for (const QChar c : name)
        mixed = (mixed ^ c.unicode()) * 0x100000001B3ull;
    return NextSeed(mixed); // so that near seeds make unrelated plans
}

} // namespace

int RunCheckChild(const QString &name, const CheckTimes &times) {
    // The key comes first, before the library is loaded, and never through the environment.
    char keyBytes[65] = {};
    size_t keyLength = 0;
    while (keyLength < sizeof keyBytes - 1 && read(STDIN_FILENO, keyBytes + keyLength, 1) == 1 &&
           keyBytes[keyLength] != '\n')
        ++keyLength;
    const std::string key(keyBytes, keyLength);
    if (const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC); nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        close(nothing);
    }
    // Standard output becomes the report's channel alone; what the library prints goes to
    // standard error.
    int channel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    openReportChannel(channel, key);
    ReportCrashes(channel, key);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const CheckEntry *check = FindCheck(name);
    if (!check || key.empty())
        return kExitTrouble;
    const uint64_t runSeed = times.seed.value_or(0);
    report("seed", std::to_string(runSeed));
    const uint64_t seed = checkSeed(runSeed, name);
    GuardedBuffer::SetGuardSeed(seed);
    const ProcessState beforeLoad = ProcessState::Take();
    step("loading libMIRDAX.so");
    // A library may close every descriptor above 2 as it loads, as a daemon does: the channel
    // waits on standard input meanwhile, and comes back from there if its own was taken.
    dup2(channel, STDIN_FILENO);
    const Result<driver::DriverFunctions> loaded =
        driver::LoadDriverLibrary(ChosenDriverLibrary().c_str());
    if (struct stat own{}, spare{}; fstat(channel, &own) != 0 || fstat(STDIN_FILENO, &spare) != 0 ||
                                    own.st_dev != spare.st_dev || own.st_ino != spare.st_ino) {
        // Far above the numbers the library freed: whoever owned those may still write there.
        channel = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 512);
        openReportChannel(channel, key);
        ReportCrashes(channel, key);
    }
    if (const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC); nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        close(nothing);
    }
    if (!loaded.ok()) {
        report("load", loaded.error);
        return kExitTrouble;
    }
    const driver::DriverFunctions &driver = loaded.value;
    NameCrashLibrary(reinterpret_cast<const void *>(driver.GetNumCards));
    Lab lab(driver, times, seed);
    lab.beforeLoad = beforeLoad;
    if (!times.planFile.isEmpty()) {
        QFile plan(times.planFile);
        if (!plan.open(QIODevice::ReadOnly | QIODevice::Text)) {
            report("load", "cannot read the plan " + times.planFile.toStdString());
            return kExitTrouble;
        }
        if (plan.readLine().trimmed() != QByteArray(kPlanFileHeading) + name.toUtf8()) {
            report("load", "the plan " + times.planFile.toStdString() +
                               " is not one of the check " + name.toStdString());
            return kExitTrouble;
        }
        while (!plan.atEnd()) {
            const QByteArray line = plan.readLine().trimmed();
            if (!line.isEmpty())
                lab.givenPlan.push_back(line.toStdString());
        }
    }
    lab.start();
    if (lab.countIsAbsurd() && !check->judgesCount) {
        Findings().skip("GetNumCards gives " + std::to_string(lab.cardCount) +
                        ", more cards than any machine holds (see the cards check)");
    } else if (lab.cardCount <= 0 && check->needsCards) {
        Findings().skip("no cards");
    } else {
        check->run(lab);
    }
    ReportRules();
    // The verdict is out; what follows is the window's shutdown: the end of every subscription,
    // results ignored, then the library's unload as the process ends.
    lab.endAll();
    step("unloading the library as the process ends");
    return kExitSuccess;
}

} // namespace quorvel::probe
