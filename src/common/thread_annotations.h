#pragma once

// Annotations for clang's thread-safety analysis (-Wthread-safety): they let the compiler check
// that a field is only touched with its mutex held and that a function's locking contract is kept.
// Under compilers without the attributes (g++) every macro expands to nothing.
//
// Use them on the types of common/mutex.h:
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void BumpLocked() REQUIRES(mu_);   // the caller holds mu_
//   void Bump() EXCLUDES(mu_);         // takes mu_ itself

#if defined(__clang__)
#define AGG_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define AGG_THREAD_ANNOTATION_(x)
#endif

// A class whose instances are locks (a mutex).
#ifndef CAPABILITY
#define CAPABILITY(x) AGG_THREAD_ANNOTATION_(capability(x))
#endif

// An RAII class that holds a lock for its lifetime (a scoped lock).
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY AGG_THREAD_ANNOTATION_(scoped_lockable)
#endif

// A field read or written only with the given lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) AGG_THREAD_ANNOTATION_(guarded_by(x))
#endif

// A pointer whose pointee is read or written only with the given lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) AGG_THREAD_ANNOTATION_(pt_guarded_by(x))
#endif

// Lock order: this lock is taken after (or before) the given ones.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) AGG_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#endif

#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) AGG_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#endif

// The caller must hold the given locks (exclusively, or at least shared).
#ifndef REQUIRES
#define REQUIRES(...) AGG_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#endif

#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) AGG_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#endif

// The function takes (or releases) the given locks, or `this` when none is named, and returns
// with them held (or released).
#ifndef ACQUIRE
#define ACQUIRE(...) AGG_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#endif

#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) AGG_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) AGG_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#endif

#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) AGG_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#endif

// The function tries to take the lock; the first argument is the return value meaning success.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) AGG_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#endif

#ifndef TRY_ACQUIRE_SHARED
#define TRY_ACQUIRE_SHARED(...) AGG_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#endif

// The caller must not hold the given locks (the function takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) AGG_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#endif

// Checks at run time that the lock is held, and tells the analysis so from here on.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) AGG_THREAD_ANNOTATION_(assert_capability(x))
#endif

#ifndef ASSERT_SHARED_CAPABILITY
#define ASSERT_SHARED_CAPABILITY(x) AGG_THREAD_ANNOTATION_(assert_shared_capability(x))
#endif

// The function returns a reference to the given lock.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) AGG_THREAD_ANNOTATION_(lock_returned(x))
#endif

// Turns the analysis off for one function. Use it only where a correct pattern is beyond the
// analysis, and say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS AGG_THREAD_ANNOTATION_(no_thread_safety_analysis)
#endif
