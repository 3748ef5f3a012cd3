#include "import/buffer_pool.h"

#include <utility>

namespace ferrobake {

PooledBuffer::PooledBuffer(PooledBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), buf_(std::move(other.buf_)) {}

PooledBuffer::~PooledBuffer() {
  if (pool_ != nullptr) pool_->Put(std::move(buf_));
}

BufferPool::BufferPool(size_t buffer_size, size_t max_idle)
    : size_(buffer_size), max_idle_(max_idle) {}

BufferPool& BufferPool::Copy() {
  // Never destroyed: buffers may come back from threads still running at exit.
  static BufferPool* pool = new BufferPool(1 << 20, 4);
  return *pool;
}

BufferPool& BufferPool::Read() {
  static BufferPool* pool = new BufferPool(32 << 10, 16);
  return *pool;
}

PooledBuffer BufferPool::Get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::string buf = std::move(idle_.back());
      idle_.pop_back();
      return PooledBuffer(this, std::move(buf));
    }
    ++made_;
  }
  // resize_and_overwrite leaves the bytes uninitialised: every user writes
  // before it reads.
  std::string buf;
  buf.resize_and_overwrite(size_, [n = size_](char*, size_t) { return n; });
  return PooledBuffer(this, std::move(buf));
}

size_t BufferPool::made() const {
  std::lock_guard<std::mutex> lock(mu_);
  return made_;
}

void BufferPool::Put(std::string buf) {
  // A buffer whose storage was given away (moved into a message and not
  // swapped back) is no longer one of ours.
  if (buf.capacity() < size_) return;
  buf.resize_and_overwrite(size_, [n = size_](char*, size_t) { return n; });
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(buf));
}

}  // namespace ferrobake
