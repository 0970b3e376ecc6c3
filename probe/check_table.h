#pragma once

// The table of checks, read by the parent, which runs them by name and lists them in its help,
// and by a check's process, which runs the one it is given. Each check's file adds its entry.

#include <QString>

#include <vector>

namespace quorvel::probe::lab {

class Lab;

// One check: what `check` runs, by name, in the order of `order`.
struct CheckEntry {
    int order;
    const char *name;
    const char *what; // its line in --help
    void (*run)(Lab &);
    bool needsCards = true;    // skipped when the library has none
    bool judgesCount = false;  // made whatever the count, an absurd one too
    bool judgesUnload = false; // the process's end after the verdict is part of it
};

// Adds a check to the table; each check's file holds one, at namespace scope.
struct CheckRegistration {
    explicit CheckRegistration(const CheckEntry &entry);
};

// Every registered check, in order.
const std::vector<CheckEntry> &Checks();
const CheckEntry *FindCheck(const QString &name);

} // namespace quorvel::probe::lab
