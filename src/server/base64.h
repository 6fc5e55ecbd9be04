#pragma once
#include <cstddef>
#include <memory>

// Standard-alphabet base64 with "=" padding. The result holds out_length
// characters followed by a zero byte.
std::unique_ptr<char[]> base64_encode(const unsigned char* data, size_t length, size_t* out_length);

// Decodes groups of four characters; "=" counts as zero and characters outside
// the alphabet decode as zero too. Returns null when length is not a multiple
// of 4. The result holds out_length bytes followed by a zero byte.
std::unique_ptr<unsigned char[]> base64_decode(const char* data, size_t length, size_t* out_length);
