// A stand-in for the agent command-line tool, used by the tests of
// tarvell_agents. It is installed (as a symbolic link named "claude") into a
// temporary folder and started by the code under test like the real tool.
//
// On start it writes "<argv0>.record.json": its arguments, working directory,
// process id and process group. It then runs "<argv0>.script" when that file
// exists, one step per line:
//
//   out TEXT        TEXT and a line feed to standard output
//   raw TEXT        TEXT to standard output, nothing added
//   rep N C         N copies of the byte C to standard output
//   err TEXT        TEXT to standard error, nothing added
//   errrep N C      N copies of the byte C to standard error
//   close_stdout    closes standard output
//   touch PATH      creates an empty file
//   wait_file PATH  waits until PATH exists
//   grandchild      forks a process that stays in our process group, records
//                   its id in "<argv0>.grandchild" and sleeps until killed
//   hang            sleeps until killed
//   exit N          ends with status N
//   signal N        ends by signal N (no core file)
//
// TEXT takes the escapes \n \r \t \\ and \xHH. Without an exit step the
// program ends with status 0 after the last step.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default: out += '\\'; out += c; break;
    }
  }
  return out;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) std::_Exit(120);  // the reader is gone
    done += static_cast<std::size_t>(n);
  }
}

void write_repeated(int fd, std::size_t count, char c) {
  std::string block(65536, c);
  while (count > 0) {
    std::size_t n = count < block.size() ? count : block.size();
    write_all(fd, block.substr(0, n));
    count -= n;
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

void wait_for_file(const std::string& path) {
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) ::usleep(2000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  {
    nlohmann::json record;
    std::vector<std::string> args(argv + 1, argv + argc);
    record["args"] = args;
    char cwd[4096];
    record["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    record["pid"] = static_cast<long>(::getpid());
    record["pgid"] = static_cast<long>(::getpgrp());
    struct stat st {};
    record["stdin_is_null"] = ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
    // Descriptors beyond the three standard ones that leaked into us.
    std::vector<int> extra;
    for (int fd = 3; fd < 256; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) extra.push_back(fd);
    record["extra_fds"] = extra;
    std::ofstream(self + ".record.json.tmp") << record.dump(-1, ' ', false,
                                                           nlohmann::json::error_handler_t::replace);
    std::rename((self + ".record.json.tmp").c_str(), (self + ".record.json").c_str());
  }

  std::ifstream script(self + ".script");
  std::string line;
  while (std::getline(script, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
    if (cmd == "out") {
      write_all(1, unescape(arg) + "\n");
    } else if (cmd == "raw") {
      write_all(1, unescape(arg));
    } else if (cmd == "rep" || cmd == "errrep") {
      std::istringstream in(arg);
      std::size_t count = 0;
      std::string c;
      in >> count >> c;
      write_repeated(cmd == "rep" ? 1 : 2, count, unescape(c).at(0));
    } else if (cmd == "err") {
      write_all(2, unescape(arg));
    } else if (cmd == "close_stdout") {
      ::close(1);
    } else if (cmd == "touch") {
      std::ofstream{arg};
    } else if (cmd == "wait_file") {
      wait_for_file(arg);
    } else if (cmd == "grandchild") {
      pid_t pid = ::fork();
      if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        sleep_forever();
      }
      std::ofstream(self + ".grandchild.tmp") << pid;
      std::rename((self + ".grandchild.tmp").c_str(), (self + ".grandchild").c_str());
    } else if (cmd == "hang") {
      sleep_forever();
    } else if (cmd == "exit") {
      std::_Exit(std::atoi(arg.c_str()));
    } else if (cmd == "signal") {
      int sig = std::atoi(arg.c_str());
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      sleep_forever();
    }
  }
  return 0;
}
