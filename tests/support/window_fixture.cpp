/*
 * Drives the main window for tests. start() installs the scripted driver with three cards and
 * begins recording boxes before it builds the form, so the form gets the scripted table and any
 * box raised while it is built is recorded. finish() destroys the form before it restores the
 * presenter. The other helpers work through the real list widgets and buttons, and ExpectedLine
 * builds the text a subscription line should show.
 */
#include "window_fixture.h"

#include "application_title.h"
#include "list_reading.h"

#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace quorvel::testing {

namespace {

// For card 1, ppiCount 1, context 0x2A and a zero dump "00 00 00 ", this gives "1: 00 00 00 (1)
// <2A>".
QString lineWith(const ScriptedDriver::Call &subscribed, const QString &dump) {
    return QStringLiteral("%1: %2(%3) <%4>")
        .arg(subscribed.card)
        .arg(dump)
        .arg(subscribed.ppiCount)
        .arg(QString::number(subscribed.context, 16).toUpper());
}

} // namespace

QString ExpectedLine(const ScriptedDriver::Call &subscribed) {
    return lineWith(subscribed, QStringLiteral("00 ").repeated(3 * subscribed.ppiCount));
}

QString ExpectedLine(const ScriptedDriver::Call &subscribed, uint8_t seed) {
    QString dump;
    // Each byte is written as two hex digits and a space, wrapping past FF; seed 0xFF with one PPI
    // gives "FF 00 01 " after uppercasing.
    for (uint32_t i = 0; i < 3 * subscribed.ppiCount; ++i)
        dump += QStringLiteral("%1 ").arg(static_cast<uint8_t>(seed + i), 2, 16, QChar(u'0'));
    return lineWith(subscribed, dump.toUpper());
}

std::string StandardBoxCaption() {
    return app::ApplicationTitleText();
}

void WindowFixture::start() {
    driver_ = &ScriptedDriver::install();
    driver_->cardCount = 3;
    // Each reported nameSize is one more than the length of its name.
    driver_->cards = {{.deviceId = 0x0101, .nameSize = 4, .name = "One"},
                      {.deviceId = 0x0202, .nameSize = 4, .name = "Two"},
                      {.deviceId = 0x0303, .nameSize = 6, .name = "Three"}};
    record();

    form_ = std::make_unique<app::TMainForm>(driver_->functions);
    form_->show();
    // If these checks fail, the macros record the failure and return from start() early.
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QCOMPARE(form_->DeviceList->count(), 3);
}

void WindowFixture::finish() {
    // The form is destroyed before stop(), so boxes raised during its destruction are still
    // recorded.
    form_.reset();
    stop();
}

void WindowFixture::subscribe(int card, const QString &ppis) {
    form_->DeviceList->setCurrentRow(card);
    form_->PPIsEdit->setText(ppis);
    clickSubscribe();
}

void WindowFixture::clickSubscribe() {
    QTest::mouseClick(form_->SubscribeButton, Qt::LeftButton);
}

void WindowFixture::clickUnsubscribe() {
    QTest::mouseClick(form_->UnsubscribeButton, Qt::LeftButton);
}

void WindowFixture::selectSubLine(int line) {
    // A negative line clears the selection; any other line goes through setCurrentRow, which also
    // makes that line current.
    if (line < 0)
        form_->SubList->clearSelection();
    else
        form_->SubList->setCurrentRow(line);
}

QStringList WindowFixture::lines() const {
    return LinesOf(*form_->SubList);
}

QString WindowFixture::line(int index) const {
    const QListWidgetItem *item = form_->SubList->item(index);
    // A missing line yields placeholder text instead of dereferencing null, so a comparison fails
    // with a readable message.
    return item ? item->text() : QStringLiteral("<no line %1>").arg(index);
}

QList<int> WindowFixture::selectedLines() const {
    return SelectedRows(*form_->SubList);
}

QList<int> WindowFixture::selectedDeviceLines() const {
    return SelectedRows(*form_->DeviceList);
}

QList<subscriptions::TSubscribePanel *> WindowFixture::panels() const {
    return form_->DummyPanel->findChildren<subscriptions::TSubscribePanel *>();
}

} // namespace quorvel::testing
