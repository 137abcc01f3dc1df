// Holds an SDL mutex for one scope.
#ifndef MOVARA_BASE_SCOPED_LOCK_H
#define MOVARA_BASE_SCOPED_LOCK_H

#include <SDL.h>

namespace movara::detail {

// A null mutex (a caller who gave none) holds nothing.
class ScopedLock {
 public:
  explicit ScopedLock(SDL_mutex* m) : m_(m) {
    if (m_) SDL_mutexP(m_);
  }
  ~ScopedLock() {
    if (m_) SDL_mutexV(m_);
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  SDL_mutex* m_;
};

}  // namespace movara::detail

#endif  // MOVARA_BASE_SCOPED_LOCK_H
