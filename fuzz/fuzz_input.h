// Fuzz_Input: takes bytes, numbers and chunks off the front of a fuzzer's input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace kelt::fuzz {

class Fuzz_Input {
public:
    Fuzz_Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    [[nodiscard]] bool Empty() const noexcept { return data_.empty(); }
    [[nodiscard]] std::size_t Left() const noexcept { return data_.size(); }
    // The next byte, or 0 once the input is used up.
    std::uint8_t Byte() noexcept {
        if (data_.empty()) {
            return 0;
        }
        const std::uint8_t b = data_.front();
        data_ = data_.subspan(1);
        return b;
    }
    // At most n bytes.
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        n = std::min(n, data_.size());
        std::vector<std::uint8_t> out(data_.begin(),
                                      data_.begin() + static_cast<std::ptrdiff_t>(n));
        data_ = data_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
};

// A broken property: report it and stop, as a sanitizer would.
[[noreturn]] inline void Broken(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

inline void Check(bool holds, const char* what) {
    if (!holds) {
        Broken(what);
    }
}

}  // namespace kelt::fuzz
