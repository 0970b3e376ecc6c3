#pragma once

// ThreadSanitizer's reports on a library built with it: when the probe runs with the sanitizer's
// runtime preloaded, each check's process writes its reports to a file of its own, which the
// check's verdict then names.

#include <QProcessEnvironment>
#include <QString>

namespace quorvel::probe {

class SanitizerReports {
public:
    SanitizerReports();
    // Removes the folder of the reports when none was written.
    ~SanitizerReports();
    SanitizerReports(const SanitizerReports &) = delete;
    SanitizerReports &operator=(const SanitizerReports &) = delete;
    // Points the sanitizer of the next process of check `name` at a report file of its own.
    void prepare(QProcessEnvironment &environment, const QString &name) const;
    // What the process of check `name` reported, as a failure's text: the first report's summary,
    // how many there were and the file that holds them; empty when it reported nothing.
    QString reported(const QString &name) const;

private:
    QString folder_; // empty: the probe runs without the sanitizer
};

} // namespace quorvel::probe
