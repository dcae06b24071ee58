// A short fixed set of member keys, for the filters that prune a reply's rows as it is
// parsed: a key of a length no key of the set has is turned away without a comparison.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane {

template <std::size_t N>
class KeySet {
 public:
  constexpr explicit KeySet(std::array<std::string_view, N> keys) : keys_(keys) {
    for (const std::string_view key : keys_) lengths_ |= length_bit(key.size());
  }

  constexpr bool contains(std::string_view key) const {
    if ((lengths_ & length_bit(key.size())) == 0) return false;
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }

  constexpr const std::array<std::string_view, N>& keys() const { return keys_; }

 private:
  // One bit per length; the last one stands for every length from 63 on.
  static constexpr std::uint64_t length_bit(std::size_t length) {
    return std::uint64_t{1} << std::min<std::size_t>(length, 63);
  }

  std::array<std::string_view, N> keys_;
  std::uint64_t lengths_ = 0;
};

}  // namespace korvane
