#include "application_title.h"
#include "command_line.h"
#include "display_check.h"
#include "main_form.h"
#include "termination.h"

#include "driver_functions.h"

#include <QApplication>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char *argv[]) {
    using quorvel::app::CommandLine;
    // First, so that help, the version and a wrong command line need neither library nor display.
    const CommandLine commandLine = quorvel::app::ReadCommandLine(argc, argv);
    switch (commandLine.action) {
    case CommandLine::Action::Help:
        std::fputs(quorvel::app::HelpText().c_str(), stdout);
        return 0;
    case CommandLine::Action::Version:
        std::printf("quorvel %s\n", QUORVEL_VERSION);
        return 0;
    case CommandLine::Action::Refuse:
        std::fprintf(stderr, "quorvel: %s\nTry 'quorvel --help' for more information.\n",
                     commandLine.error.c_str());
        return 2;
    case CommandLine::Action::Run:
        break;
    }

    // Before anything else, so that a missing library is reported even without a display.
    // From the load on, the library's threads may hold any lock of stdio, and may run in its code
    // while the process ends: a line goes out with one write, and an exit that the library can
    // hold up is bounded.
    quorvel::Result<quorvel::driver::DriverFunctions> loaded = quorvel::driver::LoadDriverLibrary();
    if (!loaded.ok()) {
        quorvel::driver::WriteErrorLine("quorvel: " + loaded.error);
        // Nothing of the program is left to clean up, and the library's clean-up at exit would
        // run beside threads it may not expect to end.
        _exit(2);
    }
    quorvel::driver::DriverFunctions &driver = loaded.value;

    // Without a display the toolkit would abort; say so while it can be told.
    if (const std::string missing = quorvel::app::MissingDisplay(
            argc, argv, [](const char *name) { return std::getenv(name); });
        !missing.empty()) {
        quorvel::driver::WriteErrorLine("quorvel: " + missing);
        quorvel::app::GuardExit(1);
        return 1;
    }

    // Qt takes its own options out of the arguments; the program's own were read above.
    QApplication application(argc, argv);
    application.setApplicationName(
        quorvel::app::ApplicationTitle(QCoreApplication::applicationFilePath()));
    // Lets a desktop match the window to its installed entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvel.Quorvel"));
    quorvel::app::EndSubscriptionsOnTermination();

    auto MainForm = std::make_unique<quorvel::app::TMainForm>(driver);
    int result = 0;
    {
        const quorvel::app::SubscriptionsEndAtExit endAtExit(*MainForm, driver);
        MainForm->showCentred(commandLine.start);
        result = application.exec();
    }
    // The window has closed: from here on nothing the driver library does may hold the process up,
    // neither in the unsubscribe calls of the shutdown nor as it is unloaded at exit.
    quorvel::app::BoundShutdown(result, driver);
    // While the application object still exists; ~TMainForm itself orders the shutdown: it ends
    // every subscription first, and only then do the receiver panels go.
    MainForm.reset();
    quorvel::app::GuardExit(result);
    return result;
}
