// Internal to the platform layer: the owner of an open file's descriptor (a POSIX one, or on
// Windows a C runtime one made from the file's handle), closed when its owner goes. It can only
// be moved, so a class that keeps a descriptor in one needs no moves or destructor of its own.
#pragma once

#include <utility>

namespace qor::platform {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Hands the descriptor on; this owner holds none after.
  int release() { return std::exchange(fd_, -1); }
  // Closes it now (the system's close, in posix/ or win32/); gives 0, or the error number of a
  // close that failed. Nothing to close is 0.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace qor::platform
