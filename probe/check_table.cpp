/*
 * Holds one process-wide table of check entries, kept sorted by order as registration objects are
 * built, and read whole or by name.
 */
#include "check_table.h"

#include <algorithm>

namespace quorvel::probe::lab {

namespace {

std::vector<CheckEntry> &registry() {
    // A function-local static exists before any namespace-scope registration calls into it.
    static std::vector<CheckEntry> checks;
    return checks;
}

} // namespace

CheckRegistration::CheckRegistration(const CheckEntry &entry) {
    auto &checks = registry();
    // upper_bound puts an entry after any of equal order, so ties keep registration order.
    checks.insert(std::upper_bound(
                      checks.begin(), checks.end(), entry,
                      [](const CheckEntry &a, const CheckEntry &b) { return a.order < b.order; }),
                  entry);
}

const std::vector<CheckEntry> &Checks() {
    return registry();
}

const CheckEntry *FindCheck(const QString &name) {
    const auto &checks = registry();
    const auto found = std::find_if(checks.begin(), checks.end(),
                                    [&](const CheckEntry &c) { return name == c.name; });
    return found == checks.end() ? nullptr : &*found;
}

} // namespace quorvel::probe::lab
