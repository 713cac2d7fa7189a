#pragma once
// File work with another user's rights. The process runs as root; some of its
// file work (the shared-folder pages) must see only what a given user may see.
// The switch is per thread (the file-system user and group and the
// supplementary groups) and lasts for one guard's scope:
//
//   auto user = platform::sys::ProcessOwner(ppid).value_or(platform::sys::Nobody());
//   {
//     platform::sys::AsFsUser as(user);
//     int fd = ::open(path, O_RDONLY);    // opened, or refused, with the user's rights
//   }
//   ... use fd as root ...
//
// Keep a guard strictly around the calls that check rights: nothing else that
// runs on the thread meanwhile (another request, a timer) should inherit them.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::sys {

struct FsUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The user that owns the running process `pid` (the owner of its /proc entry),
// with the group and supplementary groups that the user databases give it;
// nullopt when there is no such process or its entry cannot be read.
std::optional<FsUser> ProcessOwner(int64_t pid);

// The unprivileged account: "nobody" from the user database, else 65534/65534.
FsUser Nobody();

// The calling thread's file-system identity is `user` while the guard lives,
// and what it was before afterwards. ok() is false when the switch did not
// take (the process lacks the rights to switch): callers then must not do the
// file work.
class AsFsUser {
 public:
  explicit AsFsUser(const FsUser& user);
  ~AsFsUser();
  AsFsUser(const AsFsUser&) = delete;
  AsFsUser& operator=(const AsFsUser&) = delete;
  bool ok() const { return ok_; }

 private:
  uid_t old_uid_;
  gid_t old_gid_;
  std::vector<gid_t> old_groups_;
  bool groups_changed_ = false;
  bool ok_ = false;
};

}  // namespace platform::sys
