#pragma once
// One writer per working folder. Two windows (or a window and a command) that both save the
// review file of one folder would each overwrite the other's decisions; the first to select
// the folder takes an exclusive lock on a small file in it, every later one finds it taken.
// The lock belongs to the open file, not to the file's existence, so the operating system
// drops it when its holder ends in any way, a crash included: a stale lock never blocks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "brimvale/util/errors.h"

namespace brimvale {

// The lock file inside the working folder. It stays there between holders (removing it would
// let two processes lock two different files of the same name); it is hidden, and no reader
// of the folder takes it for a recording, a contest log or a result file.
inline constexpr std::string_view FOLDER_LOCK_FILENAME = ".veltrane.lock";

// A writing command found the folder locked by another Veltrane program.
class FolderInUseError : public Error {
 public:
  using Error::Error;
};

class FolderLock {
 public:
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // Platform handle of the locked file: a file descriptor, or a Windows HANDLE.
  using Handle = std::intptr_t;
  FolderLock(std::filesystem::path folder, Handle handle) : folder_(std::move(folder)), handle_(handle) {}

 private:
  std::filesystem::path folder_;
  Handle handle_;
};

// The lock of `folder` for this process, taken now, or shared when this process holds it
// already (a window and its own analysis are one writer); nullptr when another process holds
// it. The lock file then names `program`, the process id and the host. IoError when no lock
// can be had for another reason (a read-only folder, a file system without locks): the caller
// decides whether to go on without one.
std::shared_ptr<FolderLock> lock_working_folder(const std::filesystem::path& folder,
                                                std::string_view program);

// Who holds the folder, as its lock file says ("veltrane-cli, process 4711 on shack-pc");
// empty when the file cannot be read.
std::string folder_lock_holder(const std::filesystem::path& folder);

}  // namespace brimvale
