#include "application_title.h"
#include "display_check.h"
#include "main_form.h"
#include "termination.h"

#include "driver_functions.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char *argv[]) {
    // Before anything else, so that a missing library is reported even without a display.
    if (const std::string error = quorvel::driver::InstallDriverLibrary(); !error.empty()) {
        std::fprintf(stderr, "quorvel: %s\n", error.c_str());
        return 2;
    }

    // Without a display the toolkit would abort; say so while it can be told.
    if (const std::string missing = quorvel::app::MissingDisplay(
            argc, argv, [](const char *name) { return std::getenv(name); });
        !missing.empty()) {
        std::fprintf(stderr, "quorvel: %s\n", missing.c_str());
        return 1;
    }

    // Qt reads its own options from the arguments; the program takes none of its own.
    QApplication application(argc, argv);
    application.setApplicationName(
        quorvel::app::ApplicationTitle(QCoreApplication::applicationFilePath()));
    // Lets a desktop match the window to its installed entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvel.Quorvel"));
    quorvel::app::EndSubscriptionsOnTermination();

    auto window = std::make_unique<quorvel::app::TMainForm>();
    window->showCentred();
    const int result = application.exec();
    // While the application object still exists; ~TMainForm itself orders the shutdown: it ends
    // every subscription first, and only then do the receiver panels go with the controls.
    window.reset();
    return result;
}
