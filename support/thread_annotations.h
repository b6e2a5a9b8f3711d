// Lock annotations that clang's -Wthread-safety checks at compile time: which
// lock guards which field, and which functions take or need a lock. Other
// compilers see empty macros.
//
// std::mutex itself carries no annotation in every standard library, so the
// guarded records use MUTEX (a std::mutex that says it is a lock) and
// MUTEX_GUARD (its scoped holder, like std::lock_guard):
//     MUTEX lock;
//     int count GK_GUARDED_BY(lock) = 0;
//     { MUTEX_GUARD hold(lock); ++count; }
#ifndef GK_SUPPORT_THREAD_ANNOTATIONS_H
#define GK_SUPPORT_THREAD_ANNOTATIONS_H

#include <mutex>

#if defined(__clang__)
#define GK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define GK_THREAD_ANNOTATION(x)
#endif

#define GK_CAPABILITY(name) GK_THREAD_ANNOTATION(capability(name))
#define GK_SCOPED_CAPABILITY GK_THREAD_ANNOTATION(scoped_lockable)
#define GK_GUARDED_BY(lock) GK_THREAD_ANNOTATION(guarded_by(lock))
#define GK_REQUIRES(...) GK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define GK_ACQUIRE(...) GK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define GK_RELEASE(...) GK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define GK_TRY_ACQUIRE(...) GK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define GK_EXCLUDES(...) GK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For a function whose locking the analysis cannot follow; say why beside it.
#define GK_NO_THREAD_SAFETY_ANALYSIS GK_THREAD_ANNOTATION(no_thread_safety_analysis)

class GK_CAPABILITY("mutex") MUTEX {
 public:
  void lock() GK_ACQUIRE() { m_.lock(); }
  void unlock() GK_RELEASE() { m_.unlock(); }
  bool try_lock() GK_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

class GK_SCOPED_CAPABILITY MUTEX_GUARD {
 public:
  explicit MUTEX_GUARD(MUTEX& m) GK_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MUTEX_GUARD() GK_RELEASE() { m_.unlock(); }
  MUTEX_GUARD(const MUTEX_GUARD&) = delete;
  MUTEX_GUARD& operator=(const MUTEX_GUARD&) = delete;

 private:
  MUTEX& m_;
};

#endif  // GK_SUPPORT_THREAD_ANNOTATIONS_H
