/*
 * Turns the outcomes of a check run into reports: plain text, JSON Lines or TAP version 13 with
 * YAML diagnostics, through the ReportWriter that MakeReportWriter picks, and a JUnit XML document
 * written by JUnitFile. Each writer gives a head for the run, a block for one check and a tail
 * with the counts. Its check() reads the last outcome in run.checks, and TAP numbers it by the
 * count so far, so it has to be called right after each outcome is appended. Shared helpers
 * flatten figures, count verdicts, list exercised rules and clean text for each format: TAP line
 * breaks, XML characters, YAML escapes and shell quoting.
 */
#include "check_reports.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>

namespace quorvel::probe {

namespace {

// Every verdict once: VerdictNamed searches it, and the JSON summary counts each of its entries.
constexpr Verdict kVerdicts[] = {Verdict::Pass, Verdict::Warn, Verdict::Skip, Verdict::Fail};

// Counts and codes in full, durations as measured.
QString figureText(const QJsonValue &value) {
    // A bool prints as true or false; any other non-number goes through toString, which gives the
    // string's text, or an empty text for null, an object or an array.
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (!value.isDouble())
        return value.toString();
    // A whole number below 1e15 prints as an integer, so 3.0 gives "3", and the bound keeps the
    // qint64 cast in range. Anything else keeps QString::number's default form: 2.5 gives "2.5",
    // and 1e16 gives "1e+16".
    const double number = value.toDouble();
    return number == std::floor(number) && std::abs(number) < 1e15 ? QString::number(qint64(number))
                                                                   : QString::number(number);
}

// Nested objects give dotted keys, so {"a":{"b":1}} yields ("a.b", "1"). An array joins its items
// with '/', so [1,2] yields "1/2", and an object or array inside that array becomes an empty item.
void flattenFigures(const QJsonObject &object, const QString &prefix,
                    QList<std::pair<QString, QString>> &out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + '.' + it.key();
        if (it->isObject()) {
            flattenFigures(it->toObject(), key, out);
        } else if (it->isArray()) {
            QStringList items;
            for (const auto &item : it->toArray())
                items << figureText(item);
            out.emplace_back(key, items.join('/'));
        } else {
            out.emplace_back(key, figureText(*it));
        }
    }
}

// A TAP line ends at the first line feed, and "#" starts a directive in a description.
QString tapText(QString text) {
    // Each CR or LF becomes a space, so a reason spread over several lines stays on the test line;
    // '#' is left to callers, and only the test name escapes it.
    text.replace('\r', ' ').replace('\n', ' ');
    return text;
}

// XML 1.0 has no way to write most control characters, even escaped; a reason that quotes a
// library's bytes may hold them.
QString xmlText(const QString &text) {
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A valid pair is copied whole and i skips past its low half, so the low half is never
        // judged alone.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            clean += c;
            clean += text[++i];
        } else if (c.isSurrogate() || (c.unicode() < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
                   c.unicode() == 0xFFFE || c.unicode() == 0xFFFF) {
            clean += QChar(QChar::ReplacementCharacter);
        } else {
            clean += c;
        }
    }
    return clean;
}

qsizetype countOf(const CheckRun &run, Verdict verdict) {
    return std::count_if(run.checks.begin(), run.checks.end(),
                         [&](const CheckOutcome &outcome) { return outcome.verdict == verdict; });
}

// JUnit times in seconds with three decimals: 1.23456 gives "1.235".
QString secondsText(double seconds) {
    return QString::number(seconds, 'f', 3);
}

// A word a shell reads as it is, or the word in single quotes.
QString shellWord(const QString &word) {
    // A word made only of these characters goes bare. Anything else, the empty word included (the
    // + needs one character), is single-quoted, and each quote inside becomes '\'' (close, escaped
    // quote, reopen): it's gives 'it'\''s'.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    return '\'' + QString(word).replace('\'', QLatin1String("'\\''")) + '\'';
}

QString libraryText(const LibraryFile &library) {
    // The two-argument arg fills %3 and %4 in one pass: the build ID, or "none" when empty, and
    // the simulated note, or nothing.
    return QStringLiteral("%1 (%2 bytes, build ID %3)%4")
        .arg(library.path)
        .arg(library.size)
        .arg(library.buildId.isEmpty() ? QStringLiteral("none") : library.buildId,
             library.simulated ? QStringLiteral(", the simulated library") : QString());
}

