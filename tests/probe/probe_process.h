#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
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
