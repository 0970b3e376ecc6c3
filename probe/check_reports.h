#pragma once

// The check reports that other tools read: TAP for test harnesses such as prove, and JUnit XML
// for build servers. Both are made from the outcomes alone, whatever ran the checks.

#include <QJsonObject>
#include <QList>
#include <QSaveFile>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::probe {

// What one check came to.
struct CheckOutcome {
    QString name;
    QString verdict; // PASS, FAIL, WARN or SKIP
    QString reason;
    QJsonObject figures;
    double seconds = 0; // how long the check took
    // What the check explored, as its process reported it: seed, findings, rules, shrunk.
    QJsonObject exploration{};
};

// The figures as name and value pairs, a nested name joined to its parent's with ".", an array's
// numbers joined with "/": {"card0": {"notifications": 8}} gives ("card0.notifications", "8").
QList<std::pair<QString, QString>> FlatFigures(const QJsonObject &figures);

// What a check report goes to standard output as.
enum class CheckFormat { Plain, Json, Tap };

// TAP version 13: the version line and the plan, printed before the first check.
std::string TapHeader(qsizetype checkCount);
// The test line of check `number` (counted from 1), with its reason as a diagnostic line: "ok"
// for PASS and WARN, "not ok" for FAIL, a SKIP directive for SKIP.
std::string TapLines(int number, const CheckOutcome &outcome);
// Ends the stream when the checks cannot run at all.
std::string TapBailOut(const QString &reason);
// Any text as a diagnostic line.
std::string TapComment(const QString &text);

// The JUnit XML report of the checks: one suite, one test case per check.
QByteArray JUnitReport(const std::vector<CheckOutcome> &outcomes, const QString &started);

// The JUnit report file. It is opened before the checks run, so that a path that cannot be
// written is known at once, and it appears, whole, only when written.
class JUnitFile {
public:
    bool open(const QString &path, QString &error);
    bool write(const std::vector<CheckOutcome> &outcomes, const QString &started, QString &error);

private:
    QSaveFile file_;
};

} // namespace quorvel::probe
