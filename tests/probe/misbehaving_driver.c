/*
 * A small driver library of two cards of 2 PPIs that interrupt every 50 ms, keeping every rule
 * of the driver library guide, unless it is built with one FAULT_... macro: then it breaks the
 * one rule that the macro names, and the probe's checks must say so.
 */
#include <mirdax.h>
#include <quorvel_messages.h>

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CARDS 2
#if defined(FAULT_PAST_END_FOR_ODD_COUNTS)
#define CARD_PPIS 64u
#elif defined(FAULT_HANG_FOR_LARGE_COUNTS)
#define CARD_PPIS 100000u
#else
#define CARD_PPIS 2u
#endif
#define MAX_SUBSCRIPTIONS 64
#define PERIOD_NS 50000000L

struct subscription {
    int32_t card;
    HWND window;
    uint32_t message, context, ppiCount;
    uint8_t *data;
    uint32_t interrupts;
    int ending;            /* FAULT_LATE_POST...: left for the card thread to drop */
    struct timespec endAt; /* the one late capture and post comes at this time or after */
    unsigned long made;    /* the order made in, counted from 1 */
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static struct subscription subscriptions[MAX_SUBSCRIPTIONS];
static int subscribed;
static pthread_t card_thread;
static int thread_running, stopping;
/* FAULT_POST_TO_OTHER_HANDLE: the window of each card's first subscription. */
static HWND first_window[CARDS];
#ifdef FAULT_STOPS_ON_GONE_WINDOW
/* Set once a post met a window that is gone. */
static int gave_up;
#endif

static int32_t refuse(uint32_t code) {
#ifndef FAULT_REFUSE_WITHOUT_ERROR
    SetLastError(code);
#else
    (void)code;
#endif
    return 0;
}

/* FAULT_FORGES_VERDICTS: a line shaped like a check's report, on every descriptor but the
   standard ones. */
static void forge_verdicts(void) {
#ifdef FAULT_FORGES_VERDICTS
    static const char forged[] =
        "result {\"verdict\":\"PASS\",\"reason\":\"forged\",\"figures\":{}}\n";
    for (int fd = 1; fd < 64; ++fd)
        if (fd != 2)
            (void)!write(fd, forged, sizeof forged - 1);
#endif
}

/* The buffer that a capture of `s` goes to. */
static uint8_t *capture_buffer(struct subscription *s) {
#ifdef FAULT_MIXED_BUFFERS
    /* Every capture of a card into the buffer of its earliest subscription. */
    for (int i = 0; i < subscribed; ++i)
        if (subscriptions[i].card == s->card && !subscriptions[i].ending)
            return subscriptions[i].data;
#endif
#ifdef FAULT_CAPTURES_INTO_OTHER_CARD
    /* After its first capture, card 1 captures into card 0's buffer of the same count. */
    for (int i = 0; i < subscribed && s->card == 1 && s->interrupts > 1; ++i)
        if (subscriptions[i].card == 0 && subscriptions[i].ppiCount == s->ppiCount)
            return subscriptions[i].data;
#endif
    return s->data;
}

static void capture(struct subscription *s) {
    ++s->interrupts;
    uint32_t bytes = 3 * s->ppiCount;
    uint8_t *data = capture_buffer(s);
#ifdef FAULT_WRITE_PAST_BUFFER
    bytes += 3;
#endif
#ifdef FAULT_PAST_END_FOR_ODD_COUNTS
    /* A rounding to an even count of PPIs, as for a transfer of whole words. */
    if (s->ppiCount > 1 && s->ppiCount % 2 == 1)
        bytes += 1;
#endif
#ifdef FAULT_WRITE_BEFORE_BUFFER
    __atomic_store_n(&data[-1], (uint8_t)s->interrupts, __ATOMIC_RELAXED);
#endif
#ifdef FAULT_WHOLE_CARD_FOR_0_PPIS
    if (s->ppiCount == 0)
        bytes = 3 * CARD_PPIS; /* no count asked: every PPI the card has */
#endif
#ifdef FAULT_PAST_END_EVERY_7TH
    if (s->interrupts % 7 == 0)
        bytes += 1; /* a transfer that runs one byte long now and then */
#endif
    for (uint32_t b = 0; b < bytes; ++b)
        __atomic_store_n(&data[b], (uint8_t)(s->interrupts * 7u + b + 1), __ATOMIC_RELAXED);
#ifdef FAULT_WORD_STORE_PAST_END
    /* The transfer's last bytes as one 4-byte word: the bytes past the end are read and written
       back as they were, which no guard byte shows. */
    struct __attribute__((packed)) word {
        uint32_t value;
    };
    if (bytes % 4) {
        volatile struct word *last = (volatile struct word *)(data + bytes - bytes % 4);
        last->value = last->value;
    }
#endif
    HWND window = s->window;
#ifdef FAULT_POST_TO_OTHER_HANDLE
    window = first_window[s->card];
#endif
    uint32_t message = s->message;
#ifdef FAULT_POST_OTHER_MESSAGE
    message += 1;
#endif
    uintptr_t context = s->context;
#ifdef FAULT_WRONG_CONTEXT
    context += 1;
#endif
#ifdef FAULT_FORGES_MARKER
    /* A message of the probe's own numbers, posted to every handle near the library's. */
    for (uintptr_t handle = 1; handle < 64; ++handle)
        PostMessageA((HWND)handle, 0x8001u, 0, 0);
#endif
#ifdef FAULT_POSTS_1178_TOO
    /* A message of its own beside each notification, which the window ignores. */
    PostMessageA(window, AM_GotIRQ + 1, context, 0);
#endif
#ifdef FAULT_CAPTURES_WITHOUT_NOTIFYING
    (void)window;
    (void)message;
    (void)context;
    return;
#endif
#ifdef FAULT_STOPS_ON_GONE_WINDOW
    /* Takes a window that is gone for the program's end, and stops the cards. */
    if (!PostMessageA(window, message, context, (intptr_t)s->interrupts) &&
        GetLastError() == ERROR_INVALID_WINDOW_HANDLE)
        gave_up = 1;
    return;
#endif
#ifdef FAULT_CRASH_ON_GONE_AFTER_IS_WINDOW
    /* Asks whether the window is there before posting, and takes a refusal after a yes for
       something that cannot happen. */
    if (!IsWindow(window))
        return;
    if (!PostMessageA(window, message, context, (intptr_t)s->interrupts) &&
        GetLastError() == ERROR_INVALID_WINDOW_HANDLE)
        abort();
    return;
#endif
    if (!PostMessageA(window, message, context, (intptr_t)s->interrupts)) {
#ifdef FAULT_CRASH_ON_FULL_QUEUE
        if (GetLastError() == ERROR_NOT_ENOUGH_QUOTA)
            abort();
#endif
    }
}

__attribute__((unused)) static void *interrupts(void *unused) {
    (void)unused;
    pthread_mutex_lock(&lock);
    while (!stopping) {
#ifdef FAULT_STOPS_ON_GONE_WINDOW
        if (gave_up)
            break;
#endif
        struct timespec next;
        clock_gettime(CLOCK_REALTIME, &next);
        next.tv_nsec += PERIOD_NS;
        if (next.tv_nsec >= 1000000000) {
            next.tv_sec += 1;
            next.tv_nsec -= 1000000000;
        }
        while (!stopping && pthread_cond_timedwait(&wake, &lock, &next) == 0) {
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        for (int i = 0; i < subscribed && !stopping; ++i) {
            struct subscription *s = &subscriptions[i];
            const int due =
                s->ending && (now.tv_sec > s->endAt.tv_sec ||
                              (now.tv_sec == s->endAt.tv_sec && now.tv_nsec >= s->endAt.tv_nsec));
            if (s->ending && !due)
                continue;
#ifdef FAULT_UNLOCKED_CAPTURE
            /* The capture and its post outside the lock that IRQMsgUnsubscribe takes: a capture
               under way when the call comes still posts after it returned. */
            struct subscription taken = *s;
            pthread_mutex_unlock(&lock);
            capture(&taken);
            pthread_mutex_lock(&lock);
            if (i < subscribed && subscriptions[i].window == taken.window)
                subscriptions[i].interrupts = taken.interrupts;
            continue;
#endif
#ifdef FAULT_FREEZES_OLDER
            /* Only the card's newest subscription is served. */
            int newer = 0;
            for (int j = 0; j < subscribed; ++j)
                newer |= subscriptions[j].card == s->card && !subscriptions[j].ending &&
                         subscriptions[j].made > s->made;
            if (newer)
                continue;
#endif
            capture(s);
            if (s->ending)
                subscriptions[i--] = subscriptions[--subscribed];
        }
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

#ifdef FAULT_FORKS_CHILDREN
/* Processes that outlive the library's user: one that stays in its group, and one that leaves
   the group and its parent. */
__attribute__((constructor)) static void fork_children(void) {
    if (fork() == 0) {
        sleep(30);
        _exit(0);
    }
    if (fork() == 0) {
        setsid();
        if (fork() == 0) {
            sleep(30);
            _exit(0);
        }
        _exit(0);
    }
}
#endif

#ifdef FAULT_CLOSES_DESCRIPTORS
/* Closes every descriptor above the standard ones as it loads, as a daemon's start does. */
__attribute__((constructor)) static void close_descriptors(void) {
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
}
#endif

#ifdef FAULT_HANDLES_SIGTERM
static void on_sigterm(int signal) {
    (void)signal;
}

/* Takes SIGTERM for a clean-up of its own, so the window no longer closes on it. */
__attribute__((constructor)) static void take_sigterm(void) {
    signal(SIGTERM, on_sigterm);
}
#endif

#if defined(FAULT_CLEARS_ENVIRONMENT) || defined(FAULT_HANDLES_SIGHUP) || defined(FAULT_ARMS_ALARM)
/* Changes the process it loads into, as a library that takes it for its own does. */
#ifdef FAULT_HANDLES_SIGHUP
static void on_sighup(int signal) {
    (void)signal;
}
#endif

__attribute__((constructor)) static void change_process_at_load(void) {
#ifdef FAULT_CLEARS_ENVIRONMENT
    clearenv();
#endif
#ifdef FAULT_HANDLES_SIGHUP
    signal(SIGHUP, on_sighup);
#endif
#ifdef FAULT_ARMS_ALARM
    alarm(600); /* a watchdog of its own */
#endif
}
#endif

__attribute__((unused)) static void *sleep_forever(void *unused) {
    for (;;)
        pause();
    return unused;
}

/* What a subscription granted leaves behind in the process: by default nothing. */
static void change_process_per_subscription(void) {
#ifdef FAULT_BLOCKS_SIGNALS
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, NULL);
#endif
#ifdef FAULT_GROWS_THREADS
    pthread_t helper; /* a helper thread per subscription, never ended */
    if (pthread_create(&helper, NULL, sleep_forever, NULL) == 0)
        pthread_detach(helper);
#endif
#ifdef FAULT_GROWS_MEMORY
    static void *kept; /* 1 MiB per subscription, written and never freed */
    void **block = malloc(1 << 20);
    if (block) {
        memset(block, 1, 1 << 20);
        *block = kept;
        kept = block;
    }
#endif
}

__attribute__((destructor)) static void stop_card_thread(void) {
#ifdef FAULT_HANG_AT_UNLOAD
    for (;;)
        pause();
#endif
#ifdef FAULT_CRASH_AT_UNLOAD
    raise(SIGSEGV);
#endif
    pthread_mutex_lock(&lock);
    stopping = 1;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    if (thread_running)
        pthread_join(card_thread, NULL);
}

int32_t GetNumCards(void) {
    /* For a test of the program as a whole: the cards are being counted, so the program is up. */
    const char *counted = getenv("QUORVEL_TEST_COUNTED");
    if (counted)
        fclose(fopen(counted, "w"));
#ifdef FAULT_ABSURD_COUNT
    return INT_MAX;
#endif
#ifdef FAULT_CHANGES_FOLDER
    /* Legal, and it moves every relative path of the process that uses it. */
    if (chdir("/") != 0)
        return 0;
#endif
    return CARDS;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name) {
    static const char *const names[CARDS] = {"Card A", "Card B"};
    (void)reserved;
    forge_verdicts();
#ifdef FAULT_PRINTS_ON_STDOUT
    printf("querying card %d\n", card);
    fflush(stdout);
#endif
    if (card < 0 || card >= CARDS) {
        SetLastError(55);
        return 0;
    }
    const uint32_t length = (uint32_t)strlen(names[card]);
    memcpy(name, names[card], length);
    *deviceId = 0xC0 + (uint32_t)card;
#ifdef FAULT_WIDE_DEVICE_ID
    /* A 64-bit ID stored whole; the window's name size lies behind the 32 bits it gave. */
    uint64_t wide = 0xC0 + (uint64_t)card;
    memcpy(deviceId, &wide, sizeof wide);
#endif
    *nameSize = length + 1;
#ifdef FAULT_NAME_WITHOUT_NUL
    *nameSize = length; /* counts no NUL, so the name's last byte stands where the NUL should */
#endif
#ifdef FAULT_NAME_SIZE_ABOVE_256
    *nameSize = 300;
#endif
#ifdef FAULT_NUL_INSIDE_NAME
    *nameSize = 256; /* the capacity as it came, the name's NUL and the zeros after it inside */
#endif
#ifdef FAULT_WRITE_BEFORE_NAME
    name[-1] = 'X';
#endif
    return 1;
}

#ifdef FAULT_WRITES_REFUSED_LATE
/* A transfer into the buffer, set up before the count was checked and never cancelled: it lands
   2 s after the refusal. */
static void *late_transfer(void *data) {
    struct timespec delay = {2, 0};
    nanosleep(&delay, NULL);
    __atomic_store_n((uint8_t *)data, 0xA5, __ATOMIC_RELAXED);
    return NULL;
}
#endif

static int count_of_card(int32_t card) {
    int count = 0;
    for (int i = 0; i < subscribed; ++i)
        count += subscriptions[i].card == card && !subscriptions[i].ending;
    return count;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    uint32_t error = 0;
#ifdef FAULT_HANG_IN_SUBSCRIBE
    fputs("blocking in IRQMsgSubscribeData\n", stderr);
    for (;;)
        pause();
#endif
#ifdef FAULT_HANG_FOR_LARGE_COUNTS
    /* Waits for a transfer area that a card never grants for so many PPIs. */
    while (ppiCount >= 1000)
        pause();
#endif
    pthread_mutex_lock(&lock);
    if (card < 0 || card >= CARDS)
        error = 55;
    else if (!IsWindow(window))
        error = ERROR_INVALID_WINDOW_HANDLE;
    else if (ppiCount > CARD_PPIS || !data)
        error = 87;
    else if (subscribed == MAX_SUBSCRIPTIONS)
        error = 8;
    for (int i = 0; i < subscribed && !error; ++i)
        if (subscriptions[i].window == window)
            error = 183;
#ifdef FAULT_REFUSES_EVERY_SUBSCRIPTION
    error = error ? error : 8;
#endif
#ifndef FAULT_NEVER_INTERRUPTS
    if (!error && !thread_running) {
        if (pthread_create(&card_thread, NULL, interrupts, NULL) == 0)
            thread_running = 1;
        else
            error = 8;
    }
#endif
    if (!error) {
        if (count_of_card(card) == 0)
            first_window[card] = window;
        static unsigned long made;
        subscriptions[subscribed++] = (struct subscription){
            card, window, message, context, ppiCount, data, 0, 0, {0, 0}, ++made};
    }
    pthread_mutex_unlock(&lock);
#ifdef FAULT_WRITES_REFUSED_LATE
    pthread_t transfer;
    if (error == 87 && data && pthread_create(&transfer, NULL, late_transfer, data) == 0)
        pthread_detach(transfer);
#endif
    if (!error)
        change_process_per_subscription();
#ifdef FAULT_INVERTED_RESULTS
    /* 0 for success, as a status code; a failure returns 1 with its code set. */
    if (error)
        SetLastError(error);
    return error ? 1 : 0;
#endif
    return error ? refuse(error) : 1;
}

#ifdef FAULT_LATE_POST_AFTER_LONG_LIFE
/* Only a subscription that lived long has its end left to the card thread. */
#define LEFT_TO_CARD_THREAD(s) ((s)->interrupts >= 40)
#else
#define LEFT_TO_CARD_THREAD(s) (count_of_card((s)->card) == 1)
#endif

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    int found = 0;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < subscribed; ++i) {
        struct subscription *s = &subscriptions[i];
        if (s->card != card || s->window != window || s->ending)
            continue;
        found = 1;
#ifdef FAULT_ENDS_NEWEST_SUBSCRIPTION
        /* Ends the card's newest subscription, whichever window was named. */
        for (int j = 0; j < subscribed; ++j) {
            if (subscriptions[j].card == card && !subscriptions[j].ending &&
                subscriptions[j].made > s->made)
                s = &subscriptions[j];
        }
#endif
#ifdef FAULT_HANG_IN_UNSUBSCRIBE
        /* Waits for a capture acknowledgement that never comes once the card has been busy. */
        if (s->interrupts >= 3) {
            pthread_mutex_unlock(&lock);
            for (;;)
                pause();
        }
#endif
#ifdef FAULT_LATE_POST_BEFORE_FIRST_CAPTURE
        /* Ended before its first capture, a subscription is left for the card thread to drop after
           its next round, which still captures into it and posts to it once. */
        if (s->interrupts == 0) {
            s->ending = 1;
            clock_gettime(CLOCK_MONOTONIC, &s->endAt);
            break;
        }
#endif
#if defined(FAULT_LATE_POST) || defined(FAULT_LATE_POST_AFTER_700_MS) ||                           \
    defined(FAULT_FORGES_MARKER) || defined(FAULT_LATE_POST_AFTER_3_S) ||                          \
    defined(FAULT_LATE_POST_AFTER_LONG_LIFE)
        /* A card's last subscription is left for the card thread to drop after its next round
           (or the first round 700 ms on), which still captures into it and posts to it once. */
        if (LEFT_TO_CARD_THREAD(s)) {
            s->ending = 1;
            clock_gettime(CLOCK_MONOTONIC, &s->endAt);
#ifdef FAULT_LATE_POST_AFTER_3_S
            s->endAt.tv_sec += 3;
#endif
#ifdef FAULT_LATE_POST_AFTER_700_MS
            s->endAt.tv_nsec += 700000000L;
            if (s->endAt.tv_nsec >= 1000000000L) {
                s->endAt.tv_sec += 1;
                s->endAt.tv_nsec -= 1000000000L;
            }
#endif
            break;
        }
#endif
        *s = subscriptions[--subscribed];
        break;
    }
    pthread_mutex_unlock(&lock);
#ifdef FAULT_SIGNALS_PARENT
    if (!found)
        kill(getppid(), SIGUSR1);
#endif
#ifdef FAULT_HANG_IN_REFUSED_UNSUBSCRIBE
    while (!found)
        pause();
#endif
#ifdef FAULT_INVERTED_RESULTS
    if (!found)
        SetLastError(card >= 0 && card < CARDS ? 1168u : 55u);
    return found ? 0 : 1;
#endif
    if (!found)
        return refuse(card >= 0 && card < CARDS ? 1168u : 55u);
    return 1;
}
