/*
 * Turns a program path into a display title, and computes the running program's title once, on its
 * first call, from the executable's own path.
 */
#include "application_title.h"

#include <QCoreApplication>

namespace quorvel::app {

QString ApplicationTitle(const QString &programPath) {
    // With neither separator present, both searches give -1, so mid(0) keeps the whole path.
    const qsizetype folderEnd =
        std::max(programPath.lastIndexOf(u'/'), programPath.lastIndexOf(u'\\'));
    QString name = programPath.mid(folderEnd + 1);
    // For "/opt/bin/TOOL.bin.x" the name is cut at its first dot to "TOOL", and the return below
    // gives "Tool".
    name.truncate(name.indexOf(u'.') < 0 ? name.size() : name.indexOf(u'.'));
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

const std::string &ApplicationTitleText() {
    static const std::string title =
        ApplicationTitle(QCoreApplication::applicationFilePath()).toStdString();
    return title;
}

} // namespace quorvel::app
