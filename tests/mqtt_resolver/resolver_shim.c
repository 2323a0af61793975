/* A resolver for tests, preloaded in place of the system's getaddrinfo.
 * "six-four.zelvorn.test" answers ::1 then 127.0.0.1, "four-six.zelvorn.test"
 * the two the other way round; other names under ".zelvorn.test" answer
 * 127.0.0.1, after waiting while the test holds that name; numeric loopback addresses and "localhost" answer as usual
 * without a lookup; every other name is not found. No query ever leaves the
 * machine. The test reaches the hold through the functions below (dlsym).
 * With RESOLVER_SHIM_SLOW_MS set, "slow.zelvorn.test" takes that long and is
 * then not found: a resolver that cannot be reached, for benchmarks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static char held[256];
static int waiting;
static unsigned long made_up_lookups;

void resolver_shim_hold(const char* name) {
    pthread_mutex_lock(&lock);
    snprintf(held, sizeof held, "%s", name);
    pthread_mutex_unlock(&lock);
}

void resolver_shim_release(void) {
    pthread_mutex_lock(&lock);
    held[0] = '\0';
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Callers held right now. */
int resolver_shim_waiting(void) {
    pthread_mutex_lock(&lock);
    int n = waiting;
    pthread_mutex_unlock(&lock);
    return n;
}

/* Lookups of made-up names so far, held or not. */
unsigned long resolver_shim_lookups(void) {
    pthread_mutex_lock(&lock);
    unsigned long n = made_up_lookups;
    pthread_mutex_unlock(&lock);
    return n;
}

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static int ends_with(const char* s, const char* suffix) {
    size_t a = strlen(s), b = strlen(suffix);
    return a >= b && strcmp(s + a - b, suffix) == 0;
}

static int all_loopback(const struct addrinfo* ai) {
    for (; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const struct sockaddr_in* a = (const struct sockaddr_in*)ai->ai_addr;
            if ((ntohl(a->sin_addr.s_addr) >> 24) != 127) return 0;
        } else if (ai->ai_family == AF_INET6) {
            const struct sockaddr_in6* a = (const struct sockaddr_in6*)ai->ai_addr;
            if (memcmp(&a->sin6_addr, &in6addr_loopback, sizeof in6addr_loopback) != 0) return 0;
        } else {
            return 0;
        }
    }
    return 1;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    static getaddrinfo_fn real;
    if (!real) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    struct addrinfo h;
    if (hints) h = *hints;
    else memset(&h, 0, sizeof h);
    h.ai_flags = (h.ai_flags | AI_NUMERICHOST) & ~AI_ADDRCONFIG;
    if (!node) return real(node, service, &h, res);

    const char* slow = getenv("RESOLVER_SHIM_SLOW_MS");
    if (slow && strcmp(node, "slow.zelvorn.test") == 0) {
        long ms = atol(slow);
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0) {
        }
        return EAI_NONAME;
    }
    int six_four = strcmp(node, "six-four.zelvorn.test") == 0;
    if (six_four || strcmp(node, "four-six.zelvorn.test") == 0) {
        struct addrinfo* first = NULL;
        struct addrinfo* second = NULL;
        int rc = real(six_four ? "::1" : "127.0.0.1", service, &h, &first);
        if (rc != 0) return rc;
        if (real(six_four ? "127.0.0.1" : "::1", service, &h, &second) == 0) {
            struct addrinfo* last = first;
            while (last->ai_next) last = last->ai_next;
            last->ai_next = second; /* freeaddrinfo frees entry by entry */
        }
        *res = first;
        return 0;
    }
    if (ends_with(node, ".zelvorn.test")) {
        pthread_mutex_lock(&lock);
        ++made_up_lookups;
        while (held[0] && strcmp(held, node) == 0) {
            ++waiting;
            pthread_cond_wait(&changed, &lock);
            --waiting;
        }
        pthread_mutex_unlock(&lock);
        h.ai_family = AF_INET;
        return real("127.0.0.1", service, &h, res);
    }
    if (strcmp(node, "localhost") == 0) {
        h.ai_family = AF_INET;
        return real("127.0.0.1", service, &h, res);
    }
    int rc = real(node, service, &h, res);
    if (rc == 0 && !all_loopback(*res)) {
        freeaddrinfo(*res);
        *res = NULL;
        return EAI_NONAME;
    }
    return rc;
}
