// The process of one check: it loads the library afresh, runs the check and reports to the
// parent on a channel of its own.
#include "check_command.h"

#include "crash_report.h"
#include "lab.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace quorvel::probe {

using namespace lab;

int RunCheckChild(const QString &name, const CheckTimes &times, uint64_t seed) {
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
    const int channel = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    openReportChannel(channel, key);
    ReportCrashes(channel, key);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const CheckEntry *check = FindCheck(name);
    if (!check || key.empty())
        return kExitTrouble;
    report("seed", std::to_string(seed));
    std::string error;
    step("loading libMIRDAX.so");
    driver::DriverFunctions driver;
    if (!LoadDriver(driver, error)) {
        report("load", error);
        return kExitTrouble;
    }
    NameCrashLibrary(reinterpret_cast<const void *>(driver.GetNumCards));
    Lab lab(driver, times);
    lab.start();
    if (lab.countIsAbsurd() && !check->judgesCount) {
        Findings().skip("GetNumCards gives " + std::to_string(lab.cardCount) +
                        ", more cards than any machine holds (see the cards check)");
    } else if (lab.cardCount <= 0 && check->needsCards) {
        Findings().skip("no cards");
    } else {
        check->run(lab);
    }
    // The verdict is out; what follows is the window's shutdown: the end of every subscription,
    // results ignored, then the library's unload as the process ends.
    lab.endAll();
    step("unloading the library as the process ends");
    return kExitSuccess;
}

} // namespace quorvel::probe
