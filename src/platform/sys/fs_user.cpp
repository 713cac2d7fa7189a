#include "platform/sys/fs_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace platform::sys {
namespace {

// The raw system calls: the C library's wrappers of setgroups (and of the
// other credential calls) apply the change to every thread of the process,
// while these switches must stay on the calling thread.
long SetFsUid(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
long SetFsGid(gid_t gid) { return ::syscall(SYS_setfsgid, gid); }
long SetGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}
// The current value: an id of -1 changes nothing and reports the old one.
uid_t FsUid() { return static_cast<uid_t>(SetFsUid(static_cast<uid_t>(-1))); }
gid_t FsGid() { return static_cast<gid_t>(SetFsGid(static_cast<gid_t>(-1))); }

// The user's entry in the user database, when it has one.
std::optional<passwd> Lookup(uid_t uid, std::string& storage) {
  storage.resize(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, storage.data(), storage.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw;
}

std::vector<gid_t> GroupsOf(const char* name, gid_t gid) {
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name, gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n) : groups.size() * 2);
  }
}

}  // namespace

std::optional<FsUser> ProcessOwner(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  FsUser user{st.st_uid, st.st_gid, {st.st_gid}};
  std::string storage;
  if (auto pw = Lookup(st.st_uid, storage)) {
    user.gid = pw->pw_gid;
    user.groups = GroupsOf(pw->pw_name, pw->pw_gid);
  }
  return user;
}

FsUser Nobody() {
  passwd pw{};
  passwd* found = nullptr;
  std::string storage(16384, '\0');
  if (::getpwnam_r("nobody", &pw, storage.data(), storage.size(), &found) == 0 && found != nullptr) {
    return {pw.pw_uid, pw.pw_gid, {pw.pw_gid}};
  }
  return {65534, 65534, {65534}};
}

AsFsUser::AsFsUser(const FsUser& user) : old_uid_(FsUid()), old_gid_(FsGid()) {
  int n = ::getgroups(0, nullptr);
  if (n >= 0) {
    old_groups_.resize(static_cast<size_t>(n));
    n = ::getgroups(n, old_groups_.data());
  }
  // The user last: from then on the thread's file work is the user's alone.
  if (n < 0 || SetGroups(user.groups) != 0) return;
  groups_changed_ = true;
  SetFsGid(user.gid);
  SetFsUid(user.uid);
  ok_ = FsUid() == user.uid && FsGid() == user.gid;
}

AsFsUser::~AsFsUser() {
  SetFsUid(old_uid_);
  SetFsGid(old_gid_);
  if (groups_changed_) SetGroups(old_groups_);
}

}  // namespace platform::sys
