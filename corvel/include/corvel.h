#ifndef CORVEL_H
#define CORVEL_H

/* Public interface of corvel. Compiles as C99 and as C++. */

#if defined(CORVEL_BUILDING)
#define CORVEL_API __attribute__((visibility("default")))
#else
#define CORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_H */
