#include "bench_fixture.h"

#include "commands.h"
#include "list_operations.h"
#include "main_form.h"
#include "message_boxes.h"
#include "quorvel_messages.h"
#include "subscribe_panel.h"
#include "subscription_data.h"
#include "subscription_list.h"
#include "subscription_window.h"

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

int unexpectedBoxes = 0;
QWidget *plainWindow = nullptr; // the baseline lists' window, made on first use

// The main window's controls as the subscription commands see them. It makes subscriptions the
// way a click on Subscribe does, except that it can hold back the list's rebuild while a large
// number of them is made: rebuilding after each would cost time growing with the square of the
// count, which no figure measures.
class FormWindow final : public subscriptions::SubscriptionWindow {
public:
    explicit FormWindow(app::TMainForm &form) : form_(form) {}

    bool holdRebuild = false;

    QListWidget &deviceList() override { return *form_.DeviceList; }
    QListWidget &subscriptionList() override { return *form_.SubList; }
    QString ppiText() const override { return form_.PPIsEdit->text(); }
    QWidget &panelParent() override { return *form_.DummyPanel; }
    uint32_t SelectedContext() override { return subscriptions::SelectedContext(*form_.SubList); }
    void RefreshSubList(uint32_t selected) override {
        if (!holdRebuild)
            subscriptions::RefreshSubList(*form_.SubList, selected);
    }
    int32_t showMessageBox(const std::string &text, const std::string &caption,
                           int32_t flags) override {
        return app::ShowMessageBox(text, caption, flags);
    }

private:
    app::TMainForm &form_;
};

struct Setup {
    std::unique_ptr<app::TMainForm> form;
    std::unique_ptr<FormWindow> window;
    std::size_t count = 0;
    uint32_t ppis = 0;
};

Setup &setup() {
    static Setup state;
    return state;
}

void endSubscriptions(app::TMainForm &form) {
    DeliverPosted();
    subscriptions::ShutdownCommand();
    // Panels of ended subscriptions are no longer needed by anything once nothing is queued.
    for (auto *panel : form.DummyPanel->findChildren<subscriptions::TSubscribePanel *>(
             Qt::FindDirectChildrenOnly))
        delete panel;
    subscriptions::RefreshSubList(*form.SubList, 0);
    DeliverPosted();
}

} // namespace

app::TMainForm &Form() {
    Setup &s = setup();
    if (!s.form) {
        InstallBenchDriver();
        app::SetMessageBoxPresenter([](const std::string &, const std::string &, int32_t) {
            ++unexpectedBoxes;
            return int32_t{app::IDOK};
        });
        s.form = std::make_unique<app::TMainForm>();
        s.window = std::make_unique<FormWindow>(*s.form);
        s.form->showCentred();
        DeliverPosted();
    }
    return *s.form;
}

void UseSubscriptions(std::size_t count, uint32_t ppis) {
    app::TMainForm &form = Form();
    Setup &s = setup();
    if (s.count == count && s.ppis == ppis && subscriptions::Subscriptions.count() == count)
        return;
    endSubscriptions(form);
    s.count = 0;
    form.PPIsEdit->setText(QString::number(ppis));
    subscriptions::SelectLine(*form.DeviceList, 0);
    s.window->holdRebuild = true;
    for (std::size_t made = 0; made < count; ++made)
        subscriptions::SubscribeCommand(*s.window);
    s.window->holdRebuild = false;
    if (subscriptions::Subscriptions.count() != count)
        throw std::runtime_error("the stand-in driver refused a subscription");
    subscriptions::RefreshSubList(*form.SubList, 0);
    form.SubList->scrollToBottom();
    DeliverPosted();
    s.count = count;
    s.ppis = ppis;
}

QListWidget &PlainList() {
    static QListWidget *list = nullptr;
    QWidget *&window = plainWindow;
    if (!window) {
        window = new QWidget;
        window->setWindowTitle(QStringLiteral("Plain list"));
        list = new QListWidget(window);
        const QListWidget &model = *Form().SubList;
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
    const int target = sentinel.seen + 1;
    PostMessageA(sentinel.hwnd(), 1, 0, 0);
    sentinel.waitFor(target);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

Poster::Poster() : thread_([this] { loop(); }) {}

Poster::~Poster() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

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
        if (quitting_)
            return;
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
    s.window.reset();
    s.form.reset();
    delete plainWindow;
    plainWindow = nullptr;
}

} // namespace quorvel::bench
