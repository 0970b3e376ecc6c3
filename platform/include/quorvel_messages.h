/*
 * The window-message layer: posted messages to window handles and the per-thread last-error
 * code. Any thread may call these functions; messages are delivered on the user-interface thread.
 */
#ifndef QUORVEL_MESSAGES_H
#define QUORVEL_MESSAGES_H

#include <stdint.h>

#include "quorvel_window.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Last-error codes that the layer itself sets. */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_NOT_ENOUGH_QUOTA 1816u

/* How many posted messages may wait for the user-interface thread at once. */
#define QUORVEL_MESSAGE_QUEUE_LIMIT 10000u

/*
 * Queues a message for the receiver of the window and returns at once. Returns nonzero on success;
 * 0 with last error 1400 when the handle names no live receiver, 0 with last error 1816 when the
 * queue already holds QUORVEL_MESSAGE_QUEUE_LIMIT messages.
 */
int32_t PostMessageA(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

/* Nonzero while the handle names a live receiver. */
int32_t IsWindow(HWND window);

/* The calling thread's last-error code. */
uint32_t GetLastError(void);
void SetLastError(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
