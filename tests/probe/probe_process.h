#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QStringList>

// One run of the real quorvel-probe, every run bounded in time.
struct ProbeRun {
    int exitCode = -1; // -1: it crashed or did not end in time
    QByteArray out;
    QByteArray err;

    QList<QByteArray> lines() const;
    // Each line of the output read as a JSON object; an empty list if one is not.
    QList<QJsonObject> objects() const;
};

// The environment the probe runs in: the test's own, without the simulated library's settings
// (an exported replay would replace every test's cards).
QProcessEnvironment ProbeEnvironment();

ProbeRun RunProbe(const QStringList &arguments,
                  const QProcessEnvironment &environment = ProbeEnvironment(),
                  int timeoutMs = 60000);

// The folder of the misbehaving library built with this fault.
QString FaultyDriverDir(const QString &fault);

// Puts `folder` first in the loader's search.
void SearchFirst(QProcessEnvironment &environment, const QString &folder);

// Every check of the probe, in the order it runs them.
QStringList AllChecks();

// Whether a check's verdict is `expected`. A warning of a slow call (above 100 ms, in call-times
// or while the queue is full) tells how busy the machine was as much as how the library behaves,
// so where PASS is expected it counts as a pass.
bool VerdictIs(const QString &check, const QString &verdict, const QString &reason,
               const QString &expected);
bool VerdictIs(const QJsonObject &check, const QString &expected);

// What `quorvel-probe check --json --seconds 1` printed: the run, its head (the library and the
// seed), each check's object by name, and the summary.
struct CheckReport {
    ProbeRun run;
    QJsonObject head;
    QMap<QString, QJsonObject> checks;
    QJsonObject summary;
};

// Runs every check with a short wait (the libraries here interrupt every 50 ms at most), with
// these options besides.
CheckReport CheckAll(const QProcessEnvironment &environment, const QStringList &options = {});
// Runs the checks named, the same way; all of them when none is named.
CheckReport CheckOnly(const QProcessEnvironment &environment, const QStringList &checks);
