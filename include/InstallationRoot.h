// InstallationRoot: the folder that holds an installation's registry store, key file and (by default)
// its sites' mail folders: QUORVEX_ROOT, else /var/lib/quorvex.
#pragma once

#include <string>

// The installation root without a trailing '/'. An override set by SetInstallationRoot (tools with a
// --root option) wins over the environment.
std::string InstallationRoot();
// Sets (non-empty) or clears (empty) the override. Call before any thread uses the store.
void SetInstallationRoot(const std::string& folder);
