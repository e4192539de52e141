// Temporary folders and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content with `text`.
void WriteFile(const std::filesystem::path& path, std::string_view text);
// Rewrites the file in place with `bytes`, as an editor saving it would: readers of the open
// file see the new bytes, and a file of the same size is never shorter meanwhile. Its
// modification time moves on (by 7 s) or, `timeMoves` false, is set back to what it was, to the
// nanosecond, as `touch -r` or `cp -p` leave it.
void Rewrite(const std::filesystem::path& path, std::string_view bytes, bool timeMoves);

// The permission bits of the file (07777); a test failure and 0 when it cannot be read.
unsigned ModeOf(const std::filesystem::path& path);

// A private folder (0700) under the system's temporary folder, removed with its contents when
// the object goes. A folder that cannot be made fails the test and leaves path() empty.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "dt-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `relative` inside the folder, as text.
  std::string Path(const std::string& relative) const { return (path_ / relative).string(); }
  // Writes `content` to `relative` (folders made as needed, the file 0600) and returns the
  // file's path.
  std::string Write(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
