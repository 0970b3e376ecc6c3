#include "sanitizer_reports.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <dlfcn.h>

namespace quorvel::probe {

SanitizerReports::SanitizerReports() {
    // The runtime's entry point is there only when the sanitizer was preloaded or built in.
    if (!dlsym(RTLD_DEFAULT, "__tsan_init"))
        return;
    folder_ = QDir::temp().filePath(
        QStringLiteral("quorvel-probe-tsan-%1").arg(QCoreApplication::applicationPid()));
    QDir().mkpath(folder_);
}

SanitizerReports::~SanitizerReports() {
    if (!folder_.isEmpty())
        QDir().rmdir(folder_);
}

void SanitizerReports::prepare(QProcessEnvironment &environment, const QString &name) const {
    if (folder_.isEmpty())
        return;
    // Options given later win, so the user's own (suppressions among them) stay but the path.
    const QString options = environment.value(QStringLiteral("TSAN_OPTIONS"));
    environment.insert(QStringLiteral("TSAN_OPTIONS"),
                       (options.isEmpty() ? QString() : options + ' ') +
                           QStringLiteral("log_path=") + QDir(folder_).filePath(name));
}

QString SanitizerReports::reported(const QString &name) const {
    if (folder_.isEmpty())
        return {};
    // The sanitizer adds the process's number to the path.
    const QDir folder(folder_);
    for (const QString &entry : folder.entryList({name + QStringLiteral(".*")}, QDir::Files)) {
        QFile file(folder.filePath(entry));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = file.readAll();
        const qsizetype reports = text.count("WARNING: ThreadSanitizer: ");
        if (reports == 0)
            continue;
        const qsizetype summary = text.indexOf("SUMMARY: ");
        const QString first =
            summary < 0 ? QStringLiteral("ThreadSanitizer reported a fault")
                        : QString::fromUtf8(
                              text.mid(summary + 9, text.indexOf('\n', summary) - summary - 9));
        return QStringLiteral("%1 (%2 %3 in %4)")
            .arg(first)
            .arg(reports)
            .arg(reports == 1 ? "report" : "reports")
            .arg(file.fileName());
    }
    return {};
}

} // namespace quorvel::probe
