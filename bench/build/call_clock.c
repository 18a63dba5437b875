/* A preload library that counts and times the C library's file-system calls
 * of a process between call_clock_start() and call_clock_stop(path); the
 * latter writes one line "name count nanoseconds" for each function called
 * meanwhile. bench_build.py --breakdown preloads it into its show-file
 * children, which call the two through ctypes around the timed work.
 *
 * Only calls that go through the dynamic linker are seen: those of the
 * core's modules, of the interpreter and of the libraries, not the calls the
 * C library makes inside itself (closedir's close, fopen's open). */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#define EACH_CALL(X)                                                                                        \
  X(open) X(open64) X(openat) X(openat64) X(close) X(fcntl) X(fcntl64) X(flock) X(fsync) X(fdatasync)         \
  X(mkdir) X(mkdirat) X(rmdir) X(unlink) X(unlinkat) X(rename) X(renameat) X(renameat2) X(linkat)             \
  X(copy_file_range) X(read) X(write) X(pread64) X(fchmod) X(fchown) X(stat) X(stat64) X(lstat) X(lstat64)    \
  X(fstat) X(fstat64) X(fstatat) X(fstatat64) X(readlink) X(readlinkat) X(realpath) X(opendir) X(fdopendir)   \
  X(readdir) X(readdir64) X(closedir) X(getrandom)

/* The opens that create a file are counted apart from those that look one up. */
#define EACH_CREATING_OPEN(X) X(open) X(open64) X(openat) X(openat64)

#define AS_ENUM(name) CALL_##name,
#define AS_NAME(name) #name,
#define AS_CREATING_ENUM(name) CALL_##name##_creating,
#define AS_CREATING_NAME(name) #name "+O_CREAT",
enum { EACH_CALL(AS_ENUM) EACH_CREATING_OPEN(AS_CREATING_ENUM) CALLS };
static const char* const names[CALLS] = {EACH_CALL(AS_NAME) EACH_CREATING_OPEN(AS_CREATING_NAME)};

static atomic_int running;
static atomic_ulong counts[CALLS];
static atomic_ulong nanoseconds[CALLS];

static unsigned long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (unsigned long)t.tv_sec * 1000000000ul + (unsigned long)t.tv_nsec;
}

void call_clock_start(void) {
  for (int i = 0; i < CALLS; ++i) {
    atomic_store(&counts[i], 0);
    atomic_store(&nanoseconds[i], 0);
  }
  atomic_store(&running, 1);
}

int call_clock_stop(const char* path) {
  atomic_store(&running, 0);
  FILE* out = fopen(path, "w");
  if (out == NULL) return -1;
  for (int i = 0; i < CALLS; ++i) {
    if (atomic_load(&counts[i]) == 0) continue;
    fprintf(out, "%s %lu %lu\n", names[i], atomic_load(&counts[i]), atomic_load(&nanoseconds[i]));
  }
  return fclose(out);
}

/* The body of the wrapper of `name`: the next definition of `name` (the C
 * library's), timed while the clock runs and counted as call `index`.
 * Neither the clock nor the atomics touch errno, which the caller reads
 * after the call. */