// The rules of the contract that any check of the run exercised, by number.
QStringList exercisedRules(const CheckRun &run) {
    QStringList rules;
    for (const CheckOutcome &outcome : run.checks) {
        for (auto it = outcome.rules.begin(); it != outcome.rules.end(); ++it) {
            if (it->toDouble() > 0 && !rules.contains(it.key()))
                rules << it.key();
        }
    }
    return rules;
}

// For example "3 checks: 2 PASS, 1 FAIL, 0 WARN, 0 SKIP", followed by the rule tally only when
// some rule was exercised.
QString summaryText(const CheckRun &run) {
    const qsizetype checks = qsizetype(run.checks.size());
    QString text = QStringLiteral("%1 %2: %3 PASS, %4 FAIL, %5 WARN, %6 SKIP")
                       .arg(checks)
                       .arg(checks == 1 ? "check" : "checks")
                       .arg(countOf(run, Verdict::Pass))
                       .arg(countOf(run, Verdict::Fail))
                       .arg(countOf(run, Verdict::Warn))
                       .arg(countOf(run, Verdict::Skip));
    if (const QStringList rules = exercisedRules(run); !rules.isEmpty())
        text += QStringLiteral("; %1 of %2 rules exercised").arg(rules.size()).arg(kRuleCount);
    return text;
}

// "rules exercised: 1x4 3x2", the times each rule the check exercised; empty when it says none.
QString rulesText(const CheckOutcome &outcome) {
    QStringList rules;
    // Rules are walked from 1 to kRuleCount, so the list is in numeric order and keys outside that
    // range are not shown. Unlike exercisedRules, a rule present with a count of 0 is listed, as
    // "2x0".
    for (int rule = 1; rule <= kRuleCount; ++rule) {
        if (const QJsonValue times = outcome.rules.value(QString::number(rule));
            !times.isUndefined())
            rules << QString::number(rule) + 'x' + figureText(times);
    }
    return rules.isEmpty() ? QString() : QStringLiteral("rules exercised: ") + rules.join(' ');
}

// The verdict as a line shows it, with what --fail-on made of it.
QString strictText(const CheckOutcome &outcome) {
    // strictFrom holds the verdict before --fail-on turned it into FAIL; a WARN so raised shows "
    // (WARN, failed by --fail-on)".
    return outcome.strictFrom ? QStringLiteral(" (%1, failed by --fail-on)")
                                    .arg(QLatin1String(VerdictName(*outcome.strictFrom)))
                              : QString();
}

// Whatever of a check the reason does not say: the other findings, the shortest failing
// sequence and, unless the verdict's line ends with it, the replay.
enum class Replay { Included, OnTheVerdictLine };
QStringList detailLines(const CheckOutcome &outcome, Replay replay = Replay::Included) {
    QStringList lines;
    // A finding whose text is the reason is left out, because the reason is already shown with the
    // verdict.
    for (const Finding &finding : outcome.findings) {
        if (finding.text != outcome.reason)
            lines << QStringLiteral("%1: %2").arg(VerdictName(finding.severity), finding.text);
    }
    if (!outcome.shrunk.isEmpty()) {
        lines << QStringLiteral("shortest failing sequence:");
        for (const QString &step : outcome.shrunk)
            lines << "  " + step;
    }
    // The plain writer passes OnTheVerdictLine because it has already appended the replay to the
    // verdict line; JUnit's failure text keeps it here.
    if (!outcome.replay.isEmpty() && replay == Replay::Included)
        lines << QStringLiteral("replay: ") + outcome.replay;
    return lines;
}

QJsonObject libraryObject(const LibraryFile &library) {
    return {{"path", library.path},
            {"size", library.size},
            {"build_id", library.buildId},
            {"simulated", library.simulated}};
}

