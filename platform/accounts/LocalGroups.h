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

namespace accounts {

struct GroupEntry {
  std::string name;  // as the system stores it
  gid_t gid = 0;
};

// The name in lower case.
std::string GroupName(std::string_view name);
// Whether the name can be a group name here: 1 to 32 characters of a-z, 0-9, '_' and '-' (in any
// case), not starting with '-' or a digit.
bool IsValidGroupName(std::string_view name);

// The group whose name equals name without regard to case; none when there is none.
std::optional<GroupEntry> FindGroup(std::string_view name);

// Whether the user (by uid, with its primary group) belongs to the group: the primary group is it,
// or the user's name is one of the group's members.
bool IsUserInGroup(uid_t uid, gid_t primaryGid, gid_t group);

// Creates the group (its lower-case name) unless a group of that name exists. 0 created, 1 it
// existed, -1 an invalid name or the group tool failed.
int CreateGroup(std::string_view name);

// The group tool's program; empty returns to the default.
void SetGroupAddProgram(const std::string& path);
std::string GroupAddProgram();

}  // namespace accounts
