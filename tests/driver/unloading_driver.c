/* A driver library with no cards whose unload at exit does what QUORVEL_TEST_UNLOAD says: "hang"
 * for ever, "crash", or anything else, nothing. When the window has listed the cards, it creates
 * the file that QUORVEL_TEST_LISTED names, so that a test knows the window is up. */
#include "mirdax.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int32_t GetNumCards(void) {
    const char *listed = getenv("QUORVEL_TEST_LISTED");
    if (listed)
        close(open(listed, O_CREAT | O_WRONLY, 0600));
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

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    (void)card, (void)window;
    return 0;
}

__attribute__((destructor)) static void unload(void) {
    const char *how = getenv("QUORVEL_TEST_UNLOAD");
    if (how && strcmp(how, "hang") == 0) {
        for (;;)
            pause();
    }
    if (how && strcmp(how, "crash") == 0)
        raise(SIGSEGV);
}