QJsonObject outcomeObject(const CheckOutcome &outcome) {
    QJsonArray findings;
    for (const Finding &finding : outcome.findings)
        findings.append(
            QJsonObject{{"severity", VerdictName(finding.severity)}, {"text", finding.text}});
    // Seconds are rounded to milliseconds, so 1.23456 gives 1.235. The optional keys below appear
    // only when they hold something.
    QJsonObject object{
        {"check", outcome.name},      {"verdict", VerdictName(outcome.verdict)},
        {"reason", outcome.reason},   {"findings", findings},
        {"figures", outcome.figures}, {"seconds", std::round(outcome.seconds * 1000) / 1000}};
    if (outcome.seed)
        object.insert("seed", QString::number(*outcome.seed));
    if (outcome.strictFrom)
        object.insert("failed_by_fail_on", VerdictName(*outcome.strictFrom));
    if (!outcome.rules.isEmpty())
        object.insert("rules", outcome.rules);
    if (!outcome.plan.isEmpty())
        object.insert("plan", QJsonArray::fromStringList(outcome.plan));
    if (!outcome.shrunk.isEmpty())
        object.insert("shrunk", QJsonArray::fromStringList(outcome.shrunk));
    if (!outcome.replay.isEmpty())
        object.insert("replay", outcome.replay);
    return object;
}

