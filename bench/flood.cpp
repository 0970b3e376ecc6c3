// The flood: the main window on the simulated library, its subscriptions interrupting as fast as
// the library goes, while clicks arrive at a steady pace. Measures the resident memory before and
// during the flood, and how long each click waits from being posted until its handler is done,
// when idle and during the flood.
//
//   quorvel_flood [--seconds=10] [--idle-seconds=5] [--subscriptions=16] [--ppis=255]
//                 [--cards=1] [--click-ms=10] [--click=refused|invalid]
//
// The library is the real libMIRDAX.so, loaded as the program loads it; QUORVEL_SIM_CONFIG must
// name cards with period_ms=0 and room for the PPIs asked for. A click is a press of Subscribe,
// posted from another thread as a queued call. With --click=refused it asks the library for more
// PPIs than the card has, so the library refuses and a warning box (answered at once) reports it;
// with --click=invalid the PPI box holds no number and the handler reports that. Either way the
// subscriptions stay as they are. Writes one JSON object to standard output.

#include "main_form.h"
#include "message_boxes.h"
#include "subscription_data.h"

#include "driver_functions.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::app::TMainForm;

struct Options {
    double seconds = 10;
    double idleSeconds = 5;
    int subscriptions = 16;
    int ppis = 255;
    int cards = 1;
    int clickMs = 10;
    std::string click = "refused";
};

Options readOptions(int argc, char *argv[]) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : argument.substr(equals + 1);
        if (name == "--seconds")
            options.seconds = std::atof(value.c_str());
        else if (name == "--idle-seconds")
            options.idleSeconds = std::atof(value.c_str());
        else if (name == "--subscriptions")
            options.subscriptions = std::atoi(value.c_str());
        else if (name == "--ppis")
            options.ppis = std::atoi(value.c_str());
        else if (name == "--cards")
            options.cards = std::max(1, std::atoi(value.c_str()));
        else if (name == "--click-ms")
            options.clickMs = std::max(1, std::atoi(value.c_str()));
        else if (name == "--click" && (value == "refused" || value == "invalid"))
            options.click = value;
        else {
            std::fprintf(stderr, "quorvel_flood: unknown option %s\n", argument.c_str());
            std::exit(2);
        }
    }
    return options;
}

// The resident set size of this process in bytes.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Posts a click on the button every `interval` from its own thread, and records when each click
// was posted and when its handler had run.
class Clicker {
public:
    explicit Clicker(QPushButton &button) : button_(button) {
        // After the window's own handler, which was connected first: a click counts as handled
        // when that handler is done.
        QObject::connect(&button, &QPushButton::clicked, &button, [this] {
            if (recording_)
                handled_.push_back(Clock::now());
        });
    }

    // Clicks for `duration`, then runs the event loop until every click has been handled or
    // a long wait is over. Returns the milliseconds each click waited.
    std::vector<double> clickFor(std::chrono::milliseconds duration,
                                 std::chrono::milliseconds interval) {
        const std::size_t capacity = static_cast<std::size_t>(duration / interval) + 2;
        posted_.assign(capacity, {});
        handled_.clear();
        handled_.reserve(capacity);
        count_.store(0);
        recording_ = true;
        std::atomic<bool> done{false};
        std::thread clicking([&] {
            const Clock::time_point begin = Clock::now();
            Clock::time_point next = begin;
            std::size_t made = 0;
            while (next - begin < duration && made < capacity) {
                std::this_thread::sleep_until(next);
                posted_[made] = Clock::now();
                count_.store(++made, std::memory_order_release);
                QMetaObject::invokeMethod(&button_, &QPushButton::click, Qt::QueuedConnection);
                next += interval;
            }
            done.store(true);
        });
        // Wakes the waiting loop below now and then, so that it sees the end even when no event
        // comes.
        QTimer tick;
        tick.start(5);
        const Clock::time_point giveUp = Clock::now() + duration + std::chrono::seconds(30);
        while (!(done.load() && handled_.size() >= count_.load(std::memory_order_acquire)) &&
               Clock::now() < giveUp)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        clicking.join();
        recording_ = false;
        std::vector<double> waits;
        const std::size_t made = count_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < made && i < handled_.size(); ++i)
            waits.push_back(
                std::chrono::duration<double, std::milli>(handled_[i] - posted_[i]).count());
        unanswered = made - std::min(made, handled_.size());
        return waits;
    }

    std::size_t unanswered = 0;

