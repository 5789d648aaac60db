// TempRoot: a fresh mkdtemp folder used as the installation root for one test, removed afterwards.
#pragma once

#include <string>

class TempRoot {
 public:
  // Creates the folder and makes it the installation root (SetInstallationRoot).
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a folder tree (no symbolic links followed).
void RemoveFolderTree(const std::string& path);
