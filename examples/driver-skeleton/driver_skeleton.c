/*
 * driver_skeleton.c: a driver library for Quorvel (libMIRDAX.so) with one card of 4 PPIs that
 * interrupts every 50 ms, posting from a thread of its own. It keeps every rule of mirdax.h and
 * passes every check of `quorvel-probe check`; put the card's own work where capture() makes up
 * bytes.
 *
 * One lock guards all state. The card thread captures and posts under it, and
 * IRQMsgUnsubscribe takes it to remove a subscription: once that call returns, nothing is
 * written into that buffer or posted to that window again. The thread runs from the first
 * subscription to the last one's end, and is stopped and waited for then, or when the library
 * is unloaded.
 */
/* pthread_condattr_setclock and clock_gettime are POSIX.1-2008; -std=c11 alone declares only
 * what ISO C has. */
#define _POSIX_C_SOURCE 200809L

#include <mirdax.h>
#include <quorvel_messages.h>

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#define CARD_COUNT 1
#define CARD_PPIS 4u
#define CARD_DEVICE_ID 0x5E1Eu
#define INTERRUPT_PERIOD_NS 50000000L
#define MAX_SUBSCRIPTIONS 64

/* Last-error codes, as the simulated library sets them. */
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_CARD 55u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NOT_FOUND 1168u

struct subscription {
    int32_t card;
    HWND window;
    uint32_t message, context, ppiCount;
    uint8_t *data;
    uint32_t interrupts;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake; /* made on the monotonic clock when the thread starts */
static struct subscription subscriptions[MAX_SUBSCRIPTIONS];
static int subscribed;
static pthread_t card_thread;
static bool thread_running, stopping;

/* Every refusal sets the caller's last error before it returns. */
static int32_t refuse(uint32_t code) {
    SetLastError(code);
    return 0;
}

/* One interrupt of a subscription's card: the capture into its own buffer, 3 bytes per PPI
   and not one more, then the notification with exactly the message and context it was given. */
static void capture(struct subscription *s) {
    ++s->interrupts;
    const uint32_t size = 3u * s->ppiCount;
    /* The program reads the bytes while they are written: byte-wise relaxed atomic stores. */
    for (uint32_t i = 0; i < size; ++i)
        __atomic_store_n(&s->data[i], (uint8_t)(s->interrupts + i * 0x11u), __ATOMIC_RELAXED);
    /* A full queue (1816) gets the next interrupt's notification; a window that is gone (1400)
       has nobody to tell. */
    (void)PostMessageA(s->window, s->message, s->context, (intptr_t)s->interrupts);
}

static void advance(struct timespec *time, long nanoseconds) {
    time->tv_nsec += nanoseconds;
    while (time->tv_nsec >= 1000000000L) {
        time->tv_nsec -= 1000000000L;
        ++time->tv_sec;
    }
}

static bool before(const struct timespec *a, const struct timespec *b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static void *card_interrupts(void *unused) {
    (void)unused;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    pthread_mutex_lock(&lock);
    while (!stopping) {
        advance(&next, INTERRUPT_PERIOD_NS);
        while (!stopping && pthread_cond_timedwait(&wake, &lock, &next) != ETIMEDOUT) {
        }
        if (stopping)
            break;
        for (int i = 0; i < subscribed; ++i)
            capture(&subscriptions[i]);
        /* A thread held up for longer than a period starts afresh instead of catching up. */
        struct timespec now, behind = next;
        clock_gettime(CLOCK_MONOTONIC, &now);
        advance(&behind, INTERRUPT_PERIOD_NS);
        if (before(&behind, &now))
            next = now;
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

/* Called with the lock held. */
static uint32_t start_card_thread(void) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(&wake, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!made)
        return ERROR_NOT_ENOUGH_MEMORY;
    stopping = false;
    if (pthread_create(&card_thread, NULL, card_interrupts, NULL) != 0) {
        pthread_cond_destroy(&wake);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    thread_running = true;
    return 0;
}

/* Called without the lock; returns once the thread has ended. */
static void stop_card_thread(void) {
    pthread_mutex_lock(&lock);
    const bool running = thread_running;
    stopping = true;
    if (running)
        pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    if (!running)
        return;
    pthread_join(card_thread, NULL);
    thread_running = false;
    pthread_cond_destroy(&wake);
}

/* The program never unloads its library, but a test harness may; and this runs at the exit. */
__attribute__((destructor)) static void unload(void) {
    stop_card_thread();
}

static int find_subscription(int32_t card, HWND window) {
    for (int i = 0; i < subscribed; ++i) {
        if (subscriptions[i].card == card && subscriptions[i].window == window)
            return i;
    }
    return -1;
}

static bool window_subscribed(HWND window) {
    for (int i = 0; i < subscribed; ++i) {
        if (subscriptions[i].window == window)
            return true;
    }
    return false;
}

int32_t GetNumCards(void) {
    return CARD_COUNT;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name) {
    /* The size given back counts the NUL; the name holds none before it. */
    static const char card_name[] = "Skeleton card";
    (void)reserved;
    if (card < 0 || card >= CARD_COUNT)
        return refuse(ERROR_BAD_CARD);
    if (!deviceId || !nameSize || !name)
        return refuse(ERROR_INVALID_PARAMETER);
    if (*nameSize < sizeof card_name)
        return refuse(ERROR_INSUFFICIENT_BUFFER);
    memcpy(name, card_name, sizeof card_name);
    *deviceId = CARD_DEVICE_ID;
    *nameSize = sizeof card_name;
    return 1;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    uint32_t error = 0;
    pthread_mutex_lock(&lock);
    if (card < 0 || card >= CARD_COUNT)
        error = ERROR_BAD_CARD;
    else if (!IsWindow(window))
        error = ERROR_INVALID_WINDOW_HANDLE;
    else if (ppiCount > CARD_PPIS || !data)
        error = ERROR_INVALID_PARAMETER;
    else if (window_subscribed(window))
        error = ERROR_ALREADY_EXISTS;
    else if (subscribed == MAX_SUBSCRIPTIONS)
        error = ERROR_NOT_ENOUGH_MEMORY;
    else if (!thread_running)
        error = start_card_thread();
    if (!error)
        subscriptions[subscribed++] =
            (struct subscription){card, window, message, context, ppiCount, data, 0};
    pthread_mutex_unlock(&lock);
    return error ? refuse(error) : 1;
}

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    if (card < 0 || card >= CARD_COUNT)
        return refuse(ERROR_BAD_CARD);
    pthread_mutex_lock(&lock);
    const int found = find_subscription(card, window);
    if (found >= 0)
        subscriptions[found] = subscriptions[--subscribed];
    const bool none_left = subscribed == 0;
    pthread_mutex_unlock(&lock);
    if (found < 0)
        return refuse(ERROR_NOT_FOUND);
    /* From here the thread never touches the subscription again; with the last one it ends. */
    if (none_left)
        stop_card_thread();
    return 1;
}
