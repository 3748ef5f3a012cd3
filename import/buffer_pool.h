// Process-wide pools of byte buffers of one fixed size: the 1 MiB copy
// buffers of blob writes and the 32 KiB read buffers of decompression.
//
// A user takes a buffer for the length of one copy or stream and gives it
// back (a blob copy of a stream takes two, one being read into while the
// other is lent to the connection, which lets go of it before the buffer is
// read into again); the pool makes a new one only when it is empty and keeps
// at most a few idle ones.
//
// Thread safety: Get and the return of a buffer may happen on any thread.

#ifndef FERROBAKE_IMPORT_BUFFER_POOL_H_
#define FERROBAKE_IMPORT_BUFFER_POOL_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ferrobake {

class BufferPool;

// A buffer on loan from a pool; returned when this handle is destroyed.
// The string's size is the pool's buffer size when handed out; users may
// change its size (never beyond its capacity, so nothing is reallocated)
// and it is restored on return.
class PooledBuffer {
 public:
  PooledBuffer(PooledBuffer&& other) noexcept;
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  PooledBuffer(const PooledBuffer&) = delete;
  ~PooledBuffer();

  std::string& get() { return buf_; }
  char* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::string buf) : pool_(pool), buf_(std::move(buf)) {}
  BufferPool* pool_;
  std::string buf_;
};

class BufferPool {
 public:
  // REQUIRES: buffer_size > 0.
  BufferPool(size_t buffer_size, size_t max_idle);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The pool of 1,048,576-byte blob copy buffers.
  static BufferPool& Copy();
  // The pool of 32,768-byte decompression read buffers.
  static BufferPool& Read();

  // A buffer of exactly buffer_size() bytes (contents unspecified).
  PooledBuffer Get();
  size_t buffer_size() const { return size_; }
  // Buffers made by this pool so far (tests check that buffers are reused).
  size_t made() const;

 private:
  friend class PooledBuffer;
  void Put(std::string buf);

  const size_t size_;
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::string> idle_;  // guarded by mu_
  size_t made_ = 0;                // guarded by mu_
};

}  // namespace ferrobake

#endif  // FERROBAKE_IMPORT_BUFFER_POOL_H_
