// Buffers for secrets (passwords, keys, decrypted text): their whole allocated capacity is
// overwritten with zeros before the memory goes back, also when a buffer grows and moves.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform::crypto {

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        sodium_memzero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes of key material or decrypted content.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A secret text. Kept in a vector, not a std::string, because a string's short inline buffer
// would escape the allocator and never be wiped.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void append(std::string_view more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }

    // Zeros the content now and empties the text; the allocation is wiped again when released.
    void wipe() noexcept {
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    bool operator==(const SecretString& other) const { return view() == other.view(); }

private:
    std::vector<char, ZeroingAllocator<char>> bytes_;
};

// Wipes a plain std::string that carried a secret for a moment (its inline buffer included).
inline void wipe_string(std::string& s) noexcept {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
    s.clear();
    s.shrink_to_fit();
}

}  // namespace quill::platform::crypto
