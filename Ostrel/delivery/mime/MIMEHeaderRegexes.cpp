// MIMEHeaderRegexes: the header expressions, written as the mail code has always used them.
#include "MIMEHeaderRegexes.h"

namespace {

// One pattern, and whether it is compiled case-insensitive.
struct Source {
  const char* text;
  bool icase;
};

// Entry i is the expression whose Id is i + 1, so this order must match the enum in the header.
// Every entry except 15 (Phrase) is case-insensitive.
const Source kSources[MIMEHeaderRegexes::Count] = {
    /*  1 */ {R"re((((^[^\x01-\x20\x3a]+)):[ \x09]*)(([^\r\n]+\r\n)(([\x20\x09]+([^\r\n]+\r\n))*)))re", true},
    /*  2 */ {R"re(((^[^\x01-\x20\x3a]+)):[ \x09]*)re", true},
    /*  3 */ {R"re(([^\r\n]+\r\n)(([\x20\x09]+([^\r\n]+\r\n))*))re", true},
    /*  4 */ {R"re(^From:[ ]*)re", true},
    /*  5 */ {R"re(^Reply[\x2d]To:[ ]*)re", true},
    /*  6 */ {R"re(^To:[ ]*)re", true},
    /*  7 */ {R"re(^CC:[ ]*)re", true},
    /*  8 */ {R"re(^Subject:[ ]*)re", true},
    /*  9 */ {R"re(=\?[^()<>@\\,;:"/\[\]?.=]+\?[^()<>@\\,;:"/\[\]?.=]+\?[\x20-\x3e,\x40-\x7f]+\?=)re", true},
    /* 10 */ {R"re(((\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)[ ]*(\x3c((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22))*)@((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\])(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\]))*)))\x3e)))re", true},
    /* 11 */ {R"re(([ ]*([^\x00-\x20\x3c\x3e][^\x00-\x1f\x3c\x3e]*[^\x00-\x20\x3c\x3e])[ ]*(\x3c((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22))*)@((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\])(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\]))*)))\x3e)))re", true},
    /* 12 */ {R"re((\x3c((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22))*)@((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\])(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\]))*)))\x3e))re", true},
    /* 13 */ {R"re(((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22))*)@((([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\])(([.](([^\x01-\x20,\x7f,()<>@,;:\x5c\x22\x2e\x5b\x5d]+)|\[(([^\[,\],\\,\x01-\x20]|(\\[\x01-\x7f]))*)\]))*))))re", true},
    /* 14 */ {R"re(\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)re", true},
    /* 15 */ {R"re(([^\x00-\x20\x3c\x3e][^\x00-\x1f\x3c\x3e]*[^\x00-\x20\x3c\x3e]))re", false},
    /* 16 */ {R"re(^Content-Type:[ \x09]*)re", true},
    /* 17 */ {R"re(([^()<>@,;\\"/\[\]?=,\x01-\x20]+|"x-"[^()<>@,;\\"/\[\]?=,\x01-\x20]+)[ ]*[/][ ]*[^()<>@,;\\"/\[\]?=,\x01-\x20]+)re", true},
    /* 18 */ {R"re([^()<>@,;\\"/\[\]?=,\x01-\x20]+([\x20\x0d\x0a\x09]*)[=]([\x20\x0d\x0a\x09]*)(([^()<>@,;\\"/\[\]?=,\x01-\x20]+)|(\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)))re", true},
    /* 19 */ {R"re((([\x20\x0d\x0a\x09]*)[;]([\x20\x0d\x0a\x09]*)[^()<>@,;\\"/\[\]?=,\x01-\x20]+([\x20\x0d\x0a\x09]*)[=]([\x20\x0d\x0a\x09]*)(([^()<>@,;\\"/\[\]?=,\x01-\x20]+)|(\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)))*)re", true},
    /* 20 */ {R"re(^Content-Transfer-Encoding:[ ]*)re", true},
    /* 21 */ {R"re(^Content-Disposition:[ ]*)re", true},
    /* 22 */ {R"re([^()<>@,;\\"/\[\]?=,\x01-\x20]+(([\x20\x0d\x0a\x09]*)[;]([\x20\x0d\x0a\x09]*)[^()<>@,;\\"/\[\]?=,\x01-\x20]+([\x20\x0d\x0a\x09]*)[=]([\x20\x0d\x0a\x09]*)(([^()<>@,;\\"/\[\]?=,\x01-\x20]+)|(\x22((([\x5c][\x01-\x7f])|([^\x0a\x0d\x22\x5c])))*\x22)))*)re", true},
    /* 23 */ {R"re([^()<>@,;\\"/\[\]?=,\x01-\x20]+)re", true},
};

// Holds every compiled expression. The constructor compiles them in array order, so index n - 1
// always holds Id n.
struct Compiled {
  boost::regex re[MIMEHeaderRegexes::Count];
  Compiled() {
    for (int i = 0; i < MIMEHeaderRegexes::Count; ++i) {
      boost::regex::flag_type flags = boost::regex::perl;
      // icase is added to the Perl flag only for sources that ask for it.
      if (kSources[i].icase) flags |= boost::regex::icase;
      re[i].assign(kSources[i].text, flags);
    }
  }
};

// A function-local static is built once, and C++ makes concurrent first calls wait for that single
// construction.
const Compiled& Expressions() {
  static const Compiled compiled;
  return compiled;
}

// Compiled when the process starts, before any thread searches them.
const bool kCompiledAtStart = (Expressions(), true);

}  // namespace

// Ids outside 1..Count fall back to HeaderField instead of indexing past the array, so Get(0)
// returns expression 1.
const boost::regex& MIMEHeaderRegexes::Get(int n) {
  if (n < 1 || n > Count) n = HeaderField;
  // Ids start at 1 and the array at 0.
  return Expressions().re[n - 1];
}

// Triggers the same one-time construction. After it, calls only return the object already built.
void MIMEHeaderRegexes::Init() { (void)Expressions(); }
