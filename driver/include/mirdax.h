/*
 * The card driver library as Quorvel uses it: a shared library named libMIRDAX.so that exports
 * these four functions with C linkage, linked with the message layer libquorvel_platform.so
 * (quorvel_messages.h), through which it notifies the program.
 *
 * Threads: the program calls the four functions from its user-interface thread only, one call at
 * a time, never concurrently and never re-entrantly; the window is frozen while a call runs, so
 * return promptly. The library's own threads (an interrupt thread, say) may call PostMessageA,
 * IsWindow, GetLastError and SetLastError at any time; the messages they post are handled on the
 * user-interface thread, in the order they were posted.
 *
 * Results: nonzero means success. A refusal returns 0 and, before it returns, sets the calling
 * thread's last-error code with SetLastError; the program reads GetLastError on that thread right
 * after the call and shows the code in unsigned decimal. A success need not touch the last error.
 */
#ifndef MIRDAX_H
#define MIRDAX_H

#include <stdint.h>

#include "quorvel_window.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface; it changes with any change to what either side relies on. */
#define MIRDAX_INTERFACE_VERSION 1

/* The window message that announces a capture to the subscribed window. */
#define AM_GotIRQ 1177u

/* The number of cards; 0 or less: no card. Called once, at start; the cards are then known by
   the indexes 0 to count - 1 for the whole run. */
int32_t GetNumCards(void);

/*
 * Describes card `card`; called once for every card, right after GetNumCards, in ascending order
 * from 0. On entry *deviceId is 0, *nameSize is the capacity of `name` (256) and `name` is zero
 * filled; on success *deviceId is set, *nameSize becomes the name's length plus its NUL (0: no
 * name, never more than the capacity) and `name` starts with the name's 8-bit characters.
 * `reserved` is always null.
 */
int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name);

/*
 * Subscribes `window` to the interrupts of `card`. `window` is a receiver made for this
 * subscription alone (never 0, never subscribed again); `message` is AM_GotIRQ; `data` is a
 * zero-filled buffer of exactly 3 * ppiCount bytes (never null, even for 0 PPIs) that stays valid
 * until the process ends; `context` identifies the subscription to the program (nonzero, shown in
 * its line).
 *
 * At each interrupt the library writes at most 3 * ppiCount bytes into `data`, byte by byte, each
 * with a relaxed atomic store, for the program reads the bytes with relaxed atomic loads while a
 * capture may be under way: in C11 __atomic_store_n(&data[i], byte, __ATOMIC_RELAXED), in C++20
 * std::atomic_ref<uint8_t>(data[i]).store(byte, std::memory_order_relaxed). Then it posts the
 * message: PostMessageA(window, message, context, interrupt number). What was written before a
 * successful post is visible when the program handles that message.
 *
 * On failure nothing stays subscribed, and the buffer is never written.
 */
int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data);

/*
 * Ends the subscription of `window` to `card`. Once it has returned nonzero the library never
 * writes into that subscription's buffer and never posts to `window` again: stop the writer before
 * returning, for instance by writing and posting under a lock that this call takes too. On
 * failure the subscription stays as it was.
 */
int32_t IRQMsgUnsubscribe(int32_t card, HWND window);

#ifdef __cplusplus
}
#endif

#endif