private:
    QPushButton &button_;
    bool recording_ = false;
    std::vector<Clock::time_point> posted_;
    std::atomic<std::size_t> count_{0};
    std::vector<Clock::time_point> handled_;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

void printWaits(const char *name, const std::vector<double> &waits) {
    std::printf(
        "  \"%s\": {\"clicks\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f},\n",
        name, waits.size(), percentile(waits, 0.5), percentile(waits, 0.99),
        waits.empty() ? -1.0 : *std::max_element(waits.begin(), waits.end()));
}

} // namespace

int main(int argc, char *argv[]) {
    const Options options = readOptions(argc, argv);
    if (const std::string error = quorvel::driver::InstallDriverLibrary(); !error.empty()) {
        std::fprintf(stderr, "quorvel_flood: %s\n", error.c_str());
        return 2;
    }

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    int boxes = 0;
    quorvel::app::SetMessageBoxPresenter(
        [&boxes](const std::string &, const std::string &, int32_t) {
            ++boxes;
            return int32_t{quorvel::app::IDOK};
        });

    auto form = std::make_unique<TMainForm>();
    form->showCentred();
    if (form->DeviceList->count() < options.cards) {
        std::fprintf(stderr, "quorvel_flood: the library offers %d cards, %d are needed\n",
                     form->DeviceList->count(), options.cards);
        return 1;
    }
    long notifications = 0;
    QObject::connect(form->SubList->model(), &QAbstractItemModel::dataChanged,
                     [&notifications] { ++notifications; });
    QCoreApplication::processEvents();

    // What a click does: the text the PPI box holds while clicks arrive.
    const QString clickText =
        options.click == "refused" ? QString::number(options.ppis + 1) : QStringLiteral("x");
    Clicker clicker(*form->SubscribeButton);
    const auto interval = std::chrono::milliseconds(options.clickMs);

    form->PPIsEdit->setText(clickText);
    const int boxesBefore = boxes;
    const std::vector<double> idle = clicker.clickFor(
        std::chrono::milliseconds(static_cast<long>(options.idleSeconds * 1000)), interval);
    const int idleBoxes = boxes - boxesBefore;
    const std::size_t idleUnanswered = clicker.unanswered;

    const long before = residentBytes();
    form->PPIsEdit->setText(QString::number(options.ppis));
    for (int made = 0; made < options.subscriptions; ++made) {
        form->DeviceList->setCurrentRow(made % options.cards);
        form->SubscribeButton->click();
    }
    const auto subscribed = static_cast<int>(quorvel::subscriptions::Subscriptions.count());
    form->PPIsEdit->setText(clickText);

    std::atomic<bool> flooding{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (flooding.load()) {
            const long now = residentBytes();
            long seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const long notificationsBefore = notifications;
    const int floodBoxesBefore = boxes;
    const Clock::time_point floodStart = Clock::now();
    const std::vector<double> flood = clicker.clickFor(
        std::chrono::milliseconds(static_cast<long>(options.seconds * 1000)), interval);
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const long floodNotifications = notifications - notificationsBefore;
    const int floodBoxes = boxes - floodBoxesBefore;
    flooding.store(false);
    sampler.join();
    const long after = residentBytes();

    form.reset(); // ends the subscriptions, which stops the card threads

    std::printf("{\n");
    std::printf("  \"subscriptions\": %d, \"ppis\": %d, \"cards\": %d, \"click\": \"%s\",\n",
                subscribed, options.ppis, options.cards, options.click.c_str());
    printWaits("idle", idle);
    printWaits("flood", flood);
    std::printf("  \"unanswered_clicks\": %zu,\n", idleUnanswered + clicker.unanswered);
    std::printf("  \"boxes\": {\"idle\": %d, \"flood\": %d},\n", idleBoxes, floodBoxes);
    std::printf("  \"flood_seconds\": %.3f, \"line_updates_per_second\": %.0f,\n", floodSeconds,
                static_cast<double>(floodNotifications) / floodSeconds);
    std::printf("  \"rss_before_bytes\": %ld, \"rss_peak_bytes\": %ld, \"rss_after_bytes\": %ld\n",
                before, peak.load(), after);
    std::printf("}\n");
    return subscribed == options.subscriptions ? 0 : 1;
}
