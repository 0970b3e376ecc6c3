/* A driver library of one card whose query writes through a null pointer: a crash inside an
   exported function, on the caller's thread, for the report of where a check's process died. */
#include <mirdax.h>

#include <stddef.h>

int32_t GetNumCards(void) {
    return 1;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name) {
    (void)card;
    (void)reserved;
    (void)nameSize;
    (void)name;
    volatile uint32_t *nowhere = NULL;
    *nowhere = *deviceId;
    return 1;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    (void)card;
    (void)window;
    (void)message;
    (void)context;
    (void)ppiCount;
    (void)data;
    return 0;
}

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    (void)card;
    (void)window;
    return 0;
}
