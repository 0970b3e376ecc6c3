#include "cards_command.h"

#include "escapes.h"
#include "listed_cards.h"
#include "probe_output.h"

#include <QJsonObject>
#include <QString>

#include <string>

namespace quorvel::probe {

namespace {

// The window's device line: as the library's bytes give it, or as the window shows it
// (text::VisibleText: its control characters and backslashes as escapes, so that the
// tab-separated columns hold whatever a name contains and an escape is never mistaken for the
// name's own text). Its name bytes are Latin-1 characters.
QString deviceLine(const CardFacts &facts, bool asShown = false) {
    std::string line =
        driver::DeviceLine(facts.card, facts.result, facts.deviceId, facts.nameSize, facts.name);
    if (asShown)
        line = text::VisibleText(line);
    return QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
}

std::string cardReport(const CardFacts &facts, bool json) {
    const QString line = deviceLine(facts);
    if (json) {
        QJsonObject object{{"card", facts.card},
                           {"line", line},
                           {"result", facts.result},
                           {"deviceId", static_cast<qint64>(facts.deviceId)},
                           {"nameSize", static_cast<qint64>(facts.nameSize)}};
        if (facts.result == 0)
            object.insert("error", static_cast<qint64>(facts.lastError));
        return JsonText(object);
    }
    QString text = QStringLiteral("%1\tresult=%2 deviceId=%3 nameSize=%4")
                       .arg(deviceLine(facts, true))
                       .arg(facts.result)
                       .arg(QString::number(facts.deviceId, 16).toUpper().rightJustified(4, '0'))
                       .arg(facts.nameSize);
    if (facts.result == 0)
        text += QStringLiteral(" error=%1").arg(facts.lastError);
    return text.toStdString();
}

} // namespace

int RunCards(bool json) {
    if (!ReplayReadable())
        return kExitTrouble;
    driver::DriverFunctions driver;
    if (!LoadOrReport(driver))
        return kExitTrouble;
    // A reader that closed its end has what it wanted; the listing is not cut short for it.
    const int32_t count =
        ForEachCard(driver, [&](const CardFacts &facts) { PrintLine(cardReport(facts, json)); });
    return ReportLeftOut(count, json) ? kExitFailure : kExitSuccess;
}

} // namespace quorvel::probe
