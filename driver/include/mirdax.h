/*
 * The card driver library as Quorvel uses it. A driver library is a shared library named
 * libMIRDAX.so that exports these four functions with C linkage. Every call comes from the
 * program's user-interface thread. A nonzero result means success; on failure the library sets
 * the calling thread's last-error code (SetLastError of the message layer).
 */
#ifndef MIRDAX_H
#define MIRDAX_H

#include <stdint.h>

#include "quorvel_window.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The window message that announces a capture to the subscribed window. */
#define AM_GotIRQ 1177u

/* The number of cards; 0 or less: no card. */
int32_t GetNumCards(void);

/*
 * Describes card `card`. On entry *nameSize is the capacity of `name` (256) and `name` is zero
 * filled; on success *deviceId is set, *nameSize becomes the name's length plus its NUL (0: no
 * name, never more than the capacity) and `name` starts with the name's 8-bit characters.
 * `reserved` is always null.
 */
int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name);

/*
 * Subscribes `window` to the interrupts of `card`. At each interrupt the library writes up to
 * 3 * ppiCount bytes into `data` (a buffer of exactly that size that stays valid) and then posts
 * `message` to `window`. `context` identifies the subscription to the program. On failure nothing
 * stays subscribed.
 */
int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data);

/* Ends the subscription of `window` to `card`; after a nonzero result `data` is never written. */
int32_t IRQMsgUnsubscribe(int32_t card, HWND window);

#ifdef __cplusplus
}
#endif

#endif
