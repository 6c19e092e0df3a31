// Test helper: runs a program with given arguments and environment, with its output
// captured, and waits for it with a bound. For tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not end in time (it is killed) or died of a signal
  std::string out;
  std::string err;
};

// A started program; its output goes to files in `dir`.
class Program {
 public:
  Program(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& dir);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The file that collects the program's standard output.
  const std::string& out_path() const { return out_path_; }
  // The file that collects the program's standard error.
  const std::string& err_path() const { return err_path_; }
  // Waits up to `limit` for the program to end (killing it after that) and collects its output.
  ProgramResult Wait(std::chrono::milliseconds limit);
  // True while the program has not ended.
  bool Running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_path_, err_path_;
};

ProgramResult RunProgram(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& dir,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

std::string ReadFile(const std::string& path);

// `env` in a fixed order, for comparing the environment a started program saw with the one it was
// given: user-mode qemu hands an emulated program its environment in reverse, and the order means
// nothing to a program. Which entries it gets, duplicates included, is what counts.
std::vector<std::string> SortedEnv(std::vector<std::string> env);

// A program of this build's processor that exits 0 at once whatever it is given: what /bin/true is
// natively, also where the tests are built for another processor and run under an emulator.
const std::string& TrueProgram();

// The processes whose command line (its arguments joined by spaces) contains `part`.
std::vector<int> ProcessesWith(const std::string& part);

}  // namespace testing_support
