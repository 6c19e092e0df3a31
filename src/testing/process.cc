/*
 * Starts programs with their output sent to numbered files, and reads those files back when the
 * program is waited for. Wait polls through Running until the program ends or the limit passes.
 * Both share reaped_, which is set once the process has been waited for: its number may then be
 * reused, so it must not be signalled or waited for again.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {
// Keeps the output names apart when several Programs of this process share a directory.
std::atomic<int> g_counter{0};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<int> ProcessesWith(const std::string& part) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the listing reads as empty text, not as an error.
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    // The kernel ends each argument with a NUL, so "sleep", "5" becomes "sleep 5 ".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(part) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<std::string> SortedEnv(std::vector<std::string> env) {
  std::sort(env.begin(), env.end());
  return env;
}

const std::string& TrueProgram() {
  static const std::string path = CORVANE_TESTING_TRUE;
  return path;
}

Program::Program(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& dir) {
  const int n = g_counter++;
  out_path_ = dir + "/out." + std::to_string(n);
  err_path_ = dir + "/err." + std::to_string(n);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec: without this, a signal blocked in the test would stay blocked in
  // the program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_store{exe};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // Pointers are taken only once the vector is complete, since growing it would move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = env;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A failed start leaves -1, which Running reports as ended and Wait as exit code -1.
  if (posix_spawn(&pid_, exe.c_str(), &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
}

Program::~Program() {
  // The test for a positive pid matters, as kill with -1 would signal every process this user may
  // signal.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

bool Program::Running() {
  if (pid_ <= 0 || reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

ProgramResult Program::Wait(std::chrono::milliseconds limit) {
  ProgramResult result;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked once more, because the program may have ended during the last sleep.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  } else if (reaped_ && WIFEXITED(status_)) {
    result.exit_code = WEXITSTATUS(status_);
  }
  result.out = ReadFile(out_path_);
  result.err = ReadFile(err_path_);
  return result;
}

ProgramResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& dir,
                         std::chrono::milliseconds limit) {
  Program p(exe, args, env, dir);
  return p.Wait(limit);
}

}  // namespace testing_support
