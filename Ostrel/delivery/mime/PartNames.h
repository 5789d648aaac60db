// PartNames: every file name a MIME part may be saved under, read from the raw value of one of its
// Content-Type fields (the "name" parameter) or Content-Disposition fields (the "filename"
// parameter), in each form a mail program takes: a plain value, quoted or not, with RFC 2047 encoded
// words (adjacent ones joined); the RFC 2231 forms "name*=charset'lang'%XX", and the continued
// "name*0", "name*0*", "name*1" ... joined in their order, each piece percent-decoded when its
// attribute ends in '*'. A parameter given more than once gives each of its values.
//
// The parameter list is read leniently (a value that is no token, such as an unquoted encoded word,
// runs to the next ';'), so a name that some program would read is never missed for its syntax.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// At most this many parameters of one field are looked at.
constexpr size_t kMaxPartParameters = 4096;

// Appends to names the decoded value of every form of the attribute ("name" or "filename") in the
// field's value (line breaks and folding allowed); empty values are left out.
void CollectPartNames(std::string_view fieldValue, std::string_view attribute, std::vector<std::u16string>& names);
