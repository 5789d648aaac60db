// ComWire: frame encoding over a memory-backed SocketObject, the frame assembler and the writer.
#include "platform/com/ComWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SocketObject.h"

namespace {

// A SocketObject whose "socket" is memory: what it sends is appended to a vector, what it receives
// comes from a fixed span. All encoding stays SocketObject's own.
class MemoryWire : public SocketObject {
 public:
  MemoryWire() { SetUncounted(); }
  MemoryWire(const uint8_t* data, size_t size) : in_(data), left_(size) { SetUncounted(); }

  // Writing into memory cannot fail, so it always reports the full length.
  int SendAll(const void* data, uint32_t length) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    sent_.insert(sent_.end(), p, p + length);
    return static_cast<int>(length);
  }
  // Returns 0 once the span is used up.
  int ReceiveSome(void* buffer, uint32_t length) override {
    size_t n = std::min<size_t>(length, left_);
    if (n) std::memcpy(buffer, in_, n);
    in_ += n;
    left_ -= n;
    return static_cast<int>(n);
  }
  std::vector<uint8_t>& Sent() { return sent_; }
  // Whether every byte of the span was read (nothing left in the read buffer either).
  bool AllRead() { return left_ == 0 && BytesLeftInBuffer() == 0; }

 private:
  // Tries to read one more byte through SocketObject's Read. Any byte found means data was left
  // over, so AllRead fails.
  uint32_t BytesLeftInBuffer() {
    uint8_t probe;
    return Read(&probe, 1) > 0 ? 1 : 0;
  }
  const uint8_t* in_ = nullptr;
  size_t left_ = 0;
  std::vector<uint8_t> sent_;
};

// Only the six ComType values are accepted from the wire. For example, a type byte of 4 is
// rejected.
bool ValidType(uint8_t t) {
  return t == uint8_t(ComType::Empty) || t == uint8_t(ComType::Int32) ||
         t == uint8_t(ComType::UInt32) || t == uint8_t(ComType::Text) ||
         t == uint8_t(ComType::Object) || t == uint8_t(ComType::Bytes);
}

// Writes the type byte, then the payload: a 32-bit number for Int32, UInt32 and Object,
// WriteString for Text, or a 32-bit length plus the raw bytes for Bytes. Empty writes the type
// byte alone. A negative result means failure.
int WriteValue(MemoryWire& w, const ComValue& v) {
  if (w.WriteUInt8(static_cast<uint8_t>(v.type)) < 0) return -1;
  switch (v.type) {
    case ComType::Int32:
    case ComType::UInt32:
    case ComType::Object:
      return w.WriteUInt32(v.number);
    case ComType::Text:
      return w.WriteString(std::string_view(v.text));
    case ComType::Bytes:
      if (w.WriteUInt32(static_cast<uint32_t>(v.text.size())) < 0) return -1;
      return v.text.empty() ? 0 : w.WriteBytes(v.text.data(), static_cast<uint32_t>(v.text.size()));
    case ComType::Empty:
      return 0;
  }
  return -1;
}

bool ReadValue(MemoryWire& r, ComValue& v) {
  uint8_t t;
  if (r.ReadUInt8(t) < 0 || !ValidType(t)) return false;
  // Resetting clears the number and text of any earlier value held in v.
  v = ComValue{};
  v.type = static_cast<ComType>(t);
  if (v.type == ComType::Int32 || v.type == ComType::UInt32 || v.type == ComType::Object)
    return r.ReadUInt32(v.number) == 0;
  if (v.type == ComType::Text) return r.ReadString(v.text) == 0;
  if (v.type == ComType::Bytes) {
    uint32_t size;
    // The size is capped before the resize, so a bogus length cannot make a huge allocation.
    if (r.ReadUInt32(size) < 0 || size > kComMaxFrame) return false;
    v.text.resize(size);
    return size == 0 || r.ReadBytesExact(v.text.data(), size) == 0;
  }
  return true;
}

bool TextFits(const std::string& s) { return s.size() <= kComMaxText; }
bool ValueFits(const ComValue& v) {
  if (v.type == ComType::Bytes) return v.text.size() <= kComMaxFrame;
  return v.type != ComType::Text || TextFits(v.text);
}

}  // namespace

