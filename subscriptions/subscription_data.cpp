#include "subscription_data.h"

#include <cstdlib>
#include <deque>
#include <new>
#include <stdexcept>
#include <string>

namespace quorvel::subscriptions {

void CaptureBuffer::allocate(std::size_t size) {
    if (storage_)
        throw std::logic_error("A capture buffer is sized once");
    // Zeroed by the system rather than by a fill, so that no page is touched before the library
    // writes: a large buffer costs no memory and no time until it is used.
    storage_.reset(static_cast<uint8_t *>(std::calloc(size == 0 ? 1 : size, 1)));
    if (!storage_)
        throw std::bad_alloc();
    size_ = size;
}

namespace {

std::deque<std::unique_ptr<TSubscriptionData>> &keptRecords() {
    // Never destroyed: static destructors run while library threads may still be writing.
    static auto *kept = new std::deque<std::unique_ptr<TSubscriptionData>>;
    return *kept;
}

} // namespace

TSubscriptionData *KeepForRun(std::unique_ptr<TSubscriptionData> &&record) {
    return keptRecords().emplace_back(std::move(record)).get();
}

std::unique_ptr<TSubscriptionData> TakeBackRefused(TSubscriptionData *record) noexcept {
    auto &kept = keptRecords();
    if (kept.empty() || kept.back().get() != record)
        return nullptr;
    std::unique_ptr<TSubscriptionData> refused = std::move(kept.back());
    kept.pop_back();
    return refused;
}

TSubscriptionData *SubscriptionRegistry::at(std::size_t position) const {
    if (position >= records_.size())
        throw std::out_of_range("List index out of bounds (" + std::to_string(position) + ")");
    return records_[position];
}

void SubscriptionRegistry::append(TSubscriptionData *record) {
    const uint32_t identity = record->Identity;
    if (positionByIdentity_.contains(identity))
        throw std::logic_error("An identity serves one subscription");
    // All or nothing, so that the registry never refers to a record it cannot find.
    positionByIdentity_.emplace(identity, records_.size());
    try {
        records_.push_back(record);
    } catch (...) {
        positionByIdentity_.erase(identity);
        throw;
    }
}

void SubscriptionRegistry::removeAt(std::size_t position) {
    TSubscriptionData *removed = at(position);
    lastFoundIdentity_ = 0;
    positionByIdentity_.erase(removed->Identity);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(position));
    for (std::size_t later = position; later < records_.size(); ++later)
        positionByIdentity_[records_[later]->Identity] = later;
}

std::optional<std::size_t> SubscriptionRegistry::findByIdentity(uint32_t identity) const {
    if (identity != 0 && identity == lastFoundIdentity_)
        return lastFoundPosition_;
    if (const auto found = positionByIdentity_.find(identity); found != positionByIdentity_.end()) {
        lastFoundIdentity_ = identity;
        lastFoundPosition_ = found->second;
        return found->second;
    }
    return std::nullopt;
}

void SubscriptionRegistry::empty() {
    lastFoundIdentity_ = 0;
    records_.clear();
    positionByIdentity_.clear();
}

} // namespace quorvel::subscriptions
