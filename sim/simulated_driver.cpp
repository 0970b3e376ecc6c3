// The four functions of the simulated card driver; the library behind them holds the cards and
// their interrupt threads.

#include "mirdax.h"

#include "simulated_library.h"

namespace {

quorvel::sim::SimulatedLibrary library;

} // namespace

int32_t GetNumCards(void) {
    return library.cardCount();
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void * /*reserved*/, uint32_t *nameSize,
                      char *name) {
    return library.queryCard(card, deviceId, nameSize, name);
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    return library.subscribe(card, window, message, context, ppiCount, data);
}

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    return library.unsubscribe(card, window);
}
