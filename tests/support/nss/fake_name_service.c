/* A stand-in for the machine's name service, preloaded (LD_PRELOAD) into a program under test: the
 * user and group lookups answer from the files "passwd" and "group" (the system's formats) in the
 * folder QV_FAKE_NSS_DIR, read at every call, so a test changes the accounts between two lookups.
 * The file "fault" there makes a database answer as a source that cannot be loaded or reached does,
 * one line per database ("passwd", "group" or "initgroups") and answer:
 *   none    success with no entry (what glibc gives for a module it cannot load)
 *   enoent  ENOENT with no entry
 *   eagain  EAGAIN (a source that is away for now)
 * "initgroups" touches getgrouplist only, which then answers with the primary group alone, as glibc
 * does when that database cannot be asked. Walks (getpwent_r, getgrent_r) end at once for none and
 * enoent, and fail for eagain. Lookups not found answer 0 with no entry, as glibc's files source does. */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum answer { kWorks, kNone, kEnoent, kEagain };

static pthread_mutex_t walk_lock = PTHREAD_MUTEX_INITIALIZER;
static int pw_walk, gr_walk;

static void path_of(const char* name, char* out, size_t size) {
  const char* dir = getenv("QV_FAKE_NSS_DIR");
  snprintf(out, size, "%s/%s", dir ? dir : ".", name);
}

static enum answer fault_of(const char* database) {
  char path[4096];
  path_of("fault", path, sizeof path);
  FILE* f = fopen(path, "r");
  if (!f) return kWorks;
  char line[256];
  enum answer found = kWorks;
  while (fgets(line, sizeof line, f)) {
    char db[64], mode[64];
    if (sscanf(line, "%63s %63s", db, mode) != 2 || strcmp(db, database) != 0) continue;
    found = strcmp(mode, "none") == 0 ? kNone : strcmp(mode, "enoent") == 0 ? kEnoent : kEagain;
  }
  fclose(f);
  return found;
}

/* The result code of a lookup under a fault; -1 when the database works. */
static int faulted(const char* database, void** result) {
  *result = NULL;
  switch (fault_of(database)) {
    case kNone: return 0;
    case kEnoent: return ENOENT;
    case kEagain: return EAGAIN;
    default: return -1;
  }
}

/* The n-th line (from 0) of a database file split at ':' into at most max fields; 0 when there is
 * none. The line is kept in line. */
static int nth_line(const char* name, int n, char* line, size_t size, char** fields, int max) {
  char path[4096];
  path_of(name, path, sizeof path);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  int index = 0, found = 0;
  while (fgets(line, (int)size, f)) {
    line[strcspn(line, "\n")] = 0;
    if (!line[0]) continue;
    if (index++ != n) continue;
    int count = 0;
    char* p = line;
    fields[count++] = p;
    while (count < max && (p = strchr(p, ':'))) {
      *p++ = 0;
      fields[count++] = p;
    }
    for (int i = count; i < max; ++i) fields[i] = line + strlen(line);
    found = 1;
    break;
  }
  fclose(f);
  return found;
}

/* Copies text into the caller's buffer; null when it does not fit. */
static char* keep(const char* text, char** buffer, size_t* left) {
  size_t n = strlen(text) + 1;
  if (n > *left) return NULL;
  char* out = *buffer;
  memcpy(out, text, n);
  *buffer += n;
  *left -= n;
  return out;
}

static int fill_passwd(char** f, struct passwd* pw, char* buffer, size_t size) {
  size_t left = size;
  pw->pw_uid = (uid_t)strtoul(f[2], NULL, 10);
  pw->pw_gid = (gid_t)strtoul(f[3], NULL, 10);
  if (!(pw->pw_name = keep(f[0], &buffer, &left)) || !(pw->pw_passwd = keep(f[1], &buffer, &left)) ||
      !(pw->pw_gecos = keep(f[4], &buffer, &left)) || !(pw->pw_dir = keep(f[5], &buffer, &left)) ||
      !(pw->pw_shell = keep(f[6], &buffer, &left)))
    return ERANGE;
  return 0;
}

static int fill_group(char** f, struct group* gr, char* buffer, size_t size) {
  size_t left = size;
  gr->gr_gid = (gid_t)strtoul(f[2], NULL, 10);
  if (!(gr->gr_name = keep(f[0], &buffer, &left)) || !(gr->gr_passwd = keep(f[1], &buffer, &left))) return ERANGE;
  char* members = keep(f[3], &buffer, &left);
  if (!members) return ERANGE;
  size_t count = 1;
  for (const char* p = members; *p; ++p) count += *p == ',';
  /* The pointer table, aligned, after the texts. */
  size_t pad = (sizeof(char*) - ((size_t)buffer % sizeof(char*))) % sizeof(char*);
  if (pad + (count + 1) * sizeof(char*) > left) return ERANGE;
  char** table = (char**)(buffer + pad);
  size_t n = 0;
  for (char* save = NULL, *m = strtok_r(members, ",", &save); m; m = strtok_r(NULL, ",", &save)) table[n++] = m;
  table[n] = NULL;
  gr->gr_mem = table;
  return 0;
}

#define PW_FIELDS 7
#define GR_FIELDS 4

/* Finds the user by name (or by uid when name is null). */
static int find_passwd(const char* name, uid_t uid, struct passwd* pw, char* buffer, size_t size,
                       struct passwd** result) {
  int rc = faulted("passwd", (void**)result);
  if (rc >= 0) return rc;
  char line[4096];
  char* f[PW_FIELDS];
  for (int i = 0; nth_line("passwd", i, line, sizeof line, f, PW_FIELDS); ++i) {
    if (name ? strcmp(f[0], name) != 0 : (uid_t)strtoul(f[2], NULL, 10) != uid) continue;
    rc = fill_passwd(f, pw, buffer, size);
    if (rc == 0) *result = pw;
    return rc;
  }
  return 0;
}

