#!/bin/sh
# Fails when the engine or the loader asks DNS other than through DnsQuestions.h: every question the
# site asks is then an entry of DnsQuestion, and so a row of the resolver's answer matrix
# (tests/delivery/dns_answers_test.cpp), which walks that list. Looks for the lookups the seam is
# made of (the resolver's, the C library's) in Ostrel/ and Pindrel/.
# Usage: dns_questions_check.sh SOURCE_DIR
cd "${1:-.}" || exit 2
lookups='LookupMX *\(|LookupRecords *\(|ResolveHostAddresses *\(|ReverseResolveAddress *\(|ResolveCanonicalName *\(|ResolveHostOr(Literal|Dotted) *\(|ConnectHost *\(|LookupHost(Within)? *\(|getaddrinfo|getnameinfo|gethostby|res_n?(query|search|send|init)|DnsQuery_A|QueryOverTCP'
found=$(grep -rnE "$lookups" --include='*.cpp' --include='*.h' Ostrel Pindrel)
if [ -n "$found" ]; then
  echo "DNS asked outside DnsQuestions.h (ask through it, with a DnsQuestion of its own):"
  echo "$found"
  exit 1
fi
exit 0
