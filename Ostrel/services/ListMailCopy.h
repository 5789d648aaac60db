// ListMailCopy: the filtered copy of a posted message that a mailing list sends to its members: the
// header fields a copy may drop (ListCopyHeaderTable, one bit of a drop mask per entry) and
// CopyMessageFiltered, which copies a message file without the dropped fields; the loop mark a copy
// carries ("X-Loop: list@host") and its test.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// Entries of ListCopyHeaderTable, by bit.
enum ListCopyField : uint8_t {
  kDropCc = 0x01,
  kDropDate = 0x02,
  kDropFrom = 0x04,
  kDropMessageId = 0x08,
  kDropReplyTo = 0x10,
  kDropReturnPath = 0x20,
  kDropReturnReceiptTo = 0x40,
  kDropTo = 0x80,
};

constexpr int kListCopyFieldCount = 8;
constexpr int kListCopyFieldWidth = 19;
// Sorted, upper-case, one name per slot, as the header scanner needs them.
extern const char ListCopyHeaderTable[kListCopyFieldCount][kListCopyFieldWidth];

// Copies the input (from its current position) to the output: every header field whose entry's bit
// is set in dropMask is left out whole, continuation lines included; all other bytes are copied
// unchanged. The copy ends with the input's end-of-data line (CRLF "." CRLF), which is appended when
// the input ends without one. 0, or -1 on a read or write error.
int CopyMessageFiltered(FILE* output, FILE* input, uint8_t dropMask);

// 1 when the message file's header holds a field "X-Loop" (any of them, read unfolded) whose value is
// mark (case ignored): a copy of the list that marked it, come back; 0 when it holds none; -1 when
// the header cannot be read.
int HasLoopMark(const char* path, const std::string& mark);
