#!/usr/bin/python3
"""Writes the xBase fixture tables of the DBF reader's and the mailbox import's tests into OUTDIR,
with Debian's python3-dbf (an implementation independent of ours).

  users.dbf/.fpt    FoxPro 2 (memo pointers of ten ASCII digits): four records, the second deleted
  vusers.dbf/.fpt   Visual FoxPro (memo pointers of four binary bytes): the same records
  upper.dbf/.FPT    the FoxPro table with its memo file's extension in capitals
  allgone.dbf/.fpt  every record deleted
  other.dbf         a dBase III table of another layout (no memo)
"""
import os
import sys

import dbf

USERS = ('USER C(64); IS_NT_ACCO N(1,0); PASSWD C(32); FULLNAME M; FORWARD N(1,0); FWDUSER C(64); '
         'FWDHOST C(64); MAX_SIZE N(11,0); MAX_DAY N(11,0); USER_FLAG N(11,0); MAX_VPOP3 N(11,0)')

RECORDS = [
    ('ALICE', 0, 'pw one', 'Alice Example', 0, '', '', 1048576, 30, 0, 0),
    ('gone', 0, 'x', 'Deleted Record', 0, '', '', 0, 0, 0, 0),
    ('carol', 1, 'pw3', 'Carol ' + 'x' * 300, 1, 'carol', 'relay.example.test', 0, 0, 1, 5),
    ('dave', 0, '', '', 1, '', 'orphan.example.test', 5000000, 0, 0, 0),
]


def table(path, dbf_type, records, deleted):
    t = dbf.Table(path, USERS, dbf_type=dbf_type)
    t.open(dbf.READ_WRITE)
    for r in records:
        t.append(r)
    for i in deleted:
        dbf.delete(t[i])
    t.close()


def main():
    if len(sys.argv) != 2:
        sys.stderr.write('usage: dbf_fixtures.py OUTDIR\n')
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    table(os.path.join(out, 'users'), 'fp', RECORDS, [1])
    table(os.path.join(out, 'vusers'), 'vfp', RECORDS, [1])
    table(os.path.join(out, 'upper'), 'fp', RECORDS, [1])
    os.rename(os.path.join(out, 'upper.fpt'), os.path.join(out, 'upper.FPT'))
    table(os.path.join(out, 'allgone'), 'fp', RECORDS[:2], [0, 1])
    t = dbf.Table(os.path.join(out, 'other'), 'NAME C(20); AGE N(3,0)', dbf_type='db3')
    t.open(dbf.READ_WRITE)
    t.append(('someone', 42))
    t.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
