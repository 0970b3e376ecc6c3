// The baseline of the whole-process long-line figure: a plain QListWidget (the toolkit's
// defaults, as large as the subscription list) whose one line gets a subscription line of the
// given PPI count with setText, then is repainted, again and again (two texts by turns). Its CPU
// time is read from outside.
//
//     quorvel_list_baseline PPIS N
//
// Prints "ready" once its window is shown and waits for a line on standard input; then does N
// rounds, prints "done" and ends at the end of its input.

#include <QApplication>
#include <QListWidget>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

QString subscriptionLine(unsigned long ppis, unsigned round) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0: ";
    text.reserve(3 * 3 * ppis + 32);
    for (unsigned long i = 0; i < 3 * ppis; ++i) {
        const auto b = static_cast<unsigned char>(round + i);
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
        text += ' ';
    }
    text += '(';
    text += std::to_string(ppis);
    text += ") <1>";
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const unsigned long ppis = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const unsigned long rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
    const QString texts[2] = {subscriptionLine(ppis, 1), subscriptionLine(ppis, 2)};

    QListWidget list;
    list.resize(152, 136);
    list.addItem(texts[1]);
    list.show();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    for (unsigned long round = 0; round < rounds; ++round) {
        list.item(0)->setText(texts[round % 2]);
        QCoreApplication::processEvents();
        list.viewport()->repaint();
    }
    std::printf("done\n");
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