std::string jsonLine(const QJsonObject &object) {
    // Compact form puts each object on one line, which is what makes the JSON output one record
    // per line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

class PlainWriter : public ReportWriter {
public:
    // Plain text has no use for the number of checks ahead.
    std::string head(const CheckRun &run, qsizetype) const override {
        return QStringLiteral("library %1\nseed %2")
            .arg(libraryText(run.library))
            .arg(run.seed)
            .toStdString();
    }
    std::string check(const CheckRun &run) const override {
        const CheckOutcome &outcome = run.checks.back();
        QStringList figures;
        // A value that holds a space is double-quoted so the pairs stay apart: note="two words".
        for (const auto &[name, value] : FlatFigures(outcome.figures))
            figures << name + '=' + (value.contains(' ') ? '"' + value + '"' : value);
        // The name is padded to 17 columns so the reasons line up. All four texts are filled in
        // one pass, so a '%' in a reason is not taken for a placeholder.
        QString line =
            QStringLiteral("%1 %2 %3%4")
                .arg(QLatin1String(VerdictName(outcome.verdict)), outcome.name.leftJustified(17),
                     outcome.reason, strictText(outcome));
        if (!figures.isEmpty())
            line += QStringLiteral(" [") + figures.join(' ') + ']';
        // The replay ends the verdict's line; the rest is below it.
        if (!outcome.replay.isEmpty())
            line += QStringLiteral(" replay: ") + outcome.replay;
        // Each detail goes on its own line below, indented two spaces, followed by the rule tally.
        for (const QString &detail : detailLines(outcome, Replay::OnTheVerdictLine))
            line += QStringLiteral("\n  ") + detail;
        if (const QString rules = rulesText(outcome); !rules.isEmpty())
            line += QStringLiteral("\n  ") + rules;
        return line.toStdString();
    }
    std::string tail(const CheckRun &run) const override { return summaryText(run).toStdString(); }
};

class JsonWriter : public ReportWriter {
public:
    // The run's head carries the number of checks to come; the seed is a string, as in each
    // check's object.
    std::string head(const CheckRun &run, qsizetype checkCount) const override {
        return jsonLine({{"run", QJsonObject{{"probe_version", run.probeVersion},
                                             {"started", run.started},
                                             {"library", libraryObject(run.library)},
                                             {"seed", QString::number(run.seed)},
                                             {"checks", checkCount}}}});
    }
    std::string check(const CheckRun &run) const override {
        return jsonLine(outcomeObject(run.checks.back()));
    }
    std::string tail(const CheckRun &run) const override {
        QJsonObject summary{{"checks", qint64(run.checks.size())}};
        // The counts are keyed by verdict name, PASS, WARN, SKIP and FAIL, alongside the total.
        for (const Verdict verdict : kVerdicts)
            summary.insert(VerdictName(verdict), countOf(run, verdict));
        if (const QStringList rules = exercisedRules(run); !rules.isEmpty())
            summary.insert("rules_exercised", QJsonArray::fromStringList(rules));
        return jsonLine({{"summary", summary}});
    }
};

// A scalar as the YAML of TAP consumers reads it: a number bare, a text double-quoted with only
// the escapes that both YAML and prove's reader know; a colon escaped too, since prove's reader
// takes "a: b" in a list item for a mapping even inside quotes.
QString yamlScalar(const QJsonValue &value) {
    if (value.isDouble())
        return figureText(value);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Everything that is not a number or a bool is quoted, null included (toString gives an empty
    // text, so it shows as ""). A colon becomes \x3a, and any other control character becomes \x
    // followed by two hex digits.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : value.toString()) {
        if (c == '"' || c == '\\')
            quoted += '\\' + QString(c);
        else if (c == '\n')
            quoted += QLatin1String("\\n");
        else if (c == '\t')
            quoted += QLatin1String("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == ':')
            quoted += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar('0'));
        else
            quoted += c;
    }
    return quoted + '"';
}

QString yamlKey(const QString &key) {
    // A key that matches this pattern goes bare; any other key is quoted through yamlScalar.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    return plain.match(key).hasMatch() ? key : yamlScalar(key);
}

// `lead` is what stands before the value on its first line: "key:" or "-".
void yamlValue(const QJsonValue &value, const QString &indent, QStringList &lines,
               const QString &lead) {
    // A non-empty object or array puts its lead on a line of its own and its members two spaces
    // deeper: {"a":1} with lead "data:" gives "data:" and then "  a: 1". An empty one is written
    // in flow form, {} or [], since a bare lead would read as null.
    if (value.isObject() && !value.toObject().isEmpty()) {
        lines << indent + lead;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            yamlValue(*it, indent + "  ", lines, yamlKey(it.key()) + ':');
    } else if (value.isArray() && !value.toArray().isEmpty()) {
        lines << indent + lead;
        for (const QJsonValue &item : value.toArray())
            yamlValue(item, indent + "  ", lines, QStringLiteral("-"));
    } else if (value.isObject()) {
        lines << indent + lead + QStringLiteral(" {}");
    } else if (value.isArray()) {
        lines << indent + lead + QStringLiteral(" []");
    } else {
        lines << indent + lead + ' ' + yamlScalar(value);
    }
}

class TapWriter : public ReportWriter {
public:
    std::string head(const CheckRun &run, qsizetype checkCount) const override {
        return QStringLiteral("TAP version 13\n1..%1\n# library %2\n# seed %3")
            .arg(checkCount)
            .arg(tapText(libraryText(run.library)))
            .arg(run.seed)
            .toStdString();
    }
    std::string check(const CheckRun &run) const override {
        const CheckOutcome &outcome = run.checks.back();
        // The test number is the outcome's position in run.checks, counting from 1.
        const qsizetype number = qsizetype(run.checks.size());
        // '#' in the name is escaped so that TAP does not read the rest as a directive; the reason
        // stays unescaped because in a SKIP it is the directive's own text.
        const QString name = tapText(outcome.name).replace('#', QLatin1String("\\#"));
        const QString reason = tapText(outcome.reason);
        switch (outcome.verdict) {
        case Verdict::Skip:
            // A skip is an "ok" line carrying the SKIP directive, so TAP consumers count it as
            // neither a pass nor a failure.
            return QStringLiteral("ok %1 - %2 # SKIP %3")
                .arg(number)
                .arg(name, reason)
                .toStdString();
        case Verdict::Pass:
            return QStringLiteral("ok %1 - %2\n# %3").arg(number).arg(name, reason).toStdString();
        case Verdict::Warn:
            // A warning stays "ok" for TAP consumers; its reason and the YAML block below carry
            // the details.
            return (QStringLiteral("ok %1 - %2\n# WARN: %3").arg(number).arg(name, reason) +
                    diagnostics(outcome, "warn"))
                .toStdString();
        case Verdict::Fail:
            break;
        }
        // FAIL, and any value the switch does not name, becomes "not ok" with the YAML block below
        // it.
        return (QStringLiteral("not ok %1 - %2\n# FAIL: %3").arg(number).arg(name, reason) +
                diagnostics(outcome, "fail"))
            .toStdString();
    }
    std::string tail(const CheckRun &run) const override {
        return ("# " + tapText(summaryText(run))).toStdString();
    }
    std::string bailOut(const QString &reason) const override {
        // "Bail out!" tells a TAP consumer that the run stopped before its plan was complete.
        return ("Bail out! " + tapText(reason)).toStdString();
    }

private:
    // The YAML block that TAP version 13 puts below a test line.
    static QString diagnostics(const CheckOutcome &outcome, const char *severity) {
        QJsonObject data = outcomeObject(outcome);
        // These fields are dropped from data because the test line, message and duration_ms
        // already give them.
        for (const char *said : {"check", "verdict", "reason", "seconds"})
            data.remove(QLatin1String(said));
        QStringList lines{QStringLiteral("  ---")};
        yamlValue(outcome.reason, QStringLiteral("  "), lines, QStringLiteral("message:"));
        yamlValue(QLatin1String(severity), QStringLiteral("  "), lines,
                  QStringLiteral("severity:"));
        // The duration is rounded to whole milliseconds: 0.0123 seconds gives 12.
        yamlValue(std::round(outcome.seconds * 1000), QStringLiteral("  "), lines,
                  QStringLiteral("duration_ms:"));
        yamlValue(data, QStringLiteral("  "), lines, QStringLiteral("data:"));
        lines << QStringLiteral("  ...");
        // The leading line feed puts the block under the test line it belongs to.
        return '\n' + lines.join('\n');
    }
};

} // namespace

