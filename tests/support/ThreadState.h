// Test helper: whether another thread of this process is really blocked in a
// given system call, read from /proc. Tests that end a blocked read (Close,
// Shutdown, a peer's close) first wait until the reader sleeps inside the
// read, so that they test the wake-up and not a read that starts late.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace nexalis::Testing {

// Kernel id of the calling thread.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The whole of a small /proc file, empty when it cannot be read. Plain
// reads: a file stream throws when the read fails, as it does once the
// thread has ended (ESRCH).
inline std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[512];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// The system call the thread sleeps in, or -1 when it runs, sleeps outside
// one or has ended.
inline long BlockedSyscall(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string text = ReadProcFile(task + "/stat");
  const size_t name_end = text.rfind(')');  // the name may hold blanks and parentheses
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return -1;
  const char state = text[name_end + 2];
  if (state != 'S' && state != 'D') return -1;
  const std::string syscall = ReadProcFile(task + "/syscall");
  if (syscall.empty() || syscall.compare(0, 7, "running") == 0) return -1;
  char* end = nullptr;
  const long number = std::strtol(syscall.c_str(), &end, 10);
  return end != syscall.c_str() ? number : -1;
}

// Waits (at most timeout) until the thread sleeps in one of the system calls.
inline bool WaitUntilBlockedIn(pid_t tid, const std::vector<long>& syscalls,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const long current = BlockedSyscall(tid);
    for (long number : syscalls) {
      if (current == number) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the condition, not a guess
  }
}

// Where the blocking primitives sleep: a semaphore or condition variable, a
// descriptor waited for with poll, a blocking socket read.
inline const std::vector<long> kInSemaphore = {SYS_futex};
inline const std::vector<long> kInPoll = {SYS_poll, SYS_ppoll};
inline const std::vector<long> kInSocketRead = {SYS_recvfrom, SYS_read};

// The ids of this process's threads.
inline std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// Waits (at most timeout) until every thread that is not in `before` has
// ended: a test whose objects leave threads to finish on their own waits for
// them, so that none still runs (using a library the process is tearing
// down) when the program ends.
inline bool WaitUntilThreadsEnd(const std::set<std::string>& before,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool started = false;
    for (const auto& id : ThreadIds()) started = started || before.count(id) == 0;
    if (!started) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace nexalis::Testing
