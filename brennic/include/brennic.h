#ifndef BRENNIC_H
#define BRENNIC_H

/* Public interface of brennic. Compiles as C99 and as C++. */

#if defined(BRENNIC_BUILDING)
#define BRENNIC_API __attribute__((visibility("default")))
#else
#define BRENNIC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* BRENNIC_H */