#define TIMED_AS(index, name, ...)                                               \
  static __typeof__(&name) real;                                                 \
  if (real == NULL) real = (__typeof__(&name))dlsym(RTLD_NEXT, #name);           \
  if (!atomic_load_explicit(&running, memory_order_relaxed)) return real(__VA_ARGS__); \
  const unsigned long start = now();                                             \
  __typeof__(real(__VA_ARGS__)) result = real(__VA_ARGS__);                      \
  atomic_fetch_add(&nanoseconds[index], now() - start);                          \
  atomic_fetch_add(&counts[index], 1);                                           \
  return result

#define TIMED(name, ...) TIMED_AS(CALL_##name, name, __VA_ARGS__)

#define WRAP(ret, name, params, ...) \
  ret name params { TIMED(name, __VA_ARGS__); }

/* open's mode is read whether or not the caller passed one, as the C
 * library's own wrappers read it; without O_CREAT nothing looks at it. */
#define WRAP_OPEN(name, params, ...)                  \
  int name params {                                   \
    va_list list;                                     \
    va_start(list, flags);                            \
    const unsigned int mode = va_arg(list, unsigned int); \
    va_end(list);                                     \
    TIMED_AS(flags & O_CREAT ? CALL_##name##_creating : CALL_##name, name, __VA_ARGS__, mode); \
  }

/* fcntl's third argument, an int or a pointer, travels as a word. */
#define WRAP_FCNTL(name)                             \
  int name(int fd, int command, ...) {               \
    va_list list;                                    \
    va_start(list, command);                         \
    void* argument = va_arg(list, void*);            \
    va_end(list);                                    \
    TIMED(name, fd, command, argument);              \
  }

WRAP_OPEN(open, (const char* path, int flags, ...), path, flags)
WRAP_OPEN(open64, (const char* path, int flags, ...), path, flags)
WRAP_OPEN(openat, (int dir, const char* path, int flags, ...), dir, path, flags)
WRAP_OPEN(openat64, (int dir, const char* path, int flags, ...), dir, path, flags)
WRAP_FCNTL(fcntl)
WRAP_FCNTL(fcntl64)
WRAP(int, close, (int fd), fd)
WRAP(int, fsync, (int fd), fd)
WRAP(int, fdatasync, (int fd), fd)
WRAP(int, mkdir, (const char* path, mode_t mode), path, mode)
WRAP(int, mkdirat, (int dir, const char* path, mode_t mode), dir, path, mode)
WRAP(int, rmdir, (const char* path), path)
WRAP(int, unlink, (const char* path), path)
WRAP(int, unlinkat, (int dir, const char* path, int flags), dir, path, flags)
WRAP(int, rename, (const char* from, const char* to), from, to)
WRAP(int, renameat, (int from_dir, const char* from, int to_dir, const char* to), from_dir, from, to_dir, to)
WRAP(int, renameat2, (int from_dir, const char* from, int to_dir, const char* to, unsigned flags), from_dir, from,
     to_dir, to, flags)
WRAP(int, linkat, (int from_dir, const char* from, int to_dir, const char* to, int flags), from_dir, from, to_dir,
     to, flags)
WRAP(int, flock, (int fd, int operation), fd, operation)
WRAP(ssize_t, copy_file_range, (int in, off_t* in_at, int out, off_t* out_at, size_t size, unsigned flags), in,
     in_at, out, out_at, size, flags)
WRAP(ssize_t, read, (int fd, void* buffer, size_t size), fd, buffer, size)
WRAP(ssize_t, write, (int fd, const void* buffer, size_t size), fd, buffer, size)
WRAP(ssize_t, pread64, (int fd, void* buffer, size_t size, off_t at), fd, buffer, size, at)
WRAP(int, fchmod, (int fd, mode_t mode), fd, mode)
WRAP(int, fchown, (int fd, uid_t owner, gid_t group), fd, owner, group)
WRAP(int, stat, (const char* path, void* st), path, st)
WRAP(int, stat64, (const char* path, void* st), path, st)
WRAP(int, lstat, (const char* path, void* st), path, st)
WRAP(int, lstat64, (const char* path, void* st), path, st)
WRAP(int, fstat, (int fd, void* st), fd, st)
WRAP(int, fstat64, (int fd, void* st), fd, st)
WRAP(int, fstatat, (int dir, const char* path, void* st, int flags), dir, path, st, flags)
WRAP(int, fstatat64, (int dir, const char* path, void* st, int flags), dir, path, st, flags)
WRAP(ssize_t, readlink, (const char* path, char* buffer, size_t size), path, buffer, size)
WRAP(ssize_t, readlinkat, (int dir, const char* path, char* buffer, size_t size), dir, path, buffer, size)
WRAP(char*, realpath, (const char* path, char* resolved), path, resolved)
WRAP(DIR*, opendir, (const char* path), path)
WRAP(DIR*, fdopendir, (int fd), fd)
WRAP(struct dirent*, readdir, (DIR* dir), dir)
WRAP(struct dirent64*, readdir64, (DIR* dir), dir)
WRAP(int, closedir, (DIR* dir), dir)
WRAP(ssize_t, getrandom, (void* buffer, size_t size, unsigned flags), buffer, size, flags)
