// Site settings: defaults, the corrections after every read (one row per clamp), the registry form
// of every field type with enciphered values read back with the same key file, and the record's
// bytes on the administration link.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "DataItemStream.h"
#include "InstallationKeys.h"
#include "Ostrel/shared/RegistryItemStream.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "SocketObject.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "platform/registry/Registry.h"
#include "support/TempRoot.h"

namespace {

using P = VirtualAgentParameters;
using Bytes = std::vector<uint8_t>;

// Frees the field's previous text with free() and stores a strdup copy, or null for a null text.
// The field must therefore hold null or malloc-owned memory, which is true of the texts the record
// and these helpers put there.
void SetText(char*& field, const char* text) {
  std::free(field);
  field = text ? strdup(text) : nullptr;
}

// Builds the counted array form the record uses: element 0 holds the count and the values follow,
// in a malloc block of 2 × (n + 1) bytes. For example, Array({60, 720, 1380}) gives {3, 60, 720,
// 1380}. The registry test expects these 8 bytes as 3,0 60,0 0xD0,0x02 0x64,0x05, since 720 is
// 0x2D0 and 1380 is 0x564, stored low byte first.
uint16_t* Array(std::initializer_list<uint16_t> values) {
  uint16_t* a = static_cast<uint16_t*>(std::malloc(2 * (values.size() + 1)));
  a[0] = uint16_t(values.size());
  size_t k = 1;
  for (uint16_t v : values) a[k++] = v;
  return a;
}

// Reads a counted array back into a vector, skipping the count in element 0. A null array gives an
// empty vector, so tests can compare fields that a read left unset.
std::vector<uint16_t> ArrayValues(const uint16_t* a) {
  if (!a) return {};
  return std::vector<uint16_t>(a + 1, a + 1 + a[0]);
}

TEST(SiteSettingsDefaults, RecordStartsWithTheTableDefaults) {
  SmartRef<P> p(new P);
  EXPECT_EQ(p->FieldCount(), 50);
  EXPECT_STREQ(p->FieldName(0), "PostMasterUser");
  EXPECT_STREQ(p->FieldName(31), "MaxTranscationError");
  EXPECT_STREQ(p->FieldName(49), "SmartHostPassword");
  // One past the last index (fields run 0 to 49) gives null rather than a name.
  EXPECT_EQ(p->FieldName(50), nullptr);
  EXPECT_EQ(p->POP3FetchDuration, 60);
  EXPECT_EQ(p->IssueRate, 200);
  EXPECT_EQ(p->TraceLogLevel, -1);
  EXPECT_EQ(p->MAXSendRetry, 288);
  EXPECT_EQ(p->MaxMailSize, 0);
  EXPECT_EQ(p->TCPTimeOut, 600000);
  EXPECT_EQ(p->SystemFlags, 0xC91);
  EXPECT_EQ(p->ServerMaxConnections, -1);
  EXPECT_EQ(p->DialupWorkingHour, 0x7FFFFFFF);
  EXPECT_EQ(p->ScanOnlineThreshold, 0x8000);
  EXPECT_EQ(p->DiskFreespaceRatio, 500);
  EXPECT_STREQ(p->RemoveAttachmentFilter, "*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr");
  EXPECT_STREQ(p->ScanVirusFilter, "*.exe;*.pif;*.bat;*.dll;*.cmd;*.zip;*.rar;*.scr");
  EXPECT_EQ(p->BrondelAdminPassword.Length(), 0u);
  // Types as the registry and the link need them.
  const struct {
    int field;
    int type;
  } types[] = {{0, ItemText}, {2, ItemNumber}, {15, ItemCipherText}, {28, ItemArray16},
               {33, ItemCipherBlock}, {36, ItemArray16}, {49, ItemCipherText}};
  // Each listed field must report the type shown, and must be marked as both sent and accepted by
  // the engine, since the link form depends on those flags.
  for (const auto& t : types) {
    ItemFieldDesc d;
    ASSERT_TRUE(p->DescribeField(t.field, d));
    EXPECT_EQ(d.type, t.type) << t.field;
    EXPECT_TRUE(d.sentByEngine && d.acceptedByEngine);
  }
  ItemFieldDesc d;
  // Describing index 50, one past the last field, fails instead of describing garbage.
  EXPECT_FALSE(p->DescribeField(50, d));
  // A first read settles the "so ... after the first read" defaults.
  p->AfterRead();
  // AfterRead turns the constructor's placeholders into working values. MaxMailSize goes from 0 to
  // -1, the same rule that turns any size below 1024 into -1. ServerMaxConnections goes from -1 to
  // 257, its upper bound.
  EXPECT_EQ(p->MaxMailSize, -1);
  EXPECT_EQ(p->ServerMaxConnections, 257);
  EXPECT_EQ(p->MaxReceiver, 1024);
  EXPECT_STREQ(p->DomainName, "localhost");
  // 0x1104 is 0x1000 | 0x100 | 0x4, which are bits 12, 8 and 2. The corrections below clear these
  // bits when the smart-host password, the DNS address or the secret CC mailbox is missing.
  EXPECT_EQ(uint32_t(p->SystemFlags) & 0x1104, 0u);  // no DNS server, secret CC or smart-host AUTH
}

// One row per clamp: the field, the value read, the value kept.
TEST(SiteSettingsValidate, NumberClamps) {
  // A pointer to member lets one loop set and check any int32 field. Some rows do more than clamp
  // to a range: MaxMailSize 500 and 0x7FFFFFFF both become -1, MaxExpiryDay of 0 or less, or 730
  // and above, becomes -1, and OperatingMode loses its top bit, so 0x80000002 keeps 2.
  const struct {
    int32_t P::*field;
    const char* name;
    int32_t in;
    int32_t out;
  } rows[] = {
      {&P::MaxTranscationError, "MaxTranscationError low", 19, 20},
      {&P::MaxTranscationError, "MaxTranscationError high", 32768, 32767},
      {&P::MaxTranscationError, "MaxTranscationError in", 20, 20},
      {&P::ServerMaxConnections, "ServerMaxConnections 0", 0, 1},
      {&P::ServerMaxConnections, "ServerMaxConnections 300", 300, 257},
      {&P::ServerMaxConnections, "ServerMaxConnections -1", -1, 257},
      {&P::ServerMaxConnections, "ServerMaxConnections 257", 257, 257},
      {&P::TCPTimeOut, "TCPTimeOut low", 59999, 60000},
      {&P::TCPTimeOut, "TCPTimeOut high", 3600001, 3600000},
      {&P::ReSendInterval, "ReSendInterval low", 2, 3},
      {&P::ReSendInterval, "ReSendInterval high", 2881, 2880},
      {&P::POP3FetchDuration, "POP3FetchDuration low", 0, 3},
      {&P::POP3FetchDuration, "POP3FetchDuration high", 10081, 10080},
      {&P::IssueRate, "IssueRate low", 4, 5},
      {&P::IssueRate, "IssueRate high", 1001, 1000},
      {&P::MAXSendRetry, "MAXSendRetry 0", 0, 1},
      {&P::MAXSendRetry, "MAXSendRetry high", 2881, 2880},
      {&P::AutoSyncMailboxesPeriod, "AutoSyncMailboxesPeriod 0", 0, 1},
      {&P::AutoSyncMailboxesPeriod, "AutoSyncMailboxesPeriod high", 49, 48},
      {&P::DiskFreespaceRatio, "DiskFreespaceRatio low", 99, 100},
      {&P::DiskFreespaceRatio, "DiskFreespaceRatio high", 9801, 9800},
      {&P::MaxReceiver, "MaxReceiver 0", 0, 1024},
      {&P::MaxReceiver, "MaxReceiver high", 1025, 1024},
      {&P::MaxReceiver, "MaxReceiver in", 1, 1},
      {&P::OutgoingSMTPPort, "OutgoingSMTPPort 0", 0, 25},
      {&P::OutgoingSMTPPort, "OutgoingSMTPPort 587", 587, 587},
      {&P::MaxMailSize, "MaxMailSize 500", 500, -1},
      {&P::MaxMailSize, "MaxMailSize 2048", 2048, 2048},
      {&P::MaxMailSize, "MaxMailSize 1024", 1024, 1024},
      {&P::MaxMailSize, "MaxMailSize 0x7FFFFFFF", 0x7FFFFFFF, -1},
      {&P::MaxMailSize, "MaxMailSize 0x7FFFFFFE", 0x7FFFFFFE, 0x7FFFFFFE},
      {&P::MaxExpiryDay, "MaxExpiryDay -5", -5, -1},
      {&P::MaxExpiryDay, "MaxExpiryDay 0", 0, -1},
      {&P::MaxExpiryDay, "MaxExpiryDay 730", 730, -1},
      {&P::MaxExpiryDay, "MaxExpiryDay 729", 729, 729},
      {&P::OperatingMode, "OperatingMode top bit", int32_t(0x80000002u), 2},
  };
  // Each row gets a fresh record, so no correction made for an earlier row can change what a later
  // row sees.
  for (const auto& r : rows) {
    SmartRef<P> p(new P);
    p.Get()->*r.field = r.in;
    p->AfterRead();
    EXPECT_EQ(p.Get()->*r.field, r.out) << r.name;
  }
}

TEST(SiteSettingsValidate, DependentCorrections) {
  {  // postmaster rebuilt from its address, lower-cased; flag kept
    SmartRef<P> p(new P);
    SetText(p->PostMasterUser, "Admin");
    SetText(p->PostMasterHost, "Example.ORG");
    // The flag is kept here only because both parts of the postmaster address are present.
    p->PostMasterFlag = 3;
    p->AfterRead();
    EXPECT_STREQ(p->PostMasterUser, "admin");
    EXPECT_STREQ(p->PostMasterHost, "example.org");
    EXPECT_EQ(p->PostmasterAddress.ToString(), "admin@example.org");
    EXPECT_EQ(p->PostMasterFlag, 3);
  }
  {  // no postmaster: flag 0
    // A host without a user counts as no postmaster: both texts become null and the flag drops to
    // 0.
    SmartRef<P> p(new P);
    SetText(p->PostMasterHost, "example.org");
    p->PostMasterFlag = 1;
    p->AfterRead();
    EXPECT_EQ(p->PostMasterUser, nullptr);
    EXPECT_EQ(p->PostMasterHost, nullptr);
    EXPECT_EQ(p->PostMasterFlag, 0);
  }
  {  // a postmaster host of 200 characters is not cut
    SmartRef<P> p(new P);
    // Three 60-character labels, two dots and ".org" make a 186-character host. The check is that
    // it comes back whole, not cut to a shorter buffer.
    const std::string host = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".org";
    SetText(p->PostMasterUser, "pm");
    SetText(p->PostMasterHost, host.c_str());
    p->AfterRead();
    EXPECT_EQ(std::string(p->PostMasterHost), host);
  }
  {  // DNS server -1 clears bit 8; blank secret CC clears bit 2
    SmartRef<P> p(new P);
    // 0x104 sets bit 8 and bit 2. The DNS address is left at its default and the mailbox is only
    // blanks, so both bits are cleared and the blank mailbox becomes null.
    p->SystemFlags = 0x104;
    SetText(p->SecretCCmailbox, "  ");
    p->AfterRead();
    EXPECT_EQ(p->SystemFlags, 0);
    EXPECT_EQ(p->SecretCCmailbox, nullptr);
    p->SystemFlags = 0x104;
    // With a DNS address other than the default and a non-blank mailbox, both bits survive the
    // read.
    p->DNSAddress = 0x0100007F;
    SetText(p->SecretCCmailbox, "archive");
    p->AfterRead();
    EXPECT_EQ(p->SystemFlags, 0x104);
  }
  {  // smart-host user without a password: both dropped, bit 12 cleared
    SmartRef<P> p(new P);
    // Bit 12 asks for smart-host AUTH. Without a password, the user name is dropped and the bit
    // goes. With both present, all three stay as set.
    p->SystemFlags = 0x1000;
    SetText(p->SmartHostUsername, "relayuser");
    p->AfterRead();
    EXPECT_EQ(p->SmartHostUsername, nullptr);
    EXPECT_EQ(p->SystemFlags & 0x1000, 0);
    p->SystemFlags = 0x1000;
    SetText(p->SmartHostUsername, "relayuser");
    SetText(p->SmartHostPassword, "secret");
    p->AfterRead();
    EXPECT_EQ(p->SystemFlags, 0x1000);
    EXPECT_STREQ(p->SmartHostPassword, "secret");
  }
  {  // scanner type without a path; domain name; document owner; smart host; login domains
    SmartRef<P> p(new P);
    p->VirusScannerPlugInType = 2;
    SetText(p->VirusScannerPath, "");
    SetText(p->DomainName, "Mail.Example.COM");
    SetText(p->DocumentOwner, "DocBox");
    SetText(p->OutgoingSMTP, " ");
    // Whatever the login-domain list held, the read rebuilds it from the computer name, adding ";"
    // and the local domain when there is one, and keeps at most 127 characters.
    SetText(p->AvailLoginDomain, "console-made");
    p->AfterRead();
    EXPECT_EQ(p->VirusScannerPlugInType, 0);
    EXPECT_EQ(p->VirusScannerPath, nullptr);
    EXPECT_STREQ(p->DomainName, "mail.example.com");
    EXPECT_STREQ(p->DocumentOwner, "docbox");
    EXPECT_EQ(p->OutgoingSMTP, nullptr);
    std::string expected = LocalComputerName;
    if (LocalDomainName[0]) expected += std::string(";") + LocalDomainName;
    EXPECT_EQ(std::string(p->AvailLoginDomain ? p->AvailLoginDomain : ""), expected.substr(0, 127));
  }
}

// ApplyToProcess copies the settings into process-wide state. A SocketObject made afterwards
// starts with the new timeout.
TEST(SiteSettingsApply, SocketTimeoutAndTraceMasks) {
  const uint32_t oldTimeout = DefaultSocketTimeout.load();
  SmartRef<P> p(new P);
  p->TCPTimeOut = 90000;
  p->TraceClass = 0x3;
  p->TraceLogLevel = 0x7;
  p->EnableTraceLog = 0;
  p->AfterRead();
  p->ApplyToProcess();
  EXPECT_EQ(DefaultSocketTimeout.load(), 90000u);
  EXPECT_EQ(TraceClassMask.load(), 0x3u);
  EXPECT_EQ(TraceLevelMask.load(), 0x7u);
  SmartRef<SocketObject> later(new SocketObject);
  EXPECT_EQ(later->Timeout(), 90000u);
  // The timeout and the trace masks are shared by every test in the process, so they are put back
  // here.
  DefaultSocketTimeout.store(oldTimeout);
  SetTraceMasks(0xFFFFFFFFu, 0xFFFFFFFFu);
}

// ---- registry form ----

class SettingsRegistryTest : public ::testing::Test {
 protected:
  // The member root is declared before key, so it is built first and still exists when the key
  // holder releases the key.
  void SetUp() override {
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhTest", key.out(), true), REG_OK);
  }
  // Every call records the value's type in types and fails the test if the value cannot be read.
  Bytes Value(const char* name) {
    Bytes data;
    uint32_t type = 0;
    EXPECT_EQ(RegQueryValue(key.get(), name, &type, data), REG_OK) << name;
    types.push_back(type);
    return data;
  }
  // Unlike Value, this ignores the query's status and returns 0 when the query sets no type.
  uint32_t TypeOf(const char* name) {
    Bytes data;
    uint32_t type = 0;
    RegQueryValue(key.get(), name, &type, data);
    return type;
  }
  // A record with a non-default value in every field type.
  static void Fill(P& p) {
    SetText(p.PostMasterUser, "postmaster");
    SetText(p.PostMasterHost, "example.org");
    p.PostMasterFlag = 5;
    p.IssueRate = 333;
    p.TraceClass = 0x1FF;
    SetText(p.DomainName, "example.org");
    SetText(p.SecretCCmailbox, "archive");
    SetText(p.DialupPassword, "dial secret with spaces");
    SetText(p.SmartHostUsername, "relay");
    SetText(p.SmartHostPassword, std::string(100, 'p').c_str());
    p.DialupAt = Array({60, 720, 1380});
    p.TrustDomains = Array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
    // Only the first byte (0xd4) and the last byte (0x7e) are checked later, both after a
    // read-back and after a read with a foreign key.
    const uint8_t digest[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    p.BrondelAdminPassword.Assign(digest, sizeof digest);
    p.DNSAddress = 0x08080808;
    p.SystemFlags = 0xC91 | 0x1104;
  }
  static void ExpectFilled(P& p) {
    EXPECT_STREQ(p.PostMasterUser, "postmaster");
    EXPECT_EQ(p.PostMasterFlag, 5);
    EXPECT_EQ(p.IssueRate, 333);
    EXPECT_EQ(p.TraceClass, 0x1FF);
    EXPECT_STREQ(p.SecretCCmailbox, "archive");
    EXPECT_STREQ(p.DialupPassword, "dial secret with spaces");
    EXPECT_STREQ(p.SmartHostPassword, std::string(100, 'p').c_str());
    EXPECT_EQ(ArrayValues(p.DialupAt), (std::vector<uint16_t>{60, 720, 1380}));
    EXPECT_EQ(ArrayValues(p.TrustDomains).size(), 32u);
    ASSERT_EQ(p.BrondelAdminPassword.Length(), 16u);
    EXPECT_EQ(p.BrondelAdminPassword.Data()[0], 0xd4);
    EXPECT_EQ(p.SystemFlags, int32_t(0xC91 | 0x1104));
  }

  TempRoot root;
  RegKeyHolder key;
  std::vector<uint32_t> types;
};

TEST_F(SettingsRegistryTest, EveryFieldTypeInItsForm) {
  SmartRef<P> p(new P);
  Fill(*p);
  // With DialupUser null, the registry value becomes a single zero byte, checked below.
  SetText(p->DialupUser, nullptr);  // a null text is written as the empty string
  RegistryItemStream stream;
  // A stream built without a key block is already keyed, so it can write enciphered values.
  ASSERT_TRUE(stream.IsKeyed());
  stream.SetKey(key.get());
  EXPECT_EQ(stream.WriteItem(p.Get()), 0);

  EXPECT_EQ(TypeOf("IssueRate"), uint32_t(REG_DWORD));
  // 333 is 0x14D, stored as a little-endian DWORD.
  EXPECT_EQ(Value("IssueRate"), (Bytes{0x4D, 0x01, 0, 0}));
  EXPECT_EQ(TypeOf("DomainName"), uint32_t(REG_SZ));
  // REG_SZ values keep their terminating zero byte.
  EXPECT_EQ(Value("DomainName"), (Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0}));
  EXPECT_EQ(Value("DialupUser"), (Bytes{0}));
  EXPECT_EQ(TypeOf("DialupAt"), uint32_t(REG_BINARY));
  EXPECT_EQ(Value("DialupAt"), (Bytes{3, 0, 60, 0, 0xD0, 0x02, 0x64, 0x05}));
  EXPECT_EQ(Value("TrustDomains").size(), 66u);
  // Enciphered: RoundUpToMultiple(length + 2, 16); never the clear text.
  EXPECT_EQ(TypeOf("DialupPassword"), uint32_t(REG_BINARY));
  const Bytes dial = Value("DialupPassword");
  // "dial secret with spaces" has 23 characters. 23 + 2 = 25 rounds up to 32.
  EXPECT_EQ(dial.size(), 32u);
  EXPECT_EQ(std::string(dial.begin(), dial.end()).find("secret"), std::string::npos);
  // 100 characters + 2 = 102 rounds up to 112.
  EXPECT_EQ(Value("SmartHostPassword").size(), 112u);
  EXPECT_EQ(Value("DialupEntry").size(), 1u);        // null text: REG_SZ ""
  EXPECT_EQ(Value("BrondelAdminPassword").size(), 32u);  // sealed 16 bytes: RoundUp(16 + 5, 16)
  // Every setting has its value, and the key file's check value is kept beside them.
  std::vector<std::string> names;
  ASSERT_EQ(RegListValues(key.get(), names), REG_OK);
  // 50 settings plus the key check value make 51 values.
  EXPECT_EQ(names.size(), 51u);
  InstallationKeys keys;
  ASSERT_EQ(LoadInstallationKeys(keys), 0);
  const std::string check = InstallationKeyCheck(keys);
  // The check value is stored with its terminating zero byte.
  EXPECT_EQ(Value(kKeyCheckValue), Bytes(check.c_str(), check.c_str() + check.size() + 1));

