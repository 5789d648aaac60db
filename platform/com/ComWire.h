// ComWire: the frames of our local object RPC. A frame is a 32-bit big-endian body length and a
// body in the administration link's encoding (big-endian integers, compact lengths, texts as
// UTF-8 after a compact length), written through a memory-backed SocketObject so that both share
// one encoder. Bodies:
//   request  Create  (1): call id, class id text, interface id text
//   request  Call    (2): call id, object handle, interface id text, dispatch id, argument count
//                         (compact), per argument its type byte and value, out-slot count (byte)
//   request  Release (3): call id, object handle
//   reply            (0x80): call id, HRESULT, out-slot count (compact), per slot a written byte
//                         (0 or 1) and, when 1, its type byte and value
// Values: Int32, UInt32 and Object (a handle) as 32 bits, Text as a counted string, Bytes as a
// 32-bit length and the bytes, Empty as nothing.
// Every count and length that comes from the peer is checked against the caps below before
// anything is allocated for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/ComTypes.h"

enum ComFrameKind : uint8_t {
  kComCreate = 1,
  kComCall = 2,
  kComRelease = 3,
  kComReply = 0x80,
};

constexpr uint32_t kComMaxFrame = 1u << 20;  // largest body accepted
constexpr uint32_t kComMaxArgs = 64;         // in arguments per call
constexpr uint32_t kComMaxOuts = 64;         // out slots per call
constexpr size_t kComMaxText = 0xFFFF;       // longest text a counted string carries

struct ComFrame {
  uint8_t kind = 0;
  uint32_t callId = 0;
  std::string clsid;  // Create
  std::string iid;    // Create, Call
  uint32_t handle = 0;  // Call, Release
  int32_t dispId = 0;   // Call
  ComArgs args;         // Call
  uint32_t outCount = 0;  // Call
  HRESULT result = S_OK;                       // reply
  std::vector<std::optional<ComValue>> outs;   // reply
};

// Encodes a frame with its length prefix. false (out untouched) when it cannot travel: a text
// longer than kComMaxText, or more arguments or out slots than the caps.
bool EncodeComFrame(const ComFrame& frame, std::vector<uint8_t>& out);
// Encodes a call's reply with its length prefix; a reply whose outs cannot travel (an out text too
// long) becomes E_OUTOFMEMORY without outs, so the call fails as a whole.
std::vector<uint8_t> EncodeComReply(uint32_t callId, HRESULT hr, std::vector<std::optional<ComValue>> outs);
// Decodes one body. false for a malformed body: unknown kind or type, a count above its cap, a
// short body or bytes left over.
bool DecodeComFrame(const uint8_t* body, size_t size, ComFrame& frame);

// Collects bytes from a stream and cuts frames from them.
class ComFrameAssembler {
 public:
  void Append(const void* data, size_t size);
  // 1 a frame was taken, 0 more bytes are needed, -1 the stream is malformed (a length above
  // kComMaxFrame or a body that does not decode); after -1 the stream is useless.
  int Next(ComFrame& frame);
  bool Empty() const { return buffer_.size() == consumed_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t consumed_ = 0;
};

// Writes the whole block to a stream descriptor (retrying short writes and EINTR; a non-blocking
// descriptor is waited for). 0, or -1 when the peer has gone.
int ComWriteAll(int fd, const std::vector<uint8_t>& data);
