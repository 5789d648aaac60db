// EMailAddr: the one mail address class of the system, always in its normal form (empty, or a
// lower-case local part of at most 64 characters and a lower-case host of at most 253), with the
// envelope path recogniser of MAIL FROM / RCPT TO. MailSender, MailReciver: the envelope's sender
// and one recipient. MailReceiverList: the owning list of recipients in arrival order.
#pragma once
#include <cstdint>
#include <string>

#include "SmartContainers.h"

class EMailAddr {
 public:
  static constexpr size_t kMaxLocalPart = 64;
  static constexpr size_t kMaxHost = 253;  // the longest domain name

  // Results of ParsePath and ParseAddress.
  enum { PathOk = 0, PathSyntaxError = 1, PathSourceRoute = 2, PathNull = 3 };
  // States of the recogniser beyond the table's own.
  enum { StateSyntaxError = 100, StateSourceRoute = 101 };

  EMailAddr() = default;
  // Copies both texts and normalises.
  EMailAddr(const char* local, const char* host);
  EMailAddr(const EMailAddr& other) { Set(other.m_local, other.m_host); }
  virtual ~EMailAddr();

  // Frees both parts.
  virtual void Clear();
  // Forgets both parts without freeing them.
  virtual void Detach();
  // A blank or too long local part, or one holding a byte of 0x20 or below, clears the address; a
  // blank host becomes "localhost"; a host too long or holding such a byte clears the address;
  // both parts are lower-cased.
  virtual void Normalize();
  // Takes ownership of two heap texts, then normalises.
  virtual void Attach(char* local, char* host);
  virtual void Assign(const EMailAddr& other) { Set(other.m_local, other.m_host); }
  // Copies both texts, then normalises.
  virtual void Set(const char* local, const char* host);
  // The local part is blank.
  virtual bool IsEmpty() const;
  // The target is cleared and takes this address's texts; this address forgets them.
  virtual void MoveTo(EMailAddr& target);
  // Both parts equal without regard to case (a missing part counts as empty).
  virtual bool Equals(const EMailAddr& other) const;
  // "local@host" as UTF-16; empty when a part is missing.
  virtual std::u16string ToWide() const;
  EMailAddr& operator=(const EMailAddr& other) {
    if (this != &other) Set(other.m_local, other.m_host);
    return *this;
  }

  // One step of the path recogniser.
  static int PathState(int state, uint8_t c);
  // An angle-bracket path; text after '>' is not looked at. PathOk, or the address is cleared.
  int ParsePath(const char* text);
  // A bare address running to the end of the text; a missing local part or host is PathSyntaxError.
  int ParseAddress(const char* text);
  // The check of an address an administrator gives (a list member, an alias target), the same as the
  // console's of a typed address: "local@host" is one bare address that ParseAddress takes whole, to
  // these same two parts. False for an empty address.
  bool IsWellFormed() const;

  const char* LocalPart() const { return m_local; }
  const char* Host() const { return m_host; }
  // "local@host"; empty for an empty address.
  std::string ToString() const;

 private:
  int Parse(const char* text, bool path);

  char* m_local = nullptr;
  char* m_host = nullptr;
};

class MailSender : public EMailAddr {
 public:
  MailSender() = default;
  // Takes ownership of both heap texts and normalises; throws the integer 1 when the local part is
  // refused (the texts are freed).
  MailSender(char* local, char* host);
  ~MailSender() override = default;

  // ParsePath into the sender; cleared on failure.
  int SetPath(const char* text) { return ParsePath(text); }
  int SetFrom(const EMailAddr& address) {
    Assign(address);
    return 0;
  }
  // Takes ownership of both heap texts: 0, or -1 (cleared) when they are refused.
  int AttachGuarded(char* local, char* host);
};

class MailReciver : public MailSender {
 public:
  MailReciver() = default;
  MailReciver(char* local, char* host) : MailSender(local, host) {}
  ~MailReciver() override = default;
};

// Owns its recipients: they are deleted with the list or by RemoveAll.
class MailReceiverList : public sprList<MailReciver> {
 public:
  MailReceiverList() = default;
  ~MailReceiverList() override { RemoveAll(true); }
};
