#include "bench_fixture.h"

#include "commands.h"
#include "driver_functions.h"
#include "main_form.h"
#include "message_boxes.h"
#include "mirdax.h"
#include "quorvel_messages.h"
#include "subscribe_panel.h"
#include "subscription_data.h"
#include "subscription_list.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvel::bench {

namespace {

// Counts calls to the installed presenter, which answers every box with OK so that no run blocks
// on a modal box.
int unexpectedBoxes = 0;
QWidget *plainWindow = nullptr; // the baseline lists' window, made on first use

// Makes one subscription of card 0 as the subscribe command does, with its panel under the
// window's panel parent and its record in the registry, but leaves the list's rebuild to the
// caller: rebuilding after each of 10,000 would cost time growing with the square of the count,
// which no figure measures.
void addSubscription(app::TMainForm &form, uint32_t ppis) {
    auto record = std::make_unique<subscriptions::TSubscriptionData>();
    record->PPICount = ppis;
    // Three bytes per PPI, for example 30 bytes for 10 PPIs; its address goes to the driver below.
    record->Data.allocate(3 * std::size_t{ppis});
    auto *panel =
        new subscriptions::TSubscribePanel(*form.SubList, form.Subscriptions, &app::ShowMessageBox);
    panel->placeIn(*form.DummyPanel);
    record->Panel = panel;
    record->Identity = panel->identity();
    // Notifications of this subscription go to the panel's window as AM_GotIRQ and carry the
    // record's identity as context.
    if (!StandIn().functions.IRQMsgSubscribeData(0, panel->hwnd(), AM_GotIRQ, record->Identity,
                                                 ppis, record->Data.address()))
        throw std::runtime_error("the stand-in driver refused a subscription");
    form.Subscriptions.append(subscriptions::KeepForRun(std::move(record)));
}

struct Setup {
    testing::ScriptedDriver *standIn = nullptr;
    std::unique_ptr<app::TMainForm> form;
    std::size_t count = 0;
    uint32_t ppis = 0;
};

Setup &setup() {
    static Setup state;
    return state;
}

void endSubscriptions(app::TMainForm &form) {
    // Drains pending notifications first, so that none is delivered to a panel deleted below.
    DeliverPosted();
    subscriptions::ShutdownCommand(form.Subscriptions, StandIn().functions);
    // Panels of ended subscriptions are no longer needed by anything once nothing is queued.
    for (auto *panel : form.DummyPanel->findChildren<subscriptions::TSubscribePanel *>(
             Qt::FindDirectChildrenOnly))
        delete panel;
    // Rebuilt so that the list matches the registry the shutdown emptied.
    subscriptions::RefreshSubList(*form.SubList, form.Subscriptions, 0);
    DeliverPosted();
}

} // namespace

testing::ScriptedDriver &StandIn() {
    Form();
    return *setup().standIn;
}

app::TMainForm &Form() {
    Setup &s = setup();
    // On first use only: installs the scripted driver, then the presenter, then the window, whose
    // constructor already lists the driver's cards.
    if (!s.form) {
        testing::ScriptedDriver &standIn = testing::ScriptedDriver::install();
        standIn.cardCount = 1;
        standIn.cards = {{.deviceId = 0xBE, .nameSize = 11, .name = "Bench card"}};
        s.standIn = &standIn;
        app::SetMessageBoxPresenter([](const std::string &, const std::string &, int32_t) {
            ++unexpectedBoxes;
            return int32_t{app::IDOK};
        });
        s.form = std::make_unique<app::TMainForm>(standIn.functions);
        s.form->showCentred();
        DeliverPosted();
    }
    return *s.form;
}

void UseSubscriptions(std::size_t count, uint32_t ppis) {
    app::TMainForm &form = Form();
    Setup &s = setup();
    // The registry's own count is checked too, so a benchmark that ended subscriptions itself
    // forces a rebuild.
    if (s.count == count && s.ppis == ppis && form.Subscriptions.count() == count)
        return;
    endSubscriptions(form);
    // Reset before the loop, so that a refused subscription, which throws, leaves no cached state
    // that a later call could take as complete.
    s.count = 0;
    for (std::size_t made = 0; made < count; ++made)
        addSubscription(form, ppis);
    subscriptions::RefreshSubList(*form.SubList, form.Subscriptions, 0);
    form.SubList->scrollToBottom();
    DeliverPosted();
    s.count = count;
    s.ppis = ppis;
}

QListWidget &PlainList() {
    // The list pointer is static while the window pointer is file-level, so ReleaseFixture can
    // delete the window, and the list with it as its child.
    static QListWidget *list = nullptr;
    QWidget *&window = plainWindow;
    if (!window) {
        window = new QWidget;
        window->setWindowTitle(QStringLiteral("Plain list"));
        list = new QListWidget(window);
        const QListWidget &model = *Form().SubList;
        // The list plus 8 pixels of margin on each side, which matches the list's placement at (8,
        // 8).
        window->resize(model.size() + QSize(16, 16));
        list->setGeometry(8, 8, model.width(), model.height());
        window->show();
    }
    list->clear();
    DeliverPosted();
    return *list;
}

void DeliverPosted() {
    Sentinel &sentinel = SharedSentinel();
    // Since delivery follows posting order, seeing this post means every earlier one was handled;
    // processEvents then handles other events already pending.
    const int target = sentinel.seen + 1;
    PostMessageA(sentinel.hwnd(), 1, 0, 0);
    sentinel.waitFor(target);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// thread_ is declared last, so the mutex, the condition and the flags exist before loop starts on
// the new thread.
Poster::Poster() : thread_([this] { loop(); }) {}

Poster::~Poster() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Call wait before the next start; loop takes the job under this same lock.
void Poster::start(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        busy_ = true;
    }
    changed_.notify_all();
}

void Poster::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

void Poster::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || quitting_; });
        // quitting_ is checked before busy_, so a job started but not yet taken is dropped at
        // destruction.
        if (quitting_)
            return;
        // The job runs with the lock released so that start and wait can take it meanwhile; busy_
        // is cleared only once the job returns, which is what wait waits for.
        std::function<void()> job = std::move(job_);
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

Poster &SharedPoster() {
    static Poster poster;
    return poster;
}

void Sentinel::waitFor(int count) const {
    // WaitForMoreEvents blocks while nothing is pending, so the loop sleeps rather than spins
    // until the sentinel's message arrives.
    while (seen < count)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

Sentinel &SharedSentinel() {
    static Sentinel sentinel;
    return sentinel;
}

int UnexpectedBoxes() {
    return unexpectedBoxes;
}

void ReleaseFixture() {
    Setup &s = setup();
    if (s.form)
        endSubscriptions(*s.form);
    // The window goes only after its subscriptions have ended; deleting the plain window deletes
    // its list too.
    s.form.reset();
    delete plainWindow;
    plainWindow = nullptr;
}

} // namespace quorvel::bench
