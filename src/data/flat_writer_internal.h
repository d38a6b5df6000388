// The FlatBuffers writer of the Arrow IPC files that arrow.cc writes; only it includes this.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrow/arrow_ipc_generated.h"

namespace cv::data::internal {

// Builds the FlatBuffers of our three messages (schema, record batch, footer). FlatBuffers are
// built back to front; this lays out every byte as flatbuffers::FlatBufferBuilder does (the same
// alignment, padding and shared vtables, so the files stay byte for byte what readers have always
// been given), but keeps its storage from frame to frame and needs no allocation of its own once
// warm: a small answer's fixed cost is mostly this. Only the builder operations the messages use
// are here. Offsets are, as there, distances from the end of the buffer.
class FlatWriter {
 public:
  using Offset = uint32_t;

  void Clear() {
    cur_ = end_;
    minalign_ = 1;
    vtables_.clear();
  }
  Offset Size() const { return Offset(end_ - cur_); }
  const uint8_t* Data() const { return cur_; }
  // Frees storage grown past `keep` bytes by an unusually large frame.
  void Trim(size_t keep) {
    if (capacity_ <= keep) return;
    storage_.reset();
    capacity_ = 0;
    cur_ = end_ = nullptr;
    vtables_ = {};
  }

  // Continues from what `other` has built so far: its objects keep their offsets here.
  void CopyFrom(const FlatWriter& other) {
    Clear();
    reserve(other.Size());
    if (other.Size() > 0) std::memcpy(claim(other.Size()), other.Data(), other.Size());
    minalign_ = other.minalign_;
    vtables_.assign(other.vtables_.begin(), other.vtables_.end());
  }

  Offset String(std::string_view s) {
    return String(s.size(), [s](uint8_t* p) {
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
    });
  }
  // A string of `length` bytes that `write` puts in place.
  template <class Write>
  Offset String(size_t length, Write&& write) {
    reserve(length + 8);
    // Below the padding: the length, the bytes and their terminating zero.
    const size_t pad = padding(Size() + length + 1, sizeof(Offset));
    minalign_ = std::max(minalign_, sizeof(Offset));
    const size_t total = sizeof(Offset) + length + 1 + pad;
    uint8_t* p = claim(total);
    std::memset(p + total - sizeof(Offset), 0, sizeof(Offset));  // covers zero and padding
    const uint32_t len = uint32_t(length);
    std::memcpy(p, &len, sizeof len);
    write(p + sizeof len);
    return Size();
  }

  // A vector of `count` structs: `write` fills its `bytes` in order.
  template <class Write>
  Offset StructVector(size_t count, size_t bytes, size_t alignment, Write&& write) {
    reserve(bytes + 16);
    startVector(bytes, alignment);
    if (bytes > 0) write(claim(bytes));
    return scalar(uint32_t(count));
  }

  // A vector of references to objects built before, in the given order.
  Offset OffsetVector(std::span<const Offset> objects) {
    reserve((objects.size() + 1) * sizeof(Offset) + 8);
    startVector(objects.size() * sizeof(Offset), sizeof(Offset));
    align(sizeof(Offset));
    uint8_t* p = claim((objects.size() + 1) * sizeof(Offset));
    // Each reference is the distance from where it is stored to its object.
    const Offset first_at = Size() - Offset(sizeof(Offset));
    const uint32_t count = uint32_t(objects.size());
    std::memcpy(p, &count, sizeof count);
    for (size_t i = 0; i < objects.size(); ++i) {
      const Offset ref = first_at - Offset(i * sizeof(Offset)) - objects[i];
      std::memcpy(p + (i + 1) * sizeof(Offset), &ref, sizeof ref);
    }
    return Size();
  }

  // The fields of a table, given to Table in the order FlatBufferBuilder would add them: a
  // scalar, left out at zero (the default of all of ours), or a reference to an object built
  // before, left out when there is none (0).
  template <class T>
  struct Scalar {
    uint16_t voffset;
    T value;
  };
  struct Ref {
    uint16_t voffset;
    Offset object;
  };

