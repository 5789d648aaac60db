// ComTypes: the result codes, typed values and argument lists of our local object RPC (the
// component stand-in): what a client passes to a member and what the member writes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT CO_E_OBJNOTCONNECTED = static_cast<HRESULT>(0x800401FD);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
// A call's reply did not come within the proxy's call time-out.
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011F);

inline bool Succeeded(HRESULT hr) { return hr >= 0; }
inline bool Failed(HRESULT hr) { return hr < 0; }

// The interface every object answers for.
constexpr const char* IID_IUnknown = "{00000000-0000-0000-C000-000000000046}";

// Class and interface identities travel as their registry text "{XXXXXXXX-...}" and compare
// without case.
bool SameGuid(std::string_view a, std::string_view b);
// True for text of the form {8-4-4-4-12 hexadecimal digits}.
bool IsGuidText(std::string_view text);

// Value types, numbered as the automation variant types they stand for.
enum class ComType : uint8_t {
  Empty = 0,    // no value (a null object or an omitted argument)
  Int32 = 3,    // long, int
  Text = 8,     // BSTR, carried as UTF-8 (a null text and the empty text are the same)
  Object = 13,  // an interface: the handle of an object served on the same link (in number)
  Bytes = 17,   // a one-dimensional byte array (SAFEARRAY of VT_UI1), its bytes in text
  UInt32 = 19,  // ULONG
};

struct ComValue {
  ComType type = ComType::Empty;
  uint32_t number = 0;  // Int32 and UInt32 (the bits of the signed value for Int32)
  std::string text;

  static ComValue Int(int32_t v) { return {ComType::Int32, static_cast<uint32_t>(v), {}}; }
  static ComValue UInt(uint32_t v) { return {ComType::UInt32, v, {}}; }
  static ComValue Str(std::string v) { return {ComType::Text, 0, std::move(v)}; }
  static ComValue Blob(std::string bytes) { return {ComType::Bytes, 0, std::move(bytes)}; }
  static ComValue Handle(uint32_t h) { return {ComType::Object, h, {}}; }
  int32_t AsInt() const { return static_cast<int32_t>(number); }
  bool operator==(const ComValue& o) const {
    return type == o.type && number == o.number && text == o.text;
  }
};

using ComArgs = std::vector<ComValue>;

// The out arguments of one call. The client says how many it passes; a member writes only those it
// sets, and only those travel back, marked as written. A slot the client did not pass stands for a
// null out pointer.
class ComOuts {
 public:
  explicit ComOuts(size_t count = 0) : slots_(count) {}
  size_t Count() const { return slots_.size(); }
  // Whether the client passed slot i (the out pointer is not null).
  bool Present(size_t i) const { return i < slots_.size(); }
  // Writes slot i; ignored for a slot the client did not pass.
  void Set(size_t i, ComValue v) {
    if (i < slots_.size()) slots_[i] = std::move(v);
  }
  bool Written(size_t i) const { return i < slots_.size() && slots_[i].has_value(); }
  const std::optional<ComValue>& operator[](size_t i) const { return slots_.at(i); }
  std::vector<std::optional<ComValue>>& Slots() { return slots_; }

 private:
  std::vector<std::optional<ComValue>> slots_;
};

// Checks a member's in arguments against the types it takes: DISP_E_BADPARAMCOUNT for another
// count, DISP_E_TYPEMISMATCH for another type, else S_OK.
HRESULT CheckComArgs(const ComArgs& args, std::initializer_list<ComType> types);
