// Owners for descriptors, stdio streams and pipes: every early return closes
// what it opened.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept { reset(o.release()); return *this; }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }

private:
    int fd_ = -1;
};

struct FileCloser { void operator()(FILE *f) const { if (f) fclose(f); } };
struct PipeCloser { void operator()(FILE *f) const { if (f) pclose(f); } };
struct FreeDeleter { void operator()(void *p) const { free(p); } };

using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;
template <typename T> using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// A zero-filled heap block, or empty when there is no memory.
template <typename T = unsigned char>
inline UniqueMalloc<T> UPDATE_ZeroAlloc(size_t bytes) { return UniqueMalloc<T>(static_cast<T *>(calloc(1, bytes))); }
