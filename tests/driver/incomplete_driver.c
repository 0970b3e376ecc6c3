/* A driver library that lacks IRQMsgUnsubscribe: the program must refuse to start on it. */
#include "mirdax.h"

int32_t GetNumCards(void) {
    return 0;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name) {
    (void)card, (void)deviceId, (void)reserved, (void)nameSize, (void)name;
    return 0;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    (void)card, (void)window, (void)message, (void)context, (void)ppiCount, (void)data;
    return 0;
}