// Checks the limits, writes a zero length placeholder, the kind, the callId and the fields of that
// kind, then patches in the big-endian body length. For example, a 300 byte body gets the prefix
// 00 00 01 2C. Bodies over kComMaxFrame and unknown kinds return false with out untouched.
bool EncodeComFrame(const ComFrame& f, std::vector<uint8_t>& out) {
  if (!TextFits(f.clsid) || !TextFits(f.iid)) return false;
  if (f.args.size() > kComMaxArgs || f.outCount > kComMaxOuts || f.outs.size() > kComMaxOuts)
    return false;
  for (const ComValue& v : f.args)
    if (!ValueFits(v)) return false;
  for (const auto& v : f.outs)
    if (v && !ValueFits(*v)) return false;

  MemoryWire w;
  w.WriteUInt32(0);  // length, filled in below
  w.WriteUInt8(f.kind);
  w.WriteUInt32(f.callId);
  switch (f.kind) {
    case kComCreate:
      w.WriteString(std::string_view(f.clsid));
      w.WriteString(std::string_view(f.iid));
      break;
    case kComCall:
      w.WriteUInt32(f.handle);
      w.WriteString(std::string_view(f.iid));
      w.WriteInt32(f.dispId);
      w.WriteLength(static_cast<uint16_t>(f.args.size()));
      for (const ComValue& v : f.args) WriteValue(w, v);
      w.WriteUInt8(static_cast<uint8_t>(f.outCount));
      break;
    case kComRelease:
      w.WriteUInt32(f.handle);
      break;
    case kComReply:
      w.WriteInt32(f.result);
      w.WriteLength(static_cast<uint16_t>(f.outs.size()));
      for (const auto& v : f.outs) {
        // Each slot is prefixed with a written flag, so unwritten slots keep their positions.
        w.WriteUInt8(v ? 1 : 0);
        if (v) WriteValue(w, *v);
      }
      break;
    default:
      return false;
  }
  // Flush makes every byte written so far appear in Sent before the length is measured.
  w.Flush();
  std::vector<uint8_t>& bytes = w.Sent();
  uint32_t body = static_cast<uint32_t>(bytes.size() - 4);
  if (body > kComMaxFrame) return false;
  bytes[0] = uint8_t(body >> 24);
  bytes[1] = uint8_t(body >> 16);
  bytes[2] = uint8_t(body >> 8);
  bytes[3] = uint8_t(body);
  out = std::move(bytes);
  return true;
}

// If the reply cannot be encoded, for example because an out value is too large, it is encoded
// again as E_OUTOFMEMORY. The slot count is kept, but every value is dropped.
std::vector<uint8_t> EncodeComReply(uint32_t callId, HRESULT hr, std::vector<std::optional<ComValue>> outs) {
  ComFrame reply;
  reply.kind = kComReply;
  reply.callId = callId;
  reply.result = hr;
  reply.outs = std::move(outs);
  std::vector<uint8_t> bytes;
  if (!EncodeComFrame(reply, bytes)) {
    reply.result = E_OUTOFMEMORY;
    reply.outs.assign(reply.outs.size(), std::nullopt);
    EncodeComFrame(reply, bytes);
  }
  return bytes;
}

// Takes the body without its length prefix and mirrors the encoder's limits. AllRead rejects a
// body with trailing bytes.
bool DecodeComFrame(const uint8_t* body, size_t size, ComFrame& f) {
  MemoryWire r(body, size);
  f = ComFrame{};
  if (r.ReadUInt8(f.kind) < 0 || r.ReadUInt32(f.callId) < 0) return false;
  uint32_t count;
  switch (f.kind) {
    case kComCreate:
      if (r.ReadString(f.clsid) < 0 || r.ReadString(f.iid) < 0) return false;
      break;
    case kComCall: {
      if (r.ReadUInt32(f.handle) < 0 || r.ReadString(f.iid) < 0 || r.ReadInt32(f.dispId) < 0)
        return false;
      if (r.ReadLength(count) < 0 || count > kComMaxArgs) return false;
      f.args.resize(count);
      for (ComValue& v : f.args)
        if (!ReadValue(r, v)) return false;
      uint8_t outs;
      if (r.ReadUInt8(outs) < 0 || outs > kComMaxOuts) return false;
      f.outCount = outs;
      break;
    }
    case kComRelease:
      if (r.ReadUInt32(f.handle) < 0) return false;
      break;
    case kComReply: {
      if (r.ReadInt32(f.result) < 0) return false;
      if (r.ReadLength(count) < 0 || count > kComMaxOuts) return false;
      f.outs.resize(count);
      for (auto& slot : f.outs) {
        uint8_t written;
        // The written flag must be 0 or 1.
        if (r.ReadUInt8(written) < 0 || written > 1) return false;
        if (written) {
          ComValue v;
          if (!ReadValue(r, v)) return false;
          slot = std::move(v);
        }
      }
      break;
    }
    default:
      return false;
  }
  return r.AllRead();
}

void ComFrameAssembler::Append(const void* data, size_t size) {
  // Compacts only once everything is consumed, so a partial frame still waiting is kept.
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), p, p + size);
}

// Returns 0 when the header or body is incomplete; for example, with 10 bytes available and a
// length of 8, only 6 body bytes are there, so it returns 0. It returns -1 for an oversize length
// or an undecodable body, and 1 with the frame. The size check comes first, so a bogus header
// fails at once instead of waiting.
int ComFrameAssembler::Next(ComFrame& frame) {
  size_t avail = buffer_.size() - consumed_;
  if (avail < 4) return 0;
  const uint8_t* p = buffer_.data() + consumed_;
  uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  if (length > kComMaxFrame) return -1;
  if (avail - 4 < length) return 0;
  if (!DecodeComFrame(p + 4, length, frame)) return -1;
  consumed_ += 4 + size_t(length);
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return 1;
}

// Sends until every byte is gone. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE. EAGAIN waits for POLLOUT, and any other error or a zero send returns -1.
int ComWriteAll(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}
