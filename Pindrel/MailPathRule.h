// MailPathRule: which mail folders a member of the loader's administrators' group may give a site.
// The engine runs as root and makes the site's mail folder with everything in it, so a member may
// only name a folder the group could make itself; root and the loader's own user may name any.
#pragma once
#include <sys/types.h>

#include <string>

namespace pindrel {

// True when the folder path could be made by a member of the group: the nearest part of the path
// that exists is a folder that the group owns and may write to, or that everybody may write to.
// A relative path, or one with a ".." part, is never such a folder.
bool GroupCouldCreateFolder(const std::string& path, gid_t group);

// Whether a caller of the control interface (uid) may give a site this mail path: root and the
// loader's own user always; anybody else (a member of the administrators' group) when the path is
// empty or the site's mail path already, the default folder of the site, or one the group could make.
bool MailPathAllowed(uid_t caller, const std::string& path, const std::string& currentPath,
                     const std::string& keyName);

}  // namespace pindrel
