/* zv_kernel: the running kernel's version and the features it offers. */
#ifndef ZV_KERNEL_H
#define ZV_KERNEL_H

#include <cstdint>

#define ZV_KERNEL_TCP_FASTOPEN     1
#define ZV_KERNEL_SO_REUSEPORT     2
#define ZV_KERNEL_TCP_AUTOCORKING  4

/* (major << 16) + (minor << 8) + patch. */
#define ZV_KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))

/* Version of the running kernel; -1 when its release text is unreadable. */
extern int32_t zv_kernel_runver;

/* Encoded version from a release text such as "3.10.17-generic", or -1. */
int zv_kernel_version_parse(const char *release);
/* Encoded version of the running kernel, or -1. */
int zv_kernel_version(void);
int zv_kernel_init(void);
/* Feature bits for a version; autocorking is the kernel's corking switch (0/1). */
int zv_kernel_features_of(int32_t version, int autocorking);
/* Computes the features of zv_kernel_runver, stores them in
 * config->kernel_features and returns them. */
int zv_kernel_features(void);
/* Writes the names of the set features; returns how many were written. */
int zv_kernel_features_print(char *buffer, int size);

#endif
