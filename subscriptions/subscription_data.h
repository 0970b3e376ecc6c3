#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quorvel::subscriptions {

class TSubscribePanel;

// A capture buffer of fixed size, reading as zeros until the library writes. Its storage never
// moves once made, because the driver library keeps its address; its address is never null, even
// for no bytes.
class CaptureBuffer {
public:
    void allocate(std::size_t size);
    uint8_t *address() const { return storage_.get(); }
    std::size_t size() const { return size_; }
    std::span<const uint8_t> bytes() const { return {storage_.get(), size_}; }

private:
    struct Release {
        void operator()(uint8_t *storage) const { std::free(storage); }
    };
    std::unique_ptr<uint8_t, Release> storage_;
    std::size_t size_ = 0;
};

// One subscription.
struct TSubscriptionData {
    int32_t CardIndex = 0;
    uint32_t PPICount = 0;
    CaptureBuffer Data;
    TSubscribePanel *Panel = nullptr; // owned by the main window
    // The panel's identity, which the library was given as the context: the record's own copy,
    // so that the registry and the line need no panel.
    uint32_t Identity = 0;
};

// Keeps a record until the process ends, before the driver library is given its buffer: the
// library may write into it at any time, even after a refused unsubscribe, so nothing that may
// fail comes between the library's acceptance and the keeping. When it fails, the record stays
// with the caller.
TSubscriptionData *KeepForRun(std::unique_ptr<TSubscriptionData> &&record);

// Gives back the record kept last, whose subscription the library refused: it holds neither its
// buffer nor its panel.
std::unique_ptr<TSubscriptionData> TakeBackRefused(TSubscriptionData *record) noexcept;

// The live subscriptions in the order they were made; line i of the subscription list shows
// record i. Refers to its records and owns none.
class SubscriptionRegistry {
public:
    std::size_t count() const { return records_.size(); }
    TSubscriptionData *at(std::size_t position) const;
    void append(TSubscriptionData *record);
    void removeAt(std::size_t position);
    // The position of the record with this identity. No two registered records share one, so
    // this is also the first such record in order.
    std::optional<std::size_t> findByIdentity(uint32_t identity) const;
    void empty();

private:
    std::vector<TSubscriptionData *> records_;
    std::unordered_map<uint32_t, std::size_t> positionByIdentity_;
    // The last identity found and its position: notifications come in runs for one panel.
    // Forgotten at every change of the records.
    mutable uint32_t lastFoundIdentity_ = 0;
    mutable std::size_t lastFoundPosition_ = 0;
};

} // namespace quorvel::subscriptions
