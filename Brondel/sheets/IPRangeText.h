// The text form of IPv4 ranges in the IP filter dialog ("%3d.%3d.%3d.%3d => %3d.%3d.%3d.%3d", padded so
// that sorted lines follow the first address), its reading back, and the merge of a new range into a
// list so that overlapping and adjacent ranges become one.
#pragma once
#include <QString>
#include <cstdint>

#include "Ostrel/shared/IPFilterList.h"

QString FormatIPRange(const IPRange& range);
// Reads up to eight runs of decimal digits, skipping everything else: the first four give one address,
// the next four the other (only four: a single address). The range runs from the smaller address to
// the larger. False when fewer than four numbers are found or one is above 255.
bool ParseIPRange(const QString& line, IPRange& range);
// Adds range to the list; every range it overlaps or touches is folded into one.
void MergeIPRange(IPFilterList& list, const IPRange& range);
