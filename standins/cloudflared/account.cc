/*
 * Loads, edits and replaces the account file through three file-local steps: lock, strict read,
 * write. An update holds one lock across all three, so a second writer waits and then reads the
 * first one's result. A plain load skips the lock and relies on the rename to see either the old
 * or the new contents.
 */
#include "standins/cloudflared/account.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file.h"

namespace cloudflared_standin {

namespace {

constexpr size_t kAccountLimit = 16 << 20;

base::Result<Account> Read(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  auto text = base::ReadLimited(fd->Get(), kAccountLimit);
  if (!text.ok()) return base::Errorf("read {}: {}", path, text.error());
  Account account;
  if (base::Error err = json::Decode(*text, account, json::Mode::kStrict)) {
    return base::Errorf("account {}: {}", path, err);
  }
  return account;
}

// Waits for the exclusive lock of the account at `path`; it lasts as long as the descriptor.
base::Result<base::UniqueFd> Lock(const std::string& path) {
  // The lock sits on a file of its own because the rename in Write puts a new inode at `path`; a
  // lock on the account file would stay with the replaced one.
  auto fd = base::Open(path + ".lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.ok()) return fd.error();
  while (::flock(fd->Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::SysError("flock " + path + ".lock", errno);
  }
  return std::move(*fd);
}

// Replaces the file by a rename; only the holder of the lock writes the temporary file.
base::Error Write(const std::string& path, const Account& account) {
  const std::string temp = path + ".new";
  const std::string text = json::Encode(account) + "\n";
  {
    // O_TRUNC clears what an interrupted run may have left here.
    auto fd = base::Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd.ok()) return fd.error();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd->Get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(temp.c_str());
        return base::SysError("write " + temp, err);
      }
      done += static_cast<size_t>(n);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::SysError("rename " + temp, err);
  }
  return base::OK();
}

}  // namespace

// The pointer goes into Tunnels, so adding or removing tunnels can invalidate it.
const AccountTunnel* Account::FindTunnel(const std::string& id) const {
  for (const AccountTunnel& t : Tunnels) {
    if (t.Id == id) return &t;
  }
  return nullptr;
}

const DnsRecord* Account::FindRecord(const std::string& name) const {
  for (const DnsRecord& r : Records) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

base::Result<Account> LoadAccount(const std::string& path) { return Read(path); }

base::Error UpdateAccount(const std::string& path, const std::function<base::Error(Account&)>& change) {
  // Held until return. `change` must not update the same path itself: flock treats a second open
  // as another holder, so it would wait forever.
  auto lock = Lock(path);
  if (!lock.ok()) return lock.error();
  auto account = Read(path);
  if (!account.ok()) return account.error();
  if (base::Error err = change(*account)) return err;
  return Write(path, *account);
}

base::Error WriteAccount(const std::string& path, const Account& account) {
  auto lock = Lock(path);
  if (!lock.ok()) return lock.error();
  return Write(path, account);
}

}  // namespace cloudflared_standin
