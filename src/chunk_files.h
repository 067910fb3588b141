// The files of a checkpoint folder: the hash that a chunk carries of its contents, a write
// that never follows a link and never shares a temporary name with another caller, and a
// read that refuses links, files that are not regular and files of another user. Calling
// thread only; no R API.
#ifndef TARNWICK_CHUNK_FILES_H
#define TARNWICK_CHUNK_FILES_H

#include <stddef.h>
#include <stdint.h>

namespace tarnwick {

// FNV-1a over the bytes, from the state h (the offset basis for a fresh hash). Any change
// of one byte changes the result: every step is a bijection of the state.
constexpr uint64_t hash_basis = 0xcbf29ce484222325ULL;
uint64_t hash_bytes(const unsigned char *bytes, size_t len, uint64_t h = hash_basis);

// Writes the bytes to `path`: into a file beside it created exclusively (mode 0600, a
// fresh name that no link can occupy), synced, then renamed over `path`. False, with the
// reason in err, when any step fails (the temporary file is removed).
bool put_file(const char *path, const unsigned char *bytes, size_t len, char *err, size_t err_size);

// Opens a chunk file for reading, without following a link; it must be a regular file of
// this user. Returns the descriptor and its size, or -1 with the reason in err.
int open_chunk(const char *path, size_t *size, char *err, size_t err_size);

// Reads exactly len bytes and checks that the file ends there.
bool read_all(int fd, unsigned char *bytes, size_t len);

}  // namespace tarnwick

#endif  // TARNWICK_CHUNK_FILES_H
