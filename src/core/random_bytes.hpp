#pragma once

#include <cstddef>

namespace kavra {

// Fills `buffer` from the system's cryptographic random source (getrandom, or /dev/urandom on
// kernels without it). False when neither gives all the bytes.
bool fill_random(unsigned char* buffer, std::size_t size);

}  // namespace kavra
