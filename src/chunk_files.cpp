// Files of a checkpoint folder (see chunk_files.h): written through a fresh file that only
// this call can have created, renamed into place; read only when they are regular files of
// this user, never through a link. Plain POSIX calls; no R API.
#include "chunk_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// A different suffix for every attempt of this process: its pid, the clock and a counter,
// mixed. Not secret: the exclusive creation, not the name, keeps a planted file out.
uint64_t next_suffix() {
  static uint64_t counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t z = ((uint64_t)getpid() << 40) ^ ((uint64_t)ts.tv_sec << 20) ^ (uint64_t)ts.tv_nsec ^
               (++counter * 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void say(char *err, size_t size, const char *what, const char *path, int code) {
  snprintf(err, size, "%s '%s': %s", what, path, strerror(code));
}

}  // namespace

namespace tarnwick {

uint64_t hash_bytes(const unsigned char *bytes, size_t len, uint64_t h) {
  for (size_t k = 0; k < len; ++k) {
    h ^= bytes[k];
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool put_file(const char *path, const unsigned char *bytes, size_t len, char *err,
              size_t err_size) {
  char tmp[4200];
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    if (snprintf(tmp, sizeof tmp, "%s.partial-%016llx", path, (unsigned long long)next_suffix()) >=
        (int)sizeof tmp) {
      snprintf(err, err_size, "the path '%s' is too long", path);
      return false;
    }
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      say(err, err_size, "cannot create", tmp, errno);
      return false;
    }
  }
  if (fd < 0) {
    snprintf(err, err_size, "cannot create a file beside '%s' that does not exist yet", path);
    return false;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd, bytes + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int code = w < 0 ? errno : ENOSPC;
      close(fd);
      unlink(tmp);
      say(err, err_size, "cannot write", tmp, code);
      return false;
    }
    done += (size_t)w;
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int code = errno;
    unlink(tmp);
    say(err, err_size, "cannot write", tmp, code);
    return false;
  }
  // rename() replaces a link at `path` itself, never the file it points to.
  if (rename(tmp, path) != 0) {
    const int code = errno;
    unlink(tmp);
    say(err, err_size, "cannot rename the new file to", path, code);
    return false;
  }
  return true;
}

int open_chunk(const char *path, size_t *size, char *err, size_t err_size) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP)
      snprintf(err, err_size, "it is a symbolic link, and chunks are never read through one");
    else
      snprintf(err, err_size, "it cannot be opened: %s", strerror(errno));
    return -1;
  }
  struct stat st;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0)
    why = "it cannot be examined";
  else if (!S_ISREG(st.st_mode))
    why = "it is not a regular file";
  else if (st.st_uid != geteuid())
    why = "it belongs to another user";
  if (why != nullptr) {
    snprintf(err, err_size, "%s", why);
    close(fd);
    return -1;
  }
  *size = (size_t)st.st_size;
  return fd;
}

bool read_all(int fd, unsigned char *bytes, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t r = read(fd, bytes + done, len - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += (size_t)r;
  }
  unsigned char extra;
  return read(fd, &extra, 1) == 0;
}

}  // namespace tarnwick
