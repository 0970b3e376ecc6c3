// The start-up baseline: the least a Qt program does to show the controls of Quorvel's window
// (two framed lists, a label, a text box and two buttons, three card lines) with nothing behind
// them.

#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>

int main(int argc, char *argv[]) {
    QApplication application(argc, argv);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.resize(504, 160);

    auto *devices = new QGroupBox(QStringLiteral("Devices"), &window);
    devices->setGeometry(0, 0, 168, 160);
    auto *deviceList = new QListWidget(devices);
    deviceList->setGeometry(8, 16, 152, 136);
    deviceList->addItems({QStringLiteral("[0] Board A(0C52)"),
                          QStringLiteral("[1] PPI Card 2(1A2B)"),
                          QStringLiteral("[2] Bench Rig(F00D)")});
    deviceList->setCurrentRow(0);

    auto *subscriptions = new QGroupBox(QStringLiteral("Subscriptions"), &window);
    subscriptions->setGeometry(168, 0, 168, 160);
    auto *subList = new QListWidget(subscriptions);
    subList->setGeometry(8, 16, 152, 136);

    auto *panel = new QFrame(&window);
    panel->setGeometry(336, 0, 168, 160);
    auto *label = new QLabel(QStringLiteral("PPIs"), panel);
    label->setGeometry(8, 8, 152, 17);
    auto *edit = new QLineEdit(QStringLiteral("1"), panel);
    edit->setGeometry(8, 24, 152, 21);
    auto *subscribe = new QPushButton(QStringLiteral("&Subscribe"), panel);
    subscribe->setGeometry(8, 48, 152, 25);
    auto *unsubscribe = new QPushButton(QStringLiteral("&Unsubscribe"), panel);
    unsubscribe->setGeometry(8, 80, 152, 25);

    window.show();
    return application.exec();
}
