// LocalGroups: the machine's local groups as this system uses them (the mail groups, the
// administrators' group of the loader's control socket): lookup without regard to case, membership
// of a user, and creation with the system's group tool. Group names are kept in lower case.
//
// Creation runs the group tool (QUORVEX_GROUPADD, default /usr/sbin/groupadd) with the name as its
// one argument, never through a shell; SetGroupAddProgram overrides both (tests point it at a fake
// so that the machine's real accounts are never touched).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

struct GroupEntry {
  std::string name;  // as the system stores it
  gid_t gid = 0;
  std::vector<std::string> members;  // the user names the entry lists
};

// The name in lower case.
std::string GroupName(std::string_view name);
// Whether the name can be a group name here: 1 to 32 characters of a-z, 0-9, '_' and '-' (in any
// case), not starting with '-' or a digit.
bool IsValidGroupName(std::string_view name);

// The group whose name equals name without regard to case, with its members: 1 found, 0 there is
// none (or the name is not valid), -1 a lookup failed (errno is its error). A "none" is only as good
// as the name service that gave it: a source that cannot be reached answers the same.
int LookUpGroup(std::string_view name, GroupEntry& entry);
// The group found by LookUpGroup; none when there is none or the lookup failed.
std::optional<GroupEntry> FindGroup(std::string_view name);

// Whether the user belongs to the group: the user's primary group is it, or the entry lists the user
// (names compared without case). Read from the group entry itself, never from getgrouplist, which
// answers a source it could not ask with the primary group alone.
bool IsMember(const GroupEntry& group, std::string_view user, gid_t primaryGid);

// Whether the user (by uid, with its primary group) belongs to the group: the primary group is it,
// or the user's name is one of the group's members. A lookup that fails answers false.
bool IsUserInGroup(uid_t uid, gid_t primaryGid, gid_t group);

// Creates the group (its lower-case name) unless a group of that name exists. 0 created, 1 it
// existed, -1 an invalid name, a lookup that failed (the tool is not run) or the group tool failed.
int CreateGroup(std::string_view name);

// The group tool's program; empty returns to the default.
void SetGroupAddProgram(const std::string& path);
std::string GroupAddProgram();

}  // namespace accounts
