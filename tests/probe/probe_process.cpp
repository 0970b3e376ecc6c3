/*
 * Runs the probe binary as a child process with a time limit, keeps what it printed, and reads its
 * JSON-lines output. RunProbe is the one launcher. ProbeEnvironment and SearchFirst shape the
 * environment passed to it. CheckAll builds a check command line on top of RunProbe and files each
 * JSON object of the output under head, summary or checks. VerdictIs compares a check's verdict
 * with the one expected.
 */
#include "probe_process.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

QList<QByteArray> ProbeRun::lines() const {
    QList<QByteArray> lines = out.split('\n');
    // Output that ends in a line feed would otherwise give a last, empty line, which objects()
    // would then fail to parse.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QList<QJsonObject> ProbeRun::objects() const {
    QList<QJsonObject> objects;
    for (const QByteArray &line : lines()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // A single line that is not a JSON object empties the whole result, so callers see either
        // every line or nothing.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return {};
        objects << document.object();
    }
    return objects;
}

QProcessEnvironment ProbeEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("QUORVEL_SIM_CONFIG");
    environment.remove("QUORVEL_SIM_TRACE");
    environment.remove("QUORVEL_SIM_REPLAY");
    environment.remove("QUORVEL_SIM_REPLAY_MODE");
    environment.remove("QUORVEL_SIM_REPLAY_SPEED");
    return environment;
}

ProbeRun RunProbe(const QStringList &arguments, const QProcessEnvironment &environment,
                  int timeoutMs) {
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QUORVEL_PROBE, arguments);
    ProbeRun run;
    // exitCode keeps -1 both when the wait times out (the child is killed) and when the child
    // crashes.
    if (!probe.waitForFinished(timeoutMs)) {
        probe.kill();
        probe.waitForFinished(5000);
    } else if (probe.exitStatus() == QProcess::NormalExit) {
        run.exitCode = probe.exitCode();
    }
    run.out = probe.readAllStandardOutput();
    run.err = probe.readAllStandardError();
    return run;
}

QString FaultyDriverDir(const QString &fault) {
    return QStringLiteral(QUORVEL_PROBE_DRIVERS "/") + fault;
}

void SearchFirst(QProcessEnvironment &environment, const QString &folder) {
    const QString rest = environment.value("LD_LIBRARY_PATH");
    // Prepends with ':' so the folder wins over any existing entry, e.g. "/d" before "/usr/lib"
    // gives "/d:/usr/lib".
    environment.insert("LD_LIBRARY_PATH", rest.isEmpty() ? folder : folder + ':' + rest);
}

QStringList AllChecks() {
    return {"cards",      "refusals", "notifications", "two-subscriptions", "unsubscribe",
            "full-queue", "churn",    "call-times",    "notification-rate", "process",
            "unload"};
}

bool VerdictIs(const QString &check, const QString &verdict, const QString &reason,
               const QString &expected) {
    // Matches reasons such as "IRQMsgUnsubscribe took 150 ms" or "a call took 12 ms", but only at
    // the start of the reason.
    static const QRegularExpression slowCall(QStringLiteral("^(\\w+|a call) took \\d+ ms\\b"));
    return verdict == expected ||
           (expected == QLatin1String("PASS") && verdict == QLatin1String("WARN") &&
            (check == QLatin1String("call-times") || check == QLatin1String("full-queue")) &&
            slowCall.match(reason).hasMatch());
}

bool VerdictIs(const QJsonObject &check, const QString &expected) {
    return VerdictIs(check.value("check").toString(), check.value("verdict").toString(),
                     check.value("reason").toString(), expected);
}

CheckReport CheckOnly(const QProcessEnvironment &environment, const QStringList &checks) {
    // The check names are simply passed on as extra command-line arguments after the fixed
    // options.
    return CheckAll(environment, checks);
}

CheckReport CheckAll(const QProcessEnvironment &environment, const QStringList &options) {
    CheckReport report;
    report.run =
        RunProbe(QStringList{"check", "--json", "--seconds", "1"} + options, environment, 300000);
    // Each object is filed by its key: one holding "summary" or "run" is the summary or the head,
    // and any other is stored under its "check" name, a later duplicate name replacing the earlier
    // one.
    for (const QJsonObject &object : report.run.objects()) {
        if (object.contains("summary"))
            report.summary = object.value("summary").toObject();
        else if (object.contains("run"))
            report.head = object.value("run").toObject();
        else
            report.checks.insert(object.value("check").toString(), object);
    }
    return report;
}