double inMs(std::chrono::steady_clock::duration duration) {
    // Milliseconds rounded to the microsecond: 1234567 ns gives 1234.567, which rounds to 1235, so
    // 1.235.
    return std::round(std::chrono::duration<double, std::milli>(duration).count() * 1000) / 1000;
}

const char *VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Warn:
        return "WARN";
    case Verdict::Skip:
        return "SKIP";
    case Verdict::Fail:
        // FAIL is also the name of any value the switch does not list.
        break;
    }
    return "FAIL";
}

std::optional<Verdict> VerdictNamed(const QString &name) {
    // The match is exact and case-sensitive: "PASS" gives Verdict::Pass, while "pass" gives none.
    for (const Verdict verdict : kVerdicts) {
        if (name == QLatin1String(VerdictName(verdict)))
            return verdict;
    }
    return std::nullopt;
}

QList<std::pair<QString, QString>> FlatFigures(const QJsonObject &figures) {
    QList<std::pair<QString, QString>> flat;
    flattenFigures(figures, {}, flat);
    return flat;
}

QString ReplayCommand(const CheckRun &run, const QString &check, const QString &planFile) {
    // Path, check and plan file go through shellWord, so the line can be pasted into a shell as it
    // is. For example: quorvel-probe check --library lib.so --seed 42 cards.
    return QStringLiteral("quorvel-probe check --library %1%2 --seed %3 %4")
               .arg(shellWord(run.library.path),
                    run.library.simulated ? QStringLiteral(" --simulated") : QString())
               .arg(run.seed)
               .arg(shellWord(check)) +
           (planFile.isEmpty() ? QString() : QStringLiteral(" --plan ") + shellWord(planFile));
}

std::unique_ptr<ReportWriter> MakeReportWriter(CheckFormat format) {
    switch (format) {
    case CheckFormat::Json:
        return std::make_unique<JsonWriter>();
    case CheckFormat::Tap:
        return std::make_unique<TapWriter>();
    // Plain, and any format the switch does not name, gets the plain writer.
    case CheckFormat::Plain:
        break;
    }
    return std::make_unique<PlainWriter>();
}