static int find_group(const char* name, gid_t gid, struct group* gr, char* buffer, size_t size,
                      struct group** result) {
  int rc = faulted("group", (void**)result);
  if (rc >= 0) return rc;
  char line[4096];
  char* f[GR_FIELDS];
  for (int i = 0; nth_line("group", i, line, sizeof line, f, GR_FIELDS); ++i) {
    if (name ? strcmp(f[0], name) != 0 : (gid_t)strtoul(f[2], NULL, 10) != gid) continue;
    rc = fill_group(f, gr, buffer, size);
    if (rc == 0) *result = gr;
    return rc;
  }
  return 0;
}

int getpwnam_r(const char* name, struct passwd* pw, char* buffer, size_t size, struct passwd** result) {
  return find_passwd(name, 0, pw, buffer, size, result);
}

int getpwuid_r(uid_t uid, struct passwd* pw, char* buffer, size_t size, struct passwd** result) {
  return find_passwd(NULL, uid, pw, buffer, size, result);
}

int getgrnam_r(const char* name, struct group* gr, char* buffer, size_t size, struct group** result) {
  return find_group(name, 0, gr, buffer, size, result);
}

int getgrgid_r(gid_t gid, struct group* gr, char* buffer, size_t size, struct group** result) {
  return find_group(NULL, gid, gr, buffer, size, result);
}

void setpwent(void) {
  pthread_mutex_lock(&walk_lock);
  pw_walk = 0;
  pthread_mutex_unlock(&walk_lock);
}

void endpwent(void) { setpwent(); }

int getpwent_r(struct passwd* pw, char* buffer, size_t size, struct passwd** result) {
  int rc = faulted("passwd", (void**)result);
  if (rc == 0) return ENOENT; /* a walk of a source that answers nothing ends at once */
  if (rc > 0) return rc;
  char line[4096];
  char* f[PW_FIELDS];
  pthread_mutex_lock(&walk_lock);
  rc = ENOENT;
  if (nth_line("passwd", pw_walk, line, sizeof line, f, PW_FIELDS)) {
    rc = fill_passwd(f, pw, buffer, size);
    if (rc == 0) {
      *result = pw;
      ++pw_walk;
    }
  }
  pthread_mutex_unlock(&walk_lock);
  return rc;
}

void setgrent(void) {
  pthread_mutex_lock(&walk_lock);
  gr_walk = 0;
  pthread_mutex_unlock(&walk_lock);
}

void endgrent(void) { setgrent(); }

int getgrent_r(struct group* gr, char* buffer, size_t size, struct group** result) {
  int rc = faulted("group", (void**)result);
  if (rc == 0) return ENOENT;
  if (rc > 0) return rc;
  char line[4096];
  char* f[GR_FIELDS];
  pthread_mutex_lock(&walk_lock);
  rc = ENOENT;
  if (nth_line("group", gr_walk, line, sizeof line, f, GR_FIELDS)) {
    rc = fill_group(f, gr, buffer, size);
    if (rc == 0) {
      *result = gr;
      ++gr_walk;
    }
  }
  pthread_mutex_unlock(&walk_lock);
  return rc;
}

/* The plain forms, over one buffer each (the process's own programs hardly use them). */
static __thread char plain_buffer[8192];
static __thread struct passwd plain_pw;
static __thread struct group plain_gr;

struct passwd* getpwnam(const char* name) {
  struct passwd* r = NULL;
  int rc = getpwnam_r(name, &plain_pw, plain_buffer, sizeof plain_buffer, &r);
  if (rc) errno = rc;
  return r;
}

struct passwd* getpwuid(uid_t uid) {
  struct passwd* r = NULL;
  int rc = getpwuid_r(uid, &plain_pw, plain_buffer, sizeof plain_buffer, &r);
  if (rc) errno = rc;
  return r;
}

struct group* getgrnam(const char* name) {
  struct group* r = NULL;
  int rc = getgrnam_r(name, &plain_gr, plain_buffer, sizeof plain_buffer, &r);
  if (rc) errno = rc;
  return r;
}

struct group* getgrgid(gid_t gid) {
  struct group* r = NULL;
  int rc = getgrgid_r(gid, &plain_gr, plain_buffer, sizeof plain_buffer, &r);
  if (rc) errno = rc;
  return r;
}

int getgrouplist(const char* user, gid_t primary, gid_t* groups, int* count) {
  gid_t found[256];
  int n = 0;
  found[n++] = primary;
  void* ignored;
  if (fault_of("initgroups") == kWorks && faulted("group", &ignored) < 0) {
    char line[4096];
    char* f[GR_FIELDS];
    for (int i = 0; n < 256 && nth_line("group", i, line, sizeof line, f, GR_FIELDS); ++i) {
      gid_t gid = (gid_t)strtoul(f[2], NULL, 10);
      if (gid == primary) continue;
      for (char* save = NULL, *m = strtok_r(f[3], ",", &save); m; m = strtok_r(NULL, ",", &save))
        if (strcmp(m, user) == 0) {
          found[n++] = gid;
          break;
        }
    }
  }
  int room = *count;
  *count = n;
  if (n > room) return -1;
  memcpy(groups, found, (size_t)n * sizeof(gid_t));
  return n;
}
