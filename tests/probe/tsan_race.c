/* Linked into a sound library built with ThreadSanitizer: two threads of its own, started as it
   loads, bump one counter without a lock, the race the sanitizer reports in every process that
   loads it. */
#include <pthread.h>
#include <unistd.h>

static int unlocked_count;

static void *bump(void *unused) {
    (void)unused;
    for (int i = 0; i < 100; ++i) {
        ++unlocked_count;
        usleep(100);
    }
    return NULL;
}

__attribute__((constructor)) static void start_race(void) {
    pthread_t first, second;
    if (pthread_create(&first, NULL, bump, NULL) == 0)
        pthread_detach(first);
    if (pthread_create(&second, NULL, bump, NULL) == 0)
        pthread_detach(second);
}