  template <class... Fields>
  Offset Table(const Fields&... fields) {
    constexpr size_t kFields = sizeof...(Fields);
    static_assert(kFields <= 8, "kMaxTable allows eight fields");
    reserve(kMaxTable);
    uint8_t* const end = end_;
    size_t size = Size();
    const size_t start = size;
    size_t minalign = minalign_;
    auto align_to = [&](size_t alignment) {
      const uint64_t zero = 0;
      std::memcpy(end - size - sizeof zero, &zero, sizeof zero);  // the padding, and slack
      size = (size + alignment - 1) & ~(alignment - 1);
      minalign = std::max(minalign, alignment);
    };
    std::array<uint32_t, kFields> at{};  // where each field went; 0: left out
    std::array<uint16_t, kFields> voffsets{};
    uint16_t max_voffset = 0;
    size_t i = 0;
    auto put = [&](uint16_t voffset, auto value) {
      size += sizeof value;
      std::memcpy(end - size, &value, sizeof value);
      at[i] = uint32_t(size);
      voffsets[i] = voffset;
      max_voffset = std::max(max_voffset, voffset);
    };
    [[maybe_unused]] auto field = [&](const auto& f) {
      if constexpr (std::is_same_v<std::decay_t<decltype(f)>, Ref>) {
        if (f.object != 0) {
          align_to(sizeof(Offset));
          // A reference is the distance from where it is stored to its object.
          put(f.voffset, Offset(size + sizeof(Offset) - f.object));
        }
      } else if (f.value != decltype(f.value){}) {
        align_to(sizeof f.value);
        put(f.voffset, f.value);
      }
      ++i;
    };
    (field(fields), ...);
    align_to(sizeof(int32_t));
    size += sizeof(int32_t);
    const size_t table = size;

    // The vtable is laid out at the end of `vt`, then compared with the earlier ones, and only
    // written when it is new.
    uint8_t vt[kMaxVtable] = {};
    const uint16_t vt_size = std::max<uint16_t>(uint16_t(max_voffset + 2), 4);
    uint8_t* mine = vt + kMaxVtable - vt_size;
    store16(mine, vt_size);
    store16(mine + 2, uint16_t(table - start));
    for (size_t k = 0; k < kFields; ++k) {
      if (at[k] != 0) store16(mine + voffsets[k], uint16_t(table - at[k]));
    }
    uint32_t head;
    std::memcpy(&head, mine, sizeof head);
    Offset vt_use = 0;
    for (const KnownVtable& known : vtables_) {
      if (known.head == head && std::memcmp(end - known.at, mine, vt_size) == 0) {
        vt_use = known.at;
        break;
      }
    }
    if (vt_use == 0) {
      // One fixed-size copy: the bytes before `mine` land in the free space below.
      std::memcpy(end - size - kMaxVtable, vt, kMaxVtable);
      size += vt_size;
      vt_use = Offset(size);
      vtables_.push_back({head, vt_use});
    }
    const int32_t to_vtable = int32_t(vt_use) - int32_t(table);
    std::memcpy(end - table, &to_vtable, sizeof to_vtable);
    cur_ = end - size;
    minalign_ = minalign;
    return Offset(table);
  }

  void Finish(Offset root) {
    reserve(16);
    vtables_.clear();
    preAlign(sizeof(Offset), minalign_);
    align(sizeof(Offset));
    scalar(Size() + Offset(sizeof(Offset)) - root);
  }

 private:
  // A vtable written before; `head` is its first four bytes (its size and its table's size).
  struct KnownVtable {
    uint32_t head;
    Offset at;
  };
  // The largest vtable of our tables (a Field's seven slots and the two sizes) and more.
  static constexpr size_t kMaxVtable = 24;
  static_assert(cv::arrowfb::Field::VT_CUSTOM_METADATA + sizeof(uint16_t) <= kMaxVtable);
  // The most a table of eight fields takes: every field 8 bytes and its padding, the vtable
  // reference and its padding, the vtable.
  static constexpr size_t kMaxTable = 8 * 16 + 16 + kMaxVtable;
  // Free bytes always kept below the cursor, so that small fixed-size stores may spill there.
  static constexpr size_t kSlack = 32;

  static void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
  static uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  static size_t padding(size_t size, size_t alignment) { return (~size + 1) & (alignment - 1); }

  // Every public operation first reserves the most it writes; claims then only move the cursor.
  void reserve(size_t n) {
    if (size_t(cur_ - storage_.get()) < n + kSlack) grow(n);
  }
  uint8_t* claim(size_t n) {
    cur_ -= n;
    return cur_;
  }
  void grow(size_t n) {
    const size_t size = Size();
    const size_t capacity = std::max({capacity_ * 2, size + n + kSlack, size_t(2048)});
    auto storage = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    uint8_t* end = storage.get() + capacity;
    if (size > 0) std::memcpy(end - size, cur_, size);
    storage_ = std::move(storage);
    capacity_ = capacity;
    end_ = end;
    cur_ = end - size;
  }
  // Padding is at most 7 bytes: one 8-byte store, the rest of it in the slack.
  void pad(size_t n) {
    const uint64_t zero = 0;
    std::memcpy(cur_ - sizeof zero, &zero, sizeof zero);
    cur_ -= n;
  }
  void align(size_t alignment) {
    minalign_ = std::max(minalign_, alignment);
    pad(padding(Size(), alignment));
  }
  void preAlign(size_t len, size_t alignment) {
    if (len == 0) return;
    minalign_ = std::max(minalign_, alignment);
    pad(padding(Size() + len, alignment));
  }
  void startVector(size_t bytes, size_t alignment) {
    preAlign(bytes, sizeof(Offset));
    preAlign(bytes, alignment);
  }
  template <class T>
  Offset scalar(T v) {
    align(sizeof(T));
    std::memcpy(claim(sizeof v), &v, sizeof v);
    return Size();
  }

  std::unique_ptr<uint8_t[]> storage_;
  size_t capacity_ = 0;
  uint8_t* end_ = nullptr;
  uint8_t* cur_ = nullptr;  // the bytes built so far are [cur_, end_)
  size_t minalign_ = 1;
  std::vector<KnownVtable> vtables_;  // every distinct vtable so far, oldest first
};

}  // namespace cv::data::internal
