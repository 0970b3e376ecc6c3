/*
 * Routes the probe's lines away from the driver library's printf. ProtectOutput gives PrintLine
 * and OutputDescriptor a private copy of standard output and points descriptor 1 at standard
 * error; PrintError always writes to standard error.
 */
#include "probe_output.h"

#include <QJsonDocument>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace quorvel::probe {

namespace {

// The probe's own output; standard output until ProtectOutput gives it a descriptor of its own.
std::FILE *output = stdout;

} // namespace

void ProtectOutput() {
    std::fflush(stdout);
    // The copy is the lowest free descriptor from 3 up, closed on exec. On any failure nothing is
    // redirected and output stays stdout.
    const int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return;
    std::FILE *file = fdopen(own, "w");
    if (!file) {
        close(own);
        return;
    }
    output = file;
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

bool PrintLine(const std::string &line) {
    return std::fwrite(line.data(), 1, line.size(), output) == line.size() &&
           std::fputc('\n', output) != EOF && std::fflush(output) == 0;
}

int OutputDescriptor() {
    std::fflush(output);
    return fileno(output);
}

void PrintError(const std::string &message) {
    std::fprintf(stderr, "quorvel-probe: %s\n", message.c_str());
    std::fflush(stderr);
}

std::string JsonText(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace quorvel::probe
