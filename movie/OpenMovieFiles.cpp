#include "movie/OpenMovieFiles.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "parser/ParseStatus.h"
#include "platform/RecursiveLock.h"
#include "platform/WidePath.h"

namespace {

// What tells one state of a file on disk from another: a file rewritten or
// replaced under the same name differs in one of these.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds where the system gives them
  int64_t changed = 0;   // POSIX: the status change time; Windows: the creation time
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
           changed == other.changed;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// False when the path names no regular file.
bool IdentifyFile(const char16_t* path, FileIdentity* identity) {
#ifdef _WIN32
  struct _stati64 info {};
  if (_wstati64(reinterpret_cast<const wchar_t*>(path), &info) != 0 || !(info.st_mode & _S_IFREG)) return false;
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->inode = 0;  // not kept by the Windows C runtime
  identity->size = static_cast<uint64_t>(info.st_size);
  identity->modified = static_cast<int64_t>(info.st_mtime);
  identity->changed = static_cast<int64_t>(info.st_ctime);
#else
  struct stat info {};
  if (::stat(Utf16ToUtf8(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->inode = static_cast<uint64_t>(info.st_ino);
  identity->size = static_cast<uint64_t>(info.st_size);
  identity->modified = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  identity->changed = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
#endif
  return true;
}

// One path's entry. identity and file are read and written under the table
// lock; parsing holds the entry's own lock.
struct Entry {
  CRecursiveLock parsing;
  FileIdentity identity;
  std::weak_ptr<CMovieFile> file;
};

struct Table {
  CRecursiveLock lock;
  std::map<std::u16string, std::shared_ptr<Entry>> entries;
};

Table& GetTable() {
  // Gone with the module; a model let go after that does not touch it.
  static Table table;
  return table;
}

// The live model of the entry when it is of this state of the file; called with the table lock held.
std::shared_ptr<CMovieFile> FindLive(const Entry& entry, const FileIdentity& identity) {
  if (entry.identity != identity) return nullptr;
  return entry.file.lock();
}

std::shared_ptr<CMovieFile> Parse(const char16_t* path, int32_t* status) {
  *status = ParseOk;
  // Not made with make_shared: the table's weak reference would keep the
  // model's memory until the entry is dropped.
  std::shared_ptr<CMovieFile> file(new (std::nothrow) CMovieFile(path, status));
  if (!file) {
    *status = ParseFailed;
    return nullptr;
  }
  if (*status < 0 || !file->GetMovie()) {
    if (*status >= 0) *status = ParseFailed;
    return nullptr;
  }
  return file;
}

}  // namespace

std::shared_ptr<CMovieFile> OpenSharedMovieFile(const char16_t* path, int32_t* status) {
  *status = ParseFailed;
  if (!path) return nullptr;
  FileIdentity identity;
  // What is no regular file is the model's to refuse, with its own status.
  if (!IdentifyFile(path, &identity)) return Parse(path, status);

  Table& table = GetTable();
  std::shared_ptr<Entry> entry;
  try {
    std::lock_guard<CRecursiveLock> hold(table.lock);
    // Entries of models that are gone and that no one is opening are dropped.
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      if (!it->second || (it->second.use_count() == 1 && it->second->file.expired())) {
        it = table.entries.erase(it);
      } else {
        ++it;
      }
    }
    std::shared_ptr<Entry>& slot = table.entries[path];
    if (!slot) slot = std::make_shared<Entry>();
    if (std::shared_ptr<CMovieFile> live = FindLive(*slot, identity)) {
      *status = ParseOk;
      return live;
    }
    entry = slot;
  } catch (const std::bad_alloc&) {
    // No room to remember it: a model of its own.
    return Parse(path, status);
  }

  std::lock_guard<CRecursiveLock> parsing(entry->parsing);
  {
    // Another thread may have parsed this state of the file while this one waited.
    std::lock_guard<CRecursiveLock> hold(table.lock);
    if (std::shared_ptr<CMovieFile> live = FindLive(*entry, identity)) {
      *status = ParseOk;
      return live;
    }
  }
  std::shared_ptr<CMovieFile> file = Parse(path, status);
  if (file) {
    std::lock_guard<CRecursiveLock> hold(table.lock);
    entry->identity = identity;
    entry->file = file;
  }
  return file;
}
