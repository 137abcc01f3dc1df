#ifndef MOVARA_H
#define MOVARA_H

/* Public interface of movara. Compiles as C99 and as C++. */

#if defined(MOVARA_BUILDING)
#define MOVARA_API __attribute__((visibility("default")))
#else
#define MOVARA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* MOVARA_H */
