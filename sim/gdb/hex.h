// Hex text as the remote protocol carries it: checked parsing of numbers and
// byte strings, and the encodings of replies. Nothing here trusts its input:
// every parser says whether the text was well formed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// Value of one hex digit, or -1.
int hex_digit(char c);

// A 32-bit number in hex, most significant digit first (addresses, lengths,
// register numbers, thread ids). Empty text, a non-hex character or a value
// that needs more than 32 bits gives nothing.
std::optional<std::uint32_t> parse_hex32(std::string_view text);

// Pairs of hex digits into bytes. An odd count or a non-hex character gives
// nothing.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(std::string_view text);

// A 32-bit register value as the target holds it in memory: four bytes,
// least significant first, each as two hex digits (exactly 8 digits).
std::optional<std::uint32_t> parse_hex_le32(std::string_view text);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
std::string hex_le32(std::uint32_t value);
// Two lower-case digits, as error replies and signal numbers want.
std::string hex_byte(std::uint8_t value);
// Minimal digits, as thread ids and addresses in stop replies are written.
std::string hex_number(std::uint32_t value);

}  // namespace gdb
