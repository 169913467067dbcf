// ThreadSanitizer builds only. Debian's librdkafka makes its threads, mutexes and condition
// variables with glibc's C11 <threads.h> functions, which this compiler's ThreadSanitizer does
// not intercept: it never learns of those threads (their first malloc crashes) nor of their
// locks (every hand-over looks like a race). Defined in the executable, these versions take
// precedence over glibc's and forward to the POSIX calls the sanitizer does intercept.
//
// librdkafka's own atomics (reference counts, queue hand-overs) are not instrumented either, so
// reports with librdkafka on either side are suppressed; races between the service's own
// threads (message loop, committers, Close) are still reported.

#include <errno.h>
#include <pthread.h>
#include <threads.h>

#include <cstdint>
#include <new>

namespace {

struct Start {
  thrd_start_t func;
  void* arg;
};

void* Trampoline(void* p) {
  Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  // glibc's thrd_join turns the pointer back into the int.
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(s.func(s.arg)));
}

int FromErrno(int e) {
  if (e == 0) return thrd_success;
  if (e == ETIMEDOUT) return thrd_timedout;
  if (e == EBUSY) return thrd_busy;
  if (e == ENOMEM) return thrd_nomem;
  return thrd_error;
}

pthread_mutex_t* P(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* P(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

static_assert(sizeof(mtx_t) >= sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) >= sizeof(pthread_cond_t));
static_assert(sizeof(thrd_t) == sizeof(pthread_t));

}  // namespace

extern "C" {

const char* __tsan_default_suppressions() { return "race:librdkafka.so.1\n"; }

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* s = new (std::nothrow) Start{func, arg};
  if (s == nullptr) return thrd_nomem;
  pthread_t t;
  int e = pthread_create(&t, nullptr, &Trampoline, s);
  if (e != 0) {
    delete s;
    return FromErrno(e);
  }
  *thr = t;
  return thrd_success;
}

int thrd_join(thrd_t thr, int* res) {
  void* r = nullptr;
  int e = pthread_join(thr, &r);
  if (e == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<std::intptr_t>(r));
  return FromErrno(e);
}

int thrd_detach(thrd_t thr) { return FromErrno(pthread_detach(thr)); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if ((type & mtx_recursive) != 0) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  int e = pthread_mutex_init(P(m), &a);
  pthread_mutexattr_destroy(&a);
  return FromErrno(e);
}
int mtx_lock(mtx_t* m) { return FromErrno(pthread_mutex_lock(P(m))); }
int mtx_trylock(mtx_t* m) { return FromErrno(pthread_mutex_trylock(P(m))); }
int mtx_timedlock(mtx_t* m, const struct timespec* ts) {
  return FromErrno(pthread_mutex_timedlock(P(m), ts));
}
int mtx_unlock(mtx_t* m) { return FromErrno(pthread_mutex_unlock(P(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(P(m)); }

int cnd_init(cnd_t* c) { return FromErrno(pthread_cond_init(P(c), nullptr)); }
int cnd_signal(cnd_t* c) { return FromErrno(pthread_cond_signal(P(c))); }
int cnd_broadcast(cnd_t* c) { return FromErrno(pthread_cond_broadcast(P(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return FromErrno(pthread_cond_wait(P(c), P(m))); }
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* ts) {
  return FromErrno(pthread_cond_timedwait(P(c), P(m), ts));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(P(c)); }

}  // extern "C"
