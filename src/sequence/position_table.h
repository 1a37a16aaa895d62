// The owning table behind the sequence's letters.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quvel {

namespace sequence_detail {
// From this size on a table is made of whole huge pages.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Room for at least n bytes (n >= kHugePage) in whole huge pages, which the
// kernel is asked to back with huge pages where it offers them: one fault and
// one page-table entry per 2 MiB instead of 512, which is most of the kernel's
// share of a run. Released with std::free; throws std::bad_alloc.
void* allocate_huge_table(std::size_t n);
// Whether tables from kHugePage on are made of huge pages (the default).
bool huge_tables();
}  // namespace sequence_detail

// Turns huge pages for large tables on or off for the whole program, for
// tables allocated from then on. On this project's virtual machines a fresh
// huge page is at times cleared far more slowly than usual, and a program
// whose threads then wait on one another for such pages loses more than it
// gains: quvel-scan with several threads turns them off (bench/README.md).
void use_huge_tables(bool on);

// A contiguous table of bytes like std::vector, except that it can grow
// without writing its new elements: resize_for_overwrite leaves them for the
// caller, so a reader that fills a table of millions of positions writes
// each of them once instead of zero-filling them first. A table of letters
// (T = char) also reads as text: string_view, substr, assignment from text.
template <class T>
class PositionTable {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == 1,
                "a table of bytes, copied and moved with memcpy and realloc");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  PositionTable() = default;
  PositionTable(std::size_t n, T value) { assign(n, value); }
  explicit PositionTable(std::string_view text) requires std::same_as<T, char> { *this = text; }
  PositionTable(const PositionTable& other) { copy_from(other.data(), other.size()); }
  PositionTable(PositionTable&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PositionTable& operator=(const PositionTable& other) {
    if (this != &other) copy_from(other.data(), other.size());
    return *this;
  }
  PositionTable& operator=(PositionTable&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PositionTable& operator=(std::string_view text) requires std::same_as<T, char> {
    copy_from(text.data(), text.size());
    return *this;
  }
  ~PositionTable() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Room for n elements without moving the table.
  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  // n elements; those beyond the old size are unwritten, for the caller to
  // write before anything reads them. Growing beyond the capacity at least
  // doubles it, so that growing by small steps costs amortised constant time.
  void resize_for_overwrite(std::size_t n) {
    if (n > capacity_) reallocate(std::max(n, 2 * capacity_));
    size_ = n;
  }
  void resize(std::size_t n, T value = T{}) {
    const std::size_t old = size_;
    resize_for_overwrite(n);
    if (n > old) std::memset(data_ + old, static_cast<unsigned char>(value), n - old);
  }
  void assign(std::size_t n, T value) {
    size_ = 0;
    resize(n, value);
  }

  operator std::string_view() const requires std::same_as<T, char> { return {data_, size_}; }
  std::string substr(std::size_t pos,
                     std::size_t n = std::string::npos) const requires std::same_as<T, char> {
    return std::string(std::string_view(*this).substr(pos, n));
  }

  friend bool operator==(const PositionTable& a, const PositionTable& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  void reallocate(std::size_t n) {
    if (n >= sequence_detail::kHugePage && sequence_detail::huge_tables()) {
      void* moved = sequence_detail::allocate_huge_table(n);
      if (size_ > 0) std::memcpy(moved, data_, size_);
      std::free(data_);
      data_ = static_cast<T*>(moved);
      capacity_ = n;
      return;
    }
    void* grown = std::realloc(data_, n);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }
  void copy_from(const T* from, std::size_t n) {
    if (n > capacity_) reallocate(n);
    if (n > 0) std::memmove(data_, from, n);
    size_ = n;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quvel