  SmartRef<P> back(new P);
  EXPECT_EQ(stream.ReadItem(back.Get()), 0);
  ExpectFilled(*back);
}

// A key whose secrets were enciphered under another installation's key file (its check value is not
// this key file's) takes no save: nothing is written, the old secrets stay as they were.
TEST_F(SettingsRegistryTest, ASaveWithAnotherKeyFileWritesNothing) {
  // A check value that differs from this key file's makes WriteItem refuse outright. The key keeps
  // only the two values the test put there.
  SmartRef<P> p(new P);
  Fill(*p);
  const char other[] = "0123456789abcdef";
  ASSERT_EQ(RegSetValue(key.get(), kKeyCheckValue, REG_SZ, other, sizeof other), REG_OK);
  const char sealed[] = "sealed elsewhere";
  ASSERT_EQ(RegSetValue(key.get(), "SmartHostPassword", REG_BINARY, sealed, sizeof sealed), REG_OK);
  RegistryItemStream stream;
  stream.SetKey(key.get());
  EXPECT_EQ(stream.WriteItem(p.Get()), RegistryItemStream::kKeyMismatch);
  EXPECT_NE(stream.KeyError().find("is not the one the secrets of"), std::string::npos) << stream.KeyError();
  std::vector<std::string> names;
  ASSERT_EQ(RegListValues(key.get(), names), REG_OK);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(Value("SmartHostPassword"), Bytes(sealed, sealed + sizeof sealed));
}

TEST_F(SettingsRegistryTest, EncipheredValuesSurviveAReopenWithTheSameKeyFile) {
  {
    SmartRef<P> p(new P);
    Fill(*p);
    RegistryItemStream stream;
    stream.SetKey(key.get());
    stream.WriteItem(p.Get());
  }
  // The key is closed and reopened below, so the read cannot depend on anything the writing stream
  // kept.
  key.reset();
  // A later start: the key file is read again, the key opened again.
  InstallationKeys keys;
  ASSERT_EQ(ReadInstallationKeyFile(InstallationKeyFilePath(), keys, false), 0);
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhTest", key.out()), REG_OK);
  // The stream is built from the key block of the key file read again, not the default one, to
  // show the same file deciphers what was written.
  RegistryItemStream again(keys.RegistryKeyBlock());
  again.SetKey(key.get());
  SmartRef<P> back(new P);
  again.ReadItem(back.Get());
  ExpectFilled(*back);

  // Another installation's key reads no secret back.
  uint8_t other[16] = {1, 2, 3};
  // A 16-byte key of 1, 2, 3 followed by zeros stands for another installation's key.
  RegistryItemStream foreign(other);
  foreign.SetKey(key.get());
  SmartRef<P> wrong(new P);
  foreign.ReadItem(wrong.Get());
  // Either the secret is missing or it differs. Both count as not read back.
  EXPECT_FALSE(wrong->DialupPassword && std::strcmp(wrong->DialupPassword, "dial secret with spaces") == 0);
  EXPECT_EQ(wrong->BrondelAdminPassword.Length() == 16 &&
                wrong->BrondelAdminPassword.Data()[0] == 0xd4 &&
                wrong->BrondelAdminPassword.Data()[15] == 0x7e,
            false);
}

TEST_F(SettingsRegistryTest, MissingShortAndEmptyValues) {
  RegistryItemStream stream;
  stream.SetKey(key.get());
  // Nothing stored: every field keeps its default.
  SmartRef<P> p(new P);
  stream.ReadItem(p.Get());
  EXPECT_EQ(p->IssueRate, 200);
  EXPECT_STREQ(p->ScanVirusFilter, "*.exe;*.pif;*.bat;*.dll;*.cmd;*.zip;*.rar;*.scr");

  // A counted array shorter than its count keeps the field's value.
  const uint8_t shortArray[] = {5, 0, 1, 0, 2, 0};
  ASSERT_EQ(RegSetValue(key.get(), "DialupAt", REG_BINARY, shortArray, sizeof shortArray), REG_OK);
  const uint8_t oneByte[] = {0};
  // One byte cannot even hold the two-byte count, so TrustDomains stays null.
  ASSERT_EQ(RegSetValue(key.get(), "TrustDomains", REG_BINARY, oneByte, sizeof oneByte), REG_OK);
  SmartRef<P> q(new P);
  q->DialupAt = Array({7});
  stream.ReadItem(q.Get());
  EXPECT_EQ(ArrayValues(q->DialupAt), std::vector<uint16_t>{7});
  EXPECT_EQ(q->TrustDomains, nullptr);

  // A null enciphered text is stored as 16 bytes and reads back as the empty text; an empty value
  // reads as none.
  SmartRef<P> r(new P);
  // A fresh record has null secrets. An empty text enciphers as 0 + 2 bytes, which rounds up to
  // one 16-byte block.
  stream.WriteItem(r.Get());
  EXPECT_EQ(Value("DialupPassword").size(), 16u);
  EXPECT_EQ(Value("BrondelAdminPassword").size(), 16u);  // an empty block is sealed too
  SmartRef<P> s(new P);
  stream.ReadItem(s.Get());
  ASSERT_NE(s->DialupPassword, nullptr);
  EXPECT_STREQ(s->DialupPassword, "");
  EXPECT_EQ(s->BrondelAdminPassword.Length(), 0u);
  // A stored value of zero bytes reads as no text, replacing the "x" already in the field.
  ASSERT_EQ(RegSetValue(key.get(), "DialupPassword", REG_BINARY, "", 0), REG_OK);
  SetText(s->DialupPassword, "x");
  stream.ReadItem(s.Get());
  EXPECT_EQ(s->DialupPassword, nullptr);
  // Stored values outside their range come back clamped.
  const uint8_t big[] = {0xFF, 0xFF, 0, 0};
  // 0xFFFF is 65535, above IssueRate's upper bound of 1000.
  ASSERT_EQ(RegSetValue(key.get(), "IssueRate", REG_DWORD, big, 4), REG_OK);
  stream.ReadItem(s.Get());
  EXPECT_EQ(s->IssueRate, 1000);
}

// A value stored with another type than its setting's, or one that does not parse (an array shorter
// than its count, an enciphered value that does not decipher with the installation's key), is never
// taken for something else: the field keeps its default, the value is named with why, and a write
// that leaves those fields leaves the stored bytes as they were.
TEST_F(SettingsRegistryTest, AValueThatCannotBeReadKeepsItsDefaultAndIsNamed) {
  EXPECT_STREQ(SmartRef<P>(new P)->FieldName(P::kBrondelAdminPasswordField), "BrondelAdminPassword");
  // 32 bytes are two whole blocks, so the failure comes from deciphering, not from the length.
  const Bytes sealedElsewhere(32, 0x5A);  // whole blocks, but not sealed under this key
  const struct {
    const char* name;
    uint32_t type;
    Bytes data;
    const char* why;
  } stored[] = {
      {"IssueRate", REG_BINARY, {0x2C, 0x01, 0, 0}, "is stored as REG_BINARY, not as REG_DWORD"},
      {"MaxMailSize", REG_SZ, {'5', '0', '0', '0', '0', '0', '0', 0}, "is stored as REG_SZ, not as REG_DWORD"},
      {"DomainName", REG_DWORD, {'a', 'b', 'c', 0}, "is stored as REG_DWORD, not as REG_SZ"},
      {"DialupPassword", REG_SZ, {'s', 'e', 'c', 'r', 'e', 't', 0}, "is stored as REG_SZ, not as REG_BINARY"},
      {"DialupAt", REG_SZ, {'6', '0', 0}, "is stored as REG_SZ, not as REG_BINARY"},
      {"BrondelAdminPassword", REG_BINARY, sealedElsewhere, "cannot be deciphered with the installation's key"},
      {"TrustDomains", REG_BINARY, {5, 0, 1, 0, 2, 0}, "holds 6 bytes, too few for its count of values"},
      {"SmartHostPassword", REG_BINARY, Bytes(15, 0x11), "cannot be deciphered with the installation's key"},
  };  // in field order
  // The rows are in field order, so the unread list that ReadItem returns lines up with them index
  // by index.
  for (const auto& v : stored) {
    ASSERT_EQ(RegSetValue(key.get(), v.name, v.type, v.data.data(), uint32_t(v.data.size())), REG_OK) << v.name;
  }
  RegistryItemStream stream;
  stream.SetKey(key.get());
  SmartRef<P> p(new P);
  std::vector<RegistryItemStream::UnreadValue> unread;
  // Unreadable values do not fail the read: it still returns 0 and only reports them.
  EXPECT_EQ(stream.ReadItem(p.Get(), &unread), 0);
  SmartRef<P> defaults(new P);
  // The expected defaults go through AfterRead because the read applies the same corrections. This
  // is also why MaxMailSize is -1 rather than 0.
  defaults->AfterRead();
  EXPECT_EQ(p->MaxMailSize, -1);
  EXPECT_EQ(p->IssueRate, defaults->IssueRate);
  EXPECT_STREQ(p->DomainName, defaults->DomainName);
  EXPECT_EQ(p->DialupAt, nullptr);
  EXPECT_EQ(p->TrustDomains, nullptr);
  EXPECT_EQ(p->DialupPassword, nullptr);
  EXPECT_EQ(p->SmartHostPassword, nullptr);
  EXPECT_EQ(p->BrondelAdminPassword.Length(), 0u);
  ASSERT_EQ(unread.size(), std::size(stored));
  for (size_t i = 0; i < unread.size(); ++i) {
    EXPECT_EQ(unread[i].name, stored[i].name);
    EXPECT_EQ(unread[i].why, stored[i].why) << stored[i].name;
    EXPECT_STREQ(p->FieldName(unread[i].field), stored[i].name);
  }

  // Written back leaving the fields not read: what the operator stored stays, byte for byte.
  std::set<int> held;
  for (const auto& value : unread) held.insert(value.field);
  // The predicate makes WriteItem skip every field whose value could not be read, so those bytes
  // and types stay as stored.
  ASSERT_EQ(stream.WriteItem(p.Get(), [&held](int field, const ItemFieldDesc&) { return held.count(field) > 0; }),
            0);
  for (const auto& v : stored) {
    EXPECT_EQ(TypeOf(v.name), v.type) << v.name;
    EXPECT_EQ(Value(v.name), v.data) << v.name;
  }
  EXPECT_EQ(TypeOf("ReSendInterval"), uint32_t(REG_DWORD));  // the others are written
}

// ---- link form ----

Bytes Num(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Length prefix for the link: one byte below 128, 0x81 and one byte below 256, otherwise 0x82 and
// two big-endian bytes. For example, 200 characters give 0x81 0xC8 before the text.
Bytes Str(const std::string& s) {
  Bytes b;
  if (s.size() < 128) {
    b.push_back(uint8_t(s.size()));
  } else if (s.size() < 256) {
    b = {0x81, uint8_t(s.size())};
  } else {
    b = {0x82, uint8_t(s.size() >> 8), uint8_t(s.size())};
  }
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// One count byte, then each value low byte first. Arr({60, 1380}) gives 2, 60,0, 0x64,0x05. A
// count above 255 would not fit this helper.
Bytes Arr(std::initializer_list<uint16_t> values) {
  Bytes b = {uint8_t(values.size())};
  for (uint16_t v : values) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  }
  return b;
}

TEST(SiteSettingsLink, GoldenBytesAndRoundTripOverASocketPair) {
  int fds[2];
  // A connected Unix socket pair stands in for the administration link, with one end for the
  // engine and one for the console.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SmartRef<SocketObject> engine(new SocketObject), console(new SocketObject);
  engine->SetTimeout(5000);
  console->SetTimeout(5000);
  ASSERT_EQ(engine->Attach(fds[0], 0x7F000001), 0);
  ASSERT_EQ(console->Attach(fds[1], 0x7F000001), 0);

  SmartRef<P> p(new P);
  SetText(p->PostMasterUser, "pm");
  SetText(p->PostMasterHost, "example.org");
  SetText(p->DomainName, "example.org");
  SetText(p->SecretCCmailbox, "cc");
  SetText(p->LoginDomain, "HOST");
  SetText(p->AvailLoginDomain, "HOST");
  p->DialupAt = Array({60, 1380});
  const uint8_t digest[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  p->BrondelAdminPassword.Assign(digest, sizeof digest);

  // The engine side writes the fields it sends to the console.
  DataItemStream out(engine.Get(), DataItemStream::Engine);
  ASSERT_EQ(out.WriteItem(p.Get(), true), 0);

  const std::string scan = "*.exe;*.pif;*.bat;*.dll;*.cmd;*.zip;*.rar;*.scr";
  Bytes expected;
  // The parts follow field order. Num(~0u) is how -1 travels, and defaults such as 0xC91, 288 and
  // 600000 appear as set by the constructor, since the record was not read. Field 33 has no part
  // at all.
  for (const Bytes& part : std::initializer_list<Bytes>{
           Str("pm"), Str("example.org"), Num(0), Num(60), Num(200), Num(~0u), Num(~0u), Num(1),
           Num(0), Num(288), Num(0), Num(~0u), Num(600000), Str("example.org"), Num(0xC91),
           Str("cc"), Str(""), Num(25), Num(~0u), Num(~0u), Num(0), Str(""), Str(""), Str(""),
           Str(""), Num(0x7FFFFFFF), Num(0), Num(0), Arr({60, 1380}), Num(0), Num(~0u), Num(40),
           Num(10), /* 33: the administration password digest never travels */
           Str("*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr"), Str(scan), Arr({}), Num(0), Num(0x8000),
           Str(""), Num(0), Str(""), Num(0), Str(""), Num(1), Num(500), Str("HOST"), Str("HOST"),
           Str(""), Str("")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  Bytes got(expected.size());
  // Reading exactly the expected length and comparing checks every byte up to that length.
  ASSERT_EQ(console->ReadExact(got.data(), uint32_t(got.size())), 0);
  EXPECT_EQ(got, expected);

  // The console's copy comes back; the engine keeps its own digest and login domains.
  SmartRef<P> fromConsole(new P);
  SetText(fromConsole->AvailLoginDomain, "console");
  SetText(fromConsole->DomainName, "Changed.Example");
  fromConsole->IssueRate = 7;
  DataItemStream consoleOut(console.Get(), DataItemStream::Console);
  ASSERT_EQ(consoleOut.WriteItem(fromConsole.Get(), true), 0);
  DataItemStream in(engine.Get(), DataItemStream::Engine);
  // The console's record goes through the engine's read. The domain arrives lower-cased, the
  // 16-byte digest stays because it never travels, and the login-domain list is not replaced by
  // the console's text.
  ASSERT_EQ(in.ReadItem(p.Get()), 0);
  EXPECT_STREQ(p->DomainName, "changed.example");
  EXPECT_EQ(p->IssueRate, 7);
  EXPECT_EQ(p->BrondelAdminPassword.Length(), 16u);
  EXPECT_NE(std::string(p->AvailLoginDomain ? p->AvailLoginDomain : ""), "console");
}

}  // namespace