QByteArray JUnitReport(const CheckRun &run) {
    // The suite's time is the sum of the checks' own seconds, not the wall time of the run.
    double total = 0;
    for (const CheckOutcome &outcome : run.checks)
        total += outcome.seconds;
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    // The same counts go on both testsuites and testsuite. errors is always 0, since only FAIL
    // counts as a failure, and PASS and WARN are passing test cases.
    const auto writeCounts = [&] {
        writer.writeAttribute("tests", QString::number(run.checks.size()));
        writer.writeAttribute("failures", QString::number(countOf(run, Verdict::Fail)));
        writer.writeAttribute("errors", QStringLiteral("0"));
        writer.writeAttribute("skipped", QString::number(countOf(run, Verdict::Skip)));
        writer.writeAttribute("time", secondsText(total));
    };
    // The suite name is cleaned once and also serves as every test case's classname.
    const QString suite = xmlText(run.suiteName);
    writer.writeStartElement("testsuites");
    writer.writeAttribute("name", suite);
    writeCounts();
    writer.writeStartElement("testsuite");
    writer.writeAttribute("name", suite);
    writeCounts();
    writer.writeAttribute("timestamp", run.started);
    // What tells two runs apart: the library judged, the seed and the probe.
    writer.writeStartElement("properties");
    const std::pair<const char *, QString> properties[] = {
        {"library.path", run.library.path},
        {"library.size", QString::number(run.library.size)},
        {"library.build_id", run.library.buildId},
        {"library.simulated", run.library.simulated ? "true" : "false"},
        {"seed", QString::number(run.seed)},
        {"probe.version", run.probeVersion}};
    for (const auto &[name, value] : properties) {
        // The name and value attributes that follow belong to the empty element just opened.
        writer.writeEmptyElement("property");
        writer.writeAttribute("name", QLatin1String(name));
        writer.writeAttribute("value", xmlText(value));
    }
    writer.writeEndElement();
    for (const CheckOutcome &outcome : run.checks) {
        // The reason carries the --fail-on note, so a check raised to FAIL says what it was.
        const QString reason = xmlText(outcome.reason + strictText(outcome));
        writer.writeStartElement("testcase");
        writer.writeAttribute("name", xmlText(outcome.name));
        writer.writeAttribute("classname", suite);
        writer.writeAttribute("time", secondsText(outcome.seconds));
        QStringList out;
        // A skip keeps its reason as the message; its figures, rules and seed can still follow in
        // system-out.
        if (outcome.verdict == Verdict::Skip) {
            writer.writeEmptyElement("skipped");
            writer.writeAttribute("message", reason);
        } else if (outcome.verdict == Verdict::Fail) {
            // The reason once, as the message; the text holds what the message does not say.
            writer.writeStartElement("failure");
            writer.writeAttribute("message", reason);
            writer.writeAttribute("type", QStringLiteral("FAIL"));
            // The failure text is detailLines with the replay included; the reason is not
            // repeated, since the message holds it.
            writer.writeCharacters(xmlText(detailLines(outcome).join('\n')));
            writer.writeEndElement();
        } else {
            // PASS and WARN write their verdict and reason to system-out, and a warning adds its
            // details below.
            out << QStringLiteral("%1: %2").arg(VerdictName(outcome.verdict), reason);
            if (outcome.verdict == Verdict::Warn)
                out << detailLines(outcome);
        }
        for (const auto &[name, value] : FlatFigures(outcome.figures))
            out << QStringLiteral("figure %1=%2").arg(name, value);
        if (const QString rules = rulesText(outcome); !rules.isEmpty())
            out << rules;
        if (outcome.seed)
            out << QStringLiteral("seed %1").arg(*outcome.seed);
        // system-out is written only when there is something to put in it.
        if (!out.isEmpty())
            writer.writeTextElement("system-out", xmlText(out.join('\n')));
        writer.writeEndElement();
    }
    // This closes testsuite, and the next line closes testsuites.
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

Result<> JUnitFile::open(const QString &path) {
    file_.setFileName(path);
    // An empty Result means success; otherwise the error names the path and the file's reason.
    if (file_.open(QIODevice::WriteOnly))
        return {};
    return {.error = QStringLiteral("cannot write the JUnit report %1: %2")
                         .arg(path, file_.errorString())
                         .toStdString()};
}

Result<> JUnitFile::write(const CheckRun &run) {
    const QByteArray xml = JUnitReport(run);
    // commit runs only after a complete write, so a short write never reaches commit and the file
    // is not committed.
    if (file_.write(xml) == xml.size() && file_.commit())
        return {};
    return {.error = QStringLiteral("cannot write the JUnit report %1: %2")
                         .arg(file_.fileName(), file_.errorString())
                         .toStdString()};
}

} // namespace quorvel::probe
