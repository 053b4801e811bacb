// Packets parsed into commands. Parsing checks every field (hex, lengths,
// ranges) so that the handler sees only well-formed requests; what does not
// parse becomes Malformed with the error number to answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framing.h"
#include "target.h"

namespace gdb {

// Error numbers of the `Exx` replies that parsing gives (two hex digits).
enum class ParseError : std::uint8_t {
  Syntax = 0x01,     // fields missing, separators wrong, trailing text
  BadHex = 0x02,     // a field that is not hex, odd hex, a number beyond 32 bits
  TooLong = 0x03,    // a length beyond what one packet can carry
  Wraps = 0x04,      // address + length beyond the 32-bit address space
  BadLength = 0x05,  // data that does not match its stated length
};

// Thread ids as the debugger writes them: a number, -1 for all, 0 for any.
struct ThreadId {
  enum class Kind { One, All, Any } kind = Kind::Any;
  int id = 0;
};

namespace cmd {
struct QueryHalt {};
struct ReadRegisters {};
struct WriteRegisters { std::vector<std::uint32_t> values; };
struct ReadRegister { int regno; };
struct WriteRegister { int regno; std::uint32_t value; };
struct ReadMemory { std::uint32_t address; std::uint32_t length; };
struct WriteMemory { std::uint32_t address; std::vector<std::uint8_t> data; };
struct Continue { std::optional<std::uint32_t> address; };
struct Step { std::optional<std::uint32_t> address; };
struct ReverseStep {};      // bs
struct ReverseContinue {};  // bc
struct VContQuery {};
struct VCont {
  struct Item { char action; ThreadId thread; bool has_thread; };  // action: c, s, t
  std::vector<Item> items;
};
struct Breakpoint { bool insert; BreakKind kind; std::uint32_t address; std::uint32_t length; };
struct SetThread { char op; ThreadId thread; };  // op: g (registers) or c (resume)
struct ThreadAlive { ThreadId thread; };
struct Supported { std::vector<std::string> features; };
struct StartNoAck {};
struct EnableErrorStrings {};  // LLDB: error replies may carry a text
struct Attached {};
struct CurrentThread {};
struct ThreadInfoFirst {};
struct ThreadInfoNext {};
struct ThreadExtraInfo { ThreadId thread; };
// qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH (features, threads, memory-map).
struct XferRead { std::string object; std::string annex; std::uint32_t offset; std::uint32_t length; };
struct MemoryRegionInfo { std::uint32_t address; };  // LLDB's qMemoryRegionInfo:ADDR
struct Monitor { std::string text; };
struct Allocate { std::uint32_t size; std::string permissions; };  // LLDB's _M
struct Deallocate { std::uint32_t address; };                       // LLDB's _m
struct Detach {};
struct Kill {};
struct Unknown {};
struct Malformed { ParseError error; };
}  // namespace cmd

using Command =
    std::variant<cmd::QueryHalt, cmd::ReadRegisters, cmd::WriteRegisters, cmd::ReadRegister,
                 cmd::WriteRegister, cmd::ReadMemory, cmd::WriteMemory, cmd::Continue, cmd::Step,
                 cmd::ReverseStep, cmd::ReverseContinue,
                 cmd::VContQuery, cmd::VCont, cmd::Breakpoint, cmd::SetThread, cmd::ThreadAlive,
                 cmd::Supported, cmd::StartNoAck, cmd::EnableErrorStrings, cmd::Attached, cmd::CurrentThread,
                 cmd::ThreadInfoFirst, cmd::ThreadInfoNext, cmd::ThreadExtraInfo,
                 cmd::XferRead, cmd::MemoryRegionInfo, cmd::Monitor, cmd::Allocate, cmd::Deallocate, cmd::Detach, cmd::Kill, cmd::Unknown,
                 cmd::Malformed>;

// Longest memory read one reply can carry: two hex digits a byte.
inline constexpr std::uint32_t kMaxReadLength = kMaxPayload / 2;

// `payload` is unescaped (the framing layer undid `}`).
Command parse_command(std::string_view payload);

std::optional<ThreadId> parse_thread_id(std::string_view text);

}  // namespace gdb
