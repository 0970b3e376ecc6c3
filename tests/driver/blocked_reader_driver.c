/*
 * A driver library with a control thread that waits in fgets() on a FIFO nobody writes, and a
 * second thread that keeps running in the library's own code: both ordinary, and both still there
 * when the program ends. Built three ways:
 *   - as it is: the program must exit promptly and cleanly on it;
 *   - LACKS_UNSUBSCRIBE: without IRQMsgUnsubscribe, so the program refuses it while the threads
 *     run;
 *   - UNSUBSCRIBE_WAITS_FOR_READER: IRQMsgUnsubscribe waits for a lock that the reader holds for
 *     as long as it waits, so an unsubscribe never returns.
 */
#include "mirdax.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t readerLock = PTHREAD_MUTEX_INITIALIZER;
static sem_t readerWaits;
static volatile unsigned long ticks;

static FILE *openFifo(void) {
    char folder[] = "/tmp/quorvel-reader-XXXXXX";
    if (!mkdtemp(folder))
        return NULL;
    char path[sizeof folder + 8];
    snprintf(path, sizeof path, "%s/fifo", folder);
    FILE *fifo = NULL;
    if (mkfifo(path, 0600) == 0) {
        /* Read and write: the open does not wait for a writer, and the read never sees an end. */
        fifo = fopen(path, "r+");
        unlink(path);
    }
    rmdir(folder);
    return fifo;
}

static void *readControl(void *unused) {
    (void)unused;
    FILE *fifo = openFifo();
    pthread_mutex_lock(&readerLock);
    if (fifo)
        flockfile(fifo); /* held by fgets too; taken here so that the start can wait for it */
    sem_post(&readerWaits);
    if (fifo) {
        char command[128];
        while (fgets(command, sizeof command, fifo)) {
        }
    }
    pthread_mutex_unlock(&readerLock);
    return NULL;
}

static void *tick(void *unused) {
    (void)unused;
    for (;;) {
        ++ticks;
#ifdef LACKS_UNSUBSCRIBE
        sched_yield(); /* back in the library's code at once, for the short while it is loaded */
#else
        usleep(1000);
#endif
    }
    return NULL;
}

__attribute__((constructor)) static void startThreads(void) {
    sem_init(&readerWaits, 0, 0);
    pthread_t reader, ticker;
    pthread_create(&reader, NULL, readControl, NULL);
    pthread_create(&ticker, NULL, tick, NULL);
    /* Loaded only once the reader holds its stream and its lock. */
    while (sem_wait(&readerWaits) != 0) {
    }
}

int32_t GetNumCards(void) {
    /* For a test of the program as a whole: the cards are being counted, so the program is up. */
    const char *counted = getenv("QUORVEL_TEST_COUNTED");
    if (counted)
        fclose(fopen(counted, "w"));
    return 1;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name) {
    (void)card, (void)reserved;
    static const char kName[] = "Reader";
    *deviceId = 0x0F1F;
    *nameSize = sizeof kName;
    memcpy(name, kName, sizeof kName);
    return 1;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    (void)card, (void)window, (void)message, (void)context, (void)ppiCount, (void)data;
    return 1;
}

#ifndef LACKS_UNSUBSCRIBE
int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    (void)card, (void)window;
#ifdef UNSUBSCRIBE_WAITS_FOR_READER
    pthread_mutex_lock(&readerLock);
    pthread_mutex_unlock(&readerLock);
#endif
    return 1;
}
#endif
