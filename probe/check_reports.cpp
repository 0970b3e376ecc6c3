#include "check_reports.h"

#include <QJsonArray>
#include <QStringList>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>

namespace quorvel::probe {

namespace {

// Counts and codes in full, durations as measured.
QString figureText(double value) {
    return value == std::floor(value) && std::abs(value) < 1e15 ? QString::number(qint64(value))
                                                                : QString::number(value);
}

void flattenFigures(const QJsonObject &object, const QString &prefix,
                    QList<std::pair<QString, QString>> &out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + '.' + it.key();
        if (it->isObject()) {
            flattenFigures(it->toObject(), key, out);
        } else if (it->isArray()) {
            QStringList items;
            for (const auto &item : it->toArray())
                items << figureText(item.toDouble());
            out.emplace_back(key, items.join('/'));
        } else if (it->isDouble()) {
            out.emplace_back(key, figureText(it->toDouble()));
        } else {
            out.emplace_back(key, it->toString());
        }
    }
}

// A TAP line ends at the first line feed, and "#" starts a directive in a description.
QString tapText(QString text) {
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

qsizetype countOf(const std::vector<CheckOutcome> &outcomes, const char *verdict) {
    return std::count_if(outcomes.begin(), outcomes.end(), [&](const CheckOutcome &outcome) {
        return outcome.verdict == QLatin1String(verdict);
    });
}

QString secondsText(double seconds) {
    return QString::number(seconds, 'f', 3);
}

} // namespace

QList<std::pair<QString, QString>> FlatFigures(const QJsonObject &figures) {
    QList<std::pair<QString, QString>> flat;
    flattenFigures(figures, {}, flat);
    return flat;
}

std::string TapHeader(qsizetype checkCount) {
    return QStringLiteral("TAP version 13\n1..%1").arg(checkCount).toStdString();
}

std::string TapLines(int number, const CheckOutcome &outcome) {
    const QString name = tapText(outcome.name).replace('#', QLatin1String("\\#"));
    const QString reason = tapText(outcome.reason);
    QString text;
    if (outcome.verdict == QLatin1String("SKIP"))
        return QStringLiteral("ok %1 - %2 # SKIP %3").arg(number).arg(name, reason).toStdString();
    if (outcome.verdict == QLatin1String("PASS"))
        text = QStringLiteral("ok %1 - %2\n# %3").arg(number).arg(name, reason);
    else if (outcome.verdict == QLatin1String("WARN"))
        text = QStringLiteral("ok %1 - %2\n# WARN: %3").arg(number).arg(name, reason);
    else
        text = QStringLiteral("not ok %1 - %2\n# %3: %4")
                   .arg(number)
                   .arg(name, outcome.verdict, reason);
    return text.toStdString();
}

std::string TapBailOut(const QString &reason) {
    return ("Bail out! " + tapText(reason)).toStdString();
}

std::string TapComment(const QString &text) {
    return ("# " + tapText(text)).toStdString();
}

QByteArray JUnitReport(const std::vector<CheckOutcome> &outcomes, const QString &started) {
    double total = 0;
    for (const CheckOutcome &outcome : outcomes)
        total += outcome.seconds;
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    const auto writeCounts = [&] {
        writer.writeAttribute("tests", QString::number(outcomes.size()));
        writer.writeAttribute("failures", QString::number(countOf(outcomes, "FAIL")));
        writer.writeAttribute("errors", QStringLiteral("0"));
        writer.writeAttribute("skipped", QString::number(countOf(outcomes, "SKIP")));
        writer.writeAttribute("time", secondsText(total));
    };
    const QString suite = QStringLiteral("quorvel-probe check");
    writer.writeStartElement("testsuites");
    writer.writeAttribute("name", suite);
    writeCounts();
    writer.writeStartElement("testsuite");
    writer.writeAttribute("name", suite);
    writeCounts();
    writer.writeAttribute("timestamp", started);
    for (const CheckOutcome &outcome : outcomes) {
        const QString reason = xmlText(outcome.reason);
        writer.writeStartElement("testcase");
        writer.writeAttribute("name", xmlText(outcome.name));
        writer.writeAttribute("classname", QStringLiteral("quorvel-probe.check"));
        writer.writeAttribute("time", secondsText(outcome.seconds));
        const auto figures = FlatFigures(outcome.figures);
        if (!figures.isEmpty()) {
            writer.writeStartElement("properties");
            for (const auto &[name, value] : figures) {
                writer.writeEmptyElement("property");
                writer.writeAttribute("name", xmlText(name));
                writer.writeAttribute("value", xmlText(value));
            }
            writer.writeEndElement();
        }
        if (outcome.verdict == QLatin1String("SKIP")) {
            writer.writeEmptyElement("skipped");
            writer.writeAttribute("message", reason);
        } else if (outcome.verdict != QLatin1String("PASS") &&
                   outcome.verdict != QLatin1String("WARN")) {
            writer.writeStartElement("failure");
            writer.writeAttribute("message", reason);
            writer.writeAttribute("type", xmlText(outcome.verdict));
            writer.writeCharacters(reason);
            writer.writeEndElement();
        } else {
            writer.writeTextElement("system-out", xmlText(outcome.verdict) + ": " + reason);
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

bool JUnitFile::open(const QString &path, QString &error) {
    file_.setFileName(path);
    if (file_.open(QIODevice::WriteOnly))
        return true;
    error = QStringLiteral("cannot write the JUnit report %1: %2").arg(path, file_.errorString());
    return false;
}

bool JUnitFile::write(const std::vector<CheckOutcome> &outcomes, const QString &started,
                      QString &error) {
    const QByteArray xml = JUnitReport(outcomes, started);
    if (file_.write(xml) == xml.size() && file_.commit())
        return true;
    error = QStringLiteral("cannot write the JUnit report %1: %2")
                .arg(file_.fileName(), file_.errorString());
    return false;
}

} // namespace quorvel::probe
