// Small helpers of the settings pages: texts of the settings record in and out (the blank rule: a text
// that is empty or holds only characters up to the space is stored as absent), flag bits, and the
// numbers typed into the pages' edits.
#pragma once
#include <QString>
#include <cstdint>

// The setting's text; empty for an absent one.
QString SettingText(const char* text);
// Stores a copy of text (an empty text too).
void StoreText(char*& field, const QString& text);
// Stores text, or absent when it is blank.
void StoreTextBlankRule(char*& field, const QString& text);
// True when the text is empty or holds only characters up to the space.
bool IsBlankText(const QString& text);
bool FlagBit(int32_t flags, int bit);
void SetFlagBit(int32_t& flags, int bit, bool on);
// The decimal number at the start of text (blanks skipped); 0 when there is none.
int32_t NumberOf(const QString& text);
