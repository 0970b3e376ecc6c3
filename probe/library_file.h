#pragma once

// The driver library as a file: where the loader would find it, and what names it in a report
// (its path, size and GNU build ID), read from the file itself without loading it.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "result.h"

namespace quorvel::probe {

struct LibraryFile {
    QString path; // absolute
    qint64 size = 0;
    QString buildId;        // hex digits; empty when the file carries none
    bool simulated = false; // the simulated library this probe ships
};

// The GNU build ID of an ELF image, in hex, or empty when it has none or is no ELF image.
QString GnuBuildId(const QByteArray &elf);

// The run path (DT_RUNPATH, else DT_RPATH) of an ELF image, unexpanded, split at ':'.
QStringList ElfRunPath(const QByteArray &elf);

// Reads the file at `path`; fails when it is no file that can be read.
Result<LibraryFile> ReadLibraryFile(const QString &path);

// The libMIRDAX.so that the window, started from this probe's folder, would load: the first of
// LD_LIBRARY_PATH, the probe's own run path, the loader's cache and the system's folders that
// holds one of this process's ELF class and machine. Empty when none does; `searched` then lists
// the folders looked in.
QString LocateDriverLibrary(QStringList &searched);

} // namespace quorvel::probe
