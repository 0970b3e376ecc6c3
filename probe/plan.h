#pragma once

// A check's plan: the steps it runs, drawn from the seed or read back from a plan file, printed
// one a line; and the shrinking of a failing plan to the shortest one that still fails.

#include "lab.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::probe::lab {

// How one check's plan is printed, read back and made smaller.
template <typename Step> struct PlanKind {
    const char *check; // the check's name, which its plan files carry
    std::function<std::string(const Step &)> text;
    // A step read back from its text; none for a line that `text` does not make.
    std::function<std::optional<Step>(const std::string &)> parse;
    // Plans a step or a value smaller than `plan`, the largest cuts and the smallest values first.
    std::function<std::vector<std::vector<Step>>(const std::vector<Step> &)> candidates;

    std::vector<std::string> lines(const std::vector<Step> &plan) const {
        std::vector<std::string> lines;
        for (const Step &step : plan)
            lines.push_back(text(step));
        return lines;
    }
};

// Whether a candidate fails in one of a few runs: a timing fault does not show every time.
bool FailsInAFewRuns(const std::function<bool()> &run, Clock::time_point deadline);

// The time a failing plan may take to shrink; the parent is told to wait that much longer.
Clock::time_point StartShrinking(const Lab &lab);

// Reports the shortest failing plan step by step, and writes it where --plan reads it back.
void ReportShrunk(const Lab &lab, const char *check, const std::vector<std::string> &lines,
                  Findings &findings);

// Reports each step of the plan that a run starts with.
void ReportPlan(const std::vector<std::string> &lines);

// The plan given with --plan, read as this check's steps, else `drawn()`. A line that is no
// step of the check is left out with a warning in `findings`.
template <typename Step>
std::vector<Step> PlanOf(const Lab &lab, const PlanKind<Step> &kind,
                         const std::function<std::vector<Step>()> &drawn, Findings &findings) {
    if (lab.givenPlan.empty())
        return drawn();
    std::vector<Step> plan;
    for (const std::string &line : lab.givenPlan) {
        if (const std::optional<Step> step = kind.parse(line))
            plan.push_back(*step);
        else
            findings.warn("the plan's line \"" + line + "\" is no step of this check; left out");
    }
    return plan;
}

// The shortest plan found that still fails, by `runFails` (a fresh run of a plan, true when it
// failed). First the leaps, of which the first that fails is taken; then each candidate of the
// plan in turn, the plan replaced by every one that fails, pass after pass until one finds none
// smaller or `deadline` comes. No plan is tried twice.
template <typename Step>
std::vector<Step> Shrink(std::vector<Step> plan, const PlanKind<Step> &kind,
                         const std::function<bool(const std::vector<Step> &)> &runFails,
                         Clock::time_point deadline,
                         const std::vector<std::vector<Step>> &leaps = {}) {
    std::set<std::vector<std::string>> tried{kind.lines(plan)};
    const auto failsAnew = [&](const std::vector<Step> &candidate) {
        return tried.insert(kind.lines(candidate)).second &&
               FailsInAFewRuns([&] { return runFails(candidate); }, deadline);
    };
    for (const std::vector<Step> &leap : leaps) {
        if (failsAnew(leap)) {
            plan = leap;
            break;
        }
    }
    for (bool shrunk = true; shrunk && Clock::now() < deadline;) {
        shrunk = false;
        // After a success the same place of the new plan's candidates comes next: the cuts
        // further on are still to try.
        for (size_t i = 0; Clock::now() < deadline;) {
            const std::vector<std::vector<Step>> candidates = kind.candidates(plan);
            if (i >= candidates.size())
                break;
            if (failsAnew(candidates[i])) {
                plan = candidates[i];
                shrunk = true;
            } else {
                ++i;
            }
        }
    }
    return plan;
}

// Shrinks a plan that failed and reports the shortest found, step by step, with its file. Each
// run ends whatever it left subscribed, so that the next starts as the first did.
template <typename Step>
void ShrinkFailingPlan(Lab &lab, const std::vector<Step> &plan, const PlanKind<Step> &kind,
                       const std::function<bool(const std::vector<Step> &)> &runFails,
                       const std::vector<std::vector<Step>> &leaps, Findings &findings) {
    const Clock::time_point deadline = StartShrinking(lab);
    lab.endAll();
    const std::vector<Step> shortest = Shrink<Step>(
        plan, kind,
        [&](const std::vector<Step> &candidate) {
            const bool failed = runFails(candidate);
            lab.endAll();
            return failed;
        },
        deadline, leaps);
    ReportShrunk(lab, kind.check, kind.lines(shortest), findings);
}

// Smaller values to try in place of `value`, the smallest first: 0 to 3, then the halves and
// their odd neighbours up to value - 1.
std::vector<uint32_t> SmallerValues(uint32_t value);

// Adds to `smaller` the plan with a smaller value, from `least` on, in the field of step `i`.
template <typename Step>
void AddSmallerValues(std::vector<std::vector<Step>> &smaller, const std::vector<Step> &plan,
                      size_t i, uint32_t Step::*field, uint32_t least) {
    for (const uint32_t value : SmallerValues(plan[i].*field)) {
        if (value < least)
            continue;
        std::vector<Step> less = plan;
        less[i].*field = value;
        smaller.push_back(std::move(less));
    }
}

// What one run of a plan tells: its findings, and the reason of a skip or of a pass.
struct PlanRunResult {
    Findings findings;
    std::string skipReason; // set when nothing was notified, so that nothing could be judged
    std::string passReason;
};

// A check that runs a plan: the plan drawn, or given, is printed and run; a run with nothing to
// judge is skipped; a failing plan is shrunk, fresh `Run`s (PlanRunResults with
// `bool execute(plan)`, true when it failed) running its candidates, `leaps` naming the first
// tries from what the first run found.
template <typename Step, typename Run>
void RunPlannedCheck(Lab &lab, const PlanKind<Step> &kind,
                     const std::function<std::vector<Step>()> &drawn,
                     const std::function<std::vector<std::vector<Step>>(const std::vector<Step> &,
                                                                        const Run &)> &leaps) {
    Run first(lab);
    const std::vector<Step> plan = PlanOf<Step>(lab, kind, drawn, first.findings);
    ReportPlan(kind.lines(plan));
    const bool failed = first.execute(plan);
    if (!first.skipReason.empty()) {
        first.findings.skip(first.skipReason);
        return;
    }
    if (failed) {
        ShrinkFailingPlan<Step>(
            lab, plan, kind,
            [&](const std::vector<Step> &candidate) { return Run(lab).execute(candidate); },
            leaps(plan, first), first.findings);
    }
    first.findings.finish(first.passReason);
}

} // namespace quorvel::probe::lab
