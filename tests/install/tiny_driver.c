/*
 * A driver library made from the installed headers and pkg-config module alone, as a driver
 * library writer makes one: one card, which refuses to be subscribed. Every call is appended to
 * the file that TINY_DRIVER_LOG names, so that the test sees which library the program loaded.
 */
#include <mirdax.h>
#include <quorvel_messages.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if MIRDAX_INTERFACE_VERSION != 1
#error "this driver is written for version 1 of the driver interface"
#endif

static void logCall(const char *function) {
    const char *path = getenv("TINY_DRIVER_LOG");
    FILE *log = path ? fopen(path, "a") : NULL;
    if (!log)
        return;
    fprintf(log, "%s\n", function);
    fclose(log);
}

int32_t GetNumCards(void) {
    logCall("GetNumCards");
    return 1;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name) {
    static const char cardName[] = "Tiny card";
    (void)reserved;
    logCall("QueryCardInfo");
    if (card != 0) {
        SetLastError(55);
        return 0;
    }
    if (*nameSize < sizeof cardName) {
        SetLastError(122);
        return 0;
    }
    *deviceId = 0x7E57;
    memcpy(name, cardName, sizeof cardName);
    *nameSize = sizeof cardName;
    return 1;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    (void)card, (void)message, (void)context, (void)ppiCount, (void)data;
    logCall("IRQMsgSubscribeData");
    SetLastError(IsWindow(window) ? 50u : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    (void)card, (void)window;
    logCall("IRQMsgUnsubscribe");
    SetLastError(1168);
    return 0;
}
