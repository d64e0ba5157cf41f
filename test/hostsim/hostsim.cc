// Test stand-in for the user's service manager on a host without one: the
// programs `systemd-run` and `systemctl` (one binary, chosen by the name it
// runs under). Texts and exit statuses are those of systemd 252.
//
// State lives under $FAKE_SYSTEMD_STATE:
//   lock                          serialises every change
//   units/NAME.service/           a loaded unit: cmdline (NUL-separated),
//                                 properties, pid (once started), stopping
//                                 (a stop was asked for), result (failed)
// Of the properties, WorkingDirectory=, StandardError= (journal, file:PATH,
// append:PATH, truncate:PATH), ExecStop= (words split at spaces, no
// quoting; a leading "-" on the program, whose outcome is ignored anyway, is
// dropped) and TimeoutStopSec= (N, Ns or Nms) act: a stop of a running unit
// runs ExecStop= first, with MAINPID set, and waits for it up to the time-out,
// then sends SIGTERM and waits that long again; a command that ends on its own
// also gets its ExecStop= run, as the manager does.
//   journal/NAME.service.log      the command's stdout and stderr
// systemctl knows the verbs stop, kill, reset-failed, is-active and
// show-environment.
// Without that variable, or with FAKE_SYSTEMD_NO_BUS set, both programs fail
// as they do on a host without a user bus.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStopTimeout = 10s;

void say(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written under a temporary name and renamed, so readers never see half a file.
bool writeFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out.flush()) return false;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// An exclusive lock on the state directory, held while the object lives.
class StateLock {
 public:
  explicit StateLock(const std::string& stateDir) {
    fd_ = ::open((stateDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

struct State {
  std::string dir;
  std::string unitsDir() const { return dir + "/units"; }
  std::string unitDir(const std::string& unit) const { return unitsDir() + "/" + unit; }
  std::string journal(const std::string& unit) const { return dir + "/journal/" + unit + ".log"; }
};

// The state directory, or nullopt after printing the no-bus error.
std::optional<State> connectBus() {
  const char* dir = std::getenv("FAKE_SYSTEMD_STATE");
  const char* noBus = std::getenv("FAKE_SYSTEMD_NO_BUS");
  if (dir == nullptr || *dir == '\0' || (noBus != nullptr && *noBus != '\0')) {
    say("Failed to connect to bus: No medium found");
    return std::nullopt;
  }
  State s{dir};
  std::error_code ec;
  fs::create_directories(s.unitsDir(), ec);
  fs::create_directories(s.dir + "/journal", ec);
  return s;
}

// "vm-a1" -> "vm-a1.service"; names with another unit type keep it.
std::string unitName(const std::string& name) {
  for (const char* suffix : {".service", ".scope", ".slice", ".target", ".timer", ".socket"}) {
    if (name.ends_with(suffix)) return name;
  }
  return name + ".service";
}

bool validUnitName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
              c == ':' || c == '@' || c == '\\';
    if (!ok) return false;
  }
  return true;
}

enum class UnitState { kNotLoaded, kActive, kFailed };

UnitState unitState(const State& s, const std::string& unit) {
  std::string dir = s.unitDir(unit);
  if (!fs::exists(dir)) return UnitState::kNotLoaded;
  if (fs::exists(dir + "/result")) return UnitState::kFailed;
  return UnitState::kActive;
}

// Process group of the unit's command, or 0 when it has not recorded one.
pid_t unitGroup(const State& s, const std::string& unit) {
  std::string text = readFile(s.unitDir(unit) + "/pid");
  return static_cast<pid_t>(std::atol(text.c_str()));
}

// systemd's find_executable: a name with a slash is taken as it is, others are
// looked up on PATH.
std::optional<std::string> findExecutable(const std::string& name, int& err) {
  auto usable = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      err = errno;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
      return false;
    }
    if (::access(path.c_str(), X_OK) != 0) {
      err = errno;
      return false;
    }
    return true;
  };
  err = ENOENT;
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  for (std::string d; std::getline(ss, d, ':');) {
    if (d.empty()) continue;
    std::string candidate = d + "/" + name;
    if (usable(candidate)) return candidate;
  }
  err = ENOENT;
  return std::nullopt;
}

// The value of the unit's property name=, if it has one.
std::optional<std::string> unitProperty(const State& s, const std::string& unit,
                                        std::string_view name) {
  std::stringstream ss(readFile(s.unitDir(unit) + "/properties"));
  for (std::string line; std::getline(ss, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// TimeoutStopSec= as given (N, Ns or Nms), else the stand-in's own bound.
std::chrono::milliseconds stopTimeout(const State& s, const std::string& unit) {
  std::optional<std::string> v = unitProperty(s, unit, "TimeoutStopSec");
  if (!v || v->empty()) return kStopTimeout;
  const long long n = std::atoll(v->c_str());
  if (v->ends_with("ms")) return std::chrono::milliseconds(n);
  return std::chrono::seconds(n);
}

// Runs the unit's ExecStop= command, if it has one, in its working directory
// with its output in the unit's journal, and waits for it up to the stop
// time-out (then kills it).
void runExecStop(const State& s, const std::string& unit, pid_t mainPid) {
  std::optional<std::string> cmd = unitProperty(s, unit, "ExecStop");
  if (!cmd || cmd->empty()) return;
  std::vector<std::string> words;
  std::stringstream ss(*cmd);
  for (std::string w; ss >> w;) words.push_back(w);
  if (words.empty()) return;
  if (words[0].starts_with('-')) words[0].erase(0, 1);
  const std::string workDir = unitProperty(s, unit, "WorkingDirectory").value_or("/");
  const std::string journal = s.journal(unit);
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    int log = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || devNull < 0) ::_exit(1);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    if (::chdir(workDir.c_str()) != 0) ::_exit(200);
    if (mainPid > 0) {
      ::setenv("MAINPID", std::to_string(mainPid).c_str(), 1);
    } else {
      ::unsetenv("MAINPID");
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(203);
  }
  const auto until = std::chrono::steady_clock::now() + stopTimeout(s, unit);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(-child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Runs in the detached supervisor: starts the command in its own session and
// process group, records its pid, tells the caller, waits, and settles the unit.
[[noreturn]] void supervise(const State& s, const std::string& unit, const std::string& exe,
                            std::vector<std::string> args, const std::string& workDir,
                            int readyFd) {
  ::setsid();
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = ::open(s.journal(unit).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (devNull < 0 || log < 0) ::_exit(1);
  // StandardError=file:, append: and truncate: open the path as the manager
  // does, before the command runs; a path that cannot be opened fails the
  // command (systemd's STDERR status).
  int errLog = log;
  const std::string stderrTo = unitProperty(s, unit, "StandardError").value_or("journal");
  for (auto [prefix, flags] :
       {std::pair{"file:", O_WRONLY | O_CREAT}, std::pair{"append:", O_WRONLY | O_CREAT | O_APPEND},
        std::pair{"truncate:", O_WRONLY | O_CREAT | O_TRUNC}}) {
    if (!stderrTo.starts_with(prefix)) continue;
    const std::string path = stderrTo.substr(std::strlen(prefix));
    errLog = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (errLog < 0) ::_exit(209);
  }
  ::dup2(devNull, STDIN_FILENO);
  ::dup2(log, STDOUT_FILENO);
  ::dup2(errLog, STDERR_FILENO);
  // Keep nothing of the caller's open: the agent reads systemd-run's output
  // until every writer of its pipe has gone.
  if (readyFd != 3) {
    ::dup2(readyFd, 3);
    readyFd = 3;
  }
  ::close_range(4, ~0U, 0);
  ::fcntl(readyFd, F_SETFD, FD_CLOEXEC);

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The pid is published only once the command has its own process group
  // (the pipe closes at its exec): a kill sent right after the start must
  // not meet a group that does not exist yet.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) ::_exit(1);
  pid_t child = ::fork();
  if (child < 0) ::_exit(1);
  if (child == 0) {
    ::close(started[0]);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    if (::chdir(workDir.c_str()) != 0) {
      std::fprintf(stderr, "Failed to change directory to %s: %s\n", workDir.c_str(),
                   std::strerror(errno));
      ::_exit(200);  // systemd's CHDIR status
    }
    ::execv(exe.c_str(), argv.data());
    std::fprintf(stderr, "Failed to execute %s: %s\n", exe.c_str(), std::strerror(errno));
    ::_exit(203);  // systemd's EXEC status
  }
  ::close(started[1]);
  char byte = 0;
  while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  writeFile(s.unitDir(unit) + "/pid", std::to_string(child) + "\n");
  (void)!::write(readyFd, "1", 1);
  ::close(readyFd);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A command that ended on its own gets its stop command run as well; a
  // stop already ran it.
  if (!fs::exists(s.unitDir(unit) + "/stopping")) runExecStop(s, unit, 0);
  StateLock lock(s.dir);
  bool stopping = fs::exists(s.unitDir(unit) + "/stopping");
  bool clean = false;
  std::string result;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    clean = code == 0 || (code == 143 && stopping);
    result = "exit-code " + std::to_string(code);
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // The signals systemd counts as a clean end of a service.
    clean = sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGPIPE;
    result = "signal " + std::to_string(sig);
  }
  std::error_code ec;
  if (clean) {
    fs::remove_all(s.unitDir(unit), ec);
  } else {
    writeFile(s.unitDir(unit) + "/result", result + "\n");
  }
  ::_exit(0);
}

int systemdRun(const std::vector<std::string>& args) {
  bool user = false;
  std::string unit;
  std::vector<std::string> properties;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!a.starts_with("-")) break;
    if (a == "--user") {
      user = true;
    } else if (a.starts_with("--unit=")) {
      unit = a.substr(7);
    } else if ((a == "--unit" || a == "-u") && i + 1 < args.size()) {
      unit = args[++i];
    } else if (a.starts_with("--property=")) {
      properties.push_back(a.substr(11));
    } else if ((a == "--property" || a == "-p") && i + 1 < args.size()) {
      properties.push_back(args[++i]);
    } else if (a.starts_with("--slice=") || a.starts_with("--description=") || a == "--quiet" ||
               a == "-q" || a == "--collect" || a == "-G") {
      // Accepted; nothing here depends on them.
    } else {
      say("systemd-run: unrecognized option '" + a + "'");
      return 1;
    }
  }
  std::vector<std::string> command(args.begin() + static_cast<long>(i), args.end());
  if (!user) {
    say("hostsim: only the user service manager (--user) is simulated");
    return 1;
  }
  std::optional<State> s = connectBus();
  if (!s) return 1;
  if (command.empty()) {
    say("Command line to execute required.");
    return 1;
  }
  if (unit.empty()) unit = "run-u" + std::to_string(::getpid());
  if (!validUnitName(unit)) {
    say("Failed to mangle unit name: Invalid argument");
    return 1;
  }
  unit = unitName(unit);

  int err = 0;
  std::optional<std::string> exe = findExecutable(command[0], err);
  if (!exe) {
    say("Failed to find executable " + command[0] + ": " + std::strerror(err));
    return 1;
  }

  std::string workDir;
  if (const char* home = std::getenv("HOME")) workDir = home;
  if (workDir.empty()) workDir = "/";
  std::string propertyText;
  for (const std::string& p : properties) {
    propertyText += p + "\n";
    if (p.starts_with("WorkingDirectory=")) workDir = p.substr(17);
  }

  StateLock lock(s->dir);
  if (unitState(*s, unit) != UnitState::kNotLoaded) {
    say("Failed to start transient service unit: Unit " + unit +
        " was already loaded or has a fragment file.");
    return 1;
  }
  if (workDir == "~") {
    const char* home = std::getenv("HOME");
    workDir = home ? home : "/";
  } else if (!workDir.starts_with("/")) {
    say("Failed to start transient service unit: WorkingDirectory= expects an absolute path or "
        "'~'");
    return 1;
  }

  // The command runs exactly as given, as the manager runs it.
  const std::vector<std::string>& argv = command;

  std::string dir = s->unitDir(unit);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    say("Failed to start transient service unit: " + ec.message());
    return 1;
  }
  std::string cmdline;
  for (const std::string& a : argv) cmdline += a + '\0';
  writeFile(dir + "/cmdline", cmdline);
  writeFile(dir + "/properties", propertyText);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    say(std::string("Failed to start transient service unit: ") + std::strerror(errno));
    fs::remove_all(dir, ec);
    return 1;
  }
  pid_t supervisor = ::fork();
  if (supervisor < 0) {
    say(std::string("Failed to start transient service unit: ") + std::strerror(errno));
    fs::remove_all(dir, ec);
    return 1;
  }
  if (supervisor == 0) {
    ::close(ready[0]);
    supervise(*s, unit, *exe, argv, workDir, ready[1]);
  }
  ::close(ready[1]);
  // Return only once the pid is on record, as systemd does once the unit is started.
  pollfd p{.fd = ready[0], .events = POLLIN, .revents = 0};
  char byte = 0;
  bool started = ::poll(&p, 1, 30'000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!started) {
    say("Failed to start transient service unit: supervisor did not start");
    fs::remove_all(dir, ec);
    return 1;
  }
  say("Running as unit: " + unit);
  return 0;
}

// Waits until the unit has settled (gone or failed); false after limit.
bool waitSettled(const State& s, const std::string& unit, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (unitState(s, unit) != UnitState::kActive) return true;
    std::this_thread::sleep_for(5ms);
  }
  return unitState(s, unit) != UnitState::kActive;
}

// Whether the unit's command has ended (exited and not yet reaped counts).
bool mainProcessEnded(const State& s, const std::string& unit) {
  pid_t pid = unitGroup(s, unit);
  if (pid <= 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

int stopUnit(const State& s, const std::string& unit) {
  pid_t group = 0;
  // The manager learns of its command's end before it takes the next request:
  // a unit whose command has just exited is settled first (a clean exit
  // unloads it), as systemd does.
  if (mainProcessEnded(s, unit)) waitSettled(s, unit, kStopTimeout);
  {
    StateLock lock(s.dir);
    switch (unitState(s, unit)) {
      case UnitState::kNotLoaded:
        say("Failed to stop " + unit + ": Unit " + unit + " not loaded.");
        return 5;
      case UnitState::kFailed:
        return 0;  // stays failed; its name stays taken
      case UnitState::kActive:
        break;
    }
    writeFile(s.unitDir(unit) + "/stopping", "");
    group = unitGroup(s, unit);
  }
  const std::chrono::milliseconds timeout = stopTimeout(s, unit);
  runExecStop(s, unit, group);
  if (group > 0) ::kill(-group, SIGTERM);
  if (waitSettled(s, unit, timeout)) return 0;
  if (group > 0) ::kill(-group, SIGKILL);
  if (waitSettled(s, unit, timeout)) return 0;
  say("Job for " + unit + " canceled.");
  return 1;
}

int killUnit(const State& s, const std::string& unit, int sig) {
  StateLock lock(s.dir);
  switch (unitState(s, unit)) {
    case UnitState::kNotLoaded:
      say("Failed to kill unit " + unit + ": Unit " + unit + " not loaded.");
      return 1;
    case UnitState::kFailed:
      return 0;  // no process left to signal
    case UnitState::kActive:
      break;
  }
  pid_t group = unitGroup(s, unit);
  if (group > 0) ::kill(-group, sig);
  return 0;
}

int resetFailed(const State& s, const std::string& unit) {
  StateLock lock(s.dir);
  switch (unitState(s, unit)) {
    case UnitState::kNotLoaded:
      say("Failed to reset failed state of unit " + unit + ": Unit " + unit + " not loaded.");
      return 1;
    case UnitState::kFailed: {
      std::error_code ec;
      fs::remove_all(s.unitDir(unit), ec);
      return 0;
    }
    case UnitState::kActive:
      return 0;
  }
  return 0;
}

bool mainProcessEnded(const State& s, const std::string& unit);

int isActive(const State& s, const std::string& unit) {
  switch (unitState(s, unit)) {
    case UnitState::kActive:
      // Its command has ended and the unit is being settled (its ExecStop=
      // runs): the manager says so until it is done.
      if (mainProcessEnded(s, unit)) {
        std::printf("deactivating\n");
        return 3;
      }
      std::printf("active\n");
      return 0;
    case UnitState::kFailed:
      std::printf("failed\n");
      return 3;
    case UnitState::kNotLoaded:
      std::printf("inactive\n");
      return 3;
  }
  return 3;
}

int systemctl(const std::vector<std::string>& args) {
  bool user = false;
  int sig = SIGTERM;
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (a == "--user") {
      user = true;
    } else if (a == "--quiet" || a == "-q" || a == "--no-block") {
    } else if (a.starts_with("--signal=")) {
      std::string name = a.substr(9);
      sig = name == "KILL" || name == "SIGKILL" || name == "9" ? SIGKILL : SIGTERM;
    } else if (a.starts_with("-")) {
      say("systemctl: unrecognized option '" + a + "'");
      return 1;
    } else {
      words.push_back(a);
    }
  }
  if (!user) {
    say("hostsim: only the user service manager (--user) is simulated");
    return 1;
  }
  std::optional<State> s = connectBus();
  if (!s) return 1;
  if (words.empty()) {
    say("hostsim: a verb is required");
    return 1;
  }
  const std::string verb = words[0];
  std::vector<std::string> units;
  for (size_t i = 1; i < words.size(); ++i) {
    if (!validUnitName(words[i])) {
      say("Failed to mangle name: Invalid argument");
      return 1;
    }
    units.push_back(unitName(words[i]));
  }
  if (verb == "reset-failed" && units.empty()) {
    StateLock lock(s->dir);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(s->unitsDir(), ec)) {
      if (fs::exists(entry.path() / "result")) fs::remove_all(entry.path(), ec);
    }
    return 0;
  }
  if (verb == "show-environment") {
    // The manager's environment block, one sorted VAR=value per line on
    // stdout; the stand-in's manager holds what a login manager sets.
    std::vector<std::string> lines;
    for (const char* name :
         {"HOME", "LANG", "LOGNAME", "PATH", "SHELL", "USER", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) lines.push_back(std::string(name) + "=" + value);
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
    return 0;
  }
  if (units.empty()) {
    say("Too few arguments.");
    return 1;
  }
  int rc = 0;
  for (const std::string& unit : units) {
    int r = 0;
    if (verb == "stop") {
      r = stopUnit(*s, unit);
    } else if (verb == "kill") {
      r = killUnit(*s, unit, sig);
    } else if (verb == "reset-failed") {
      r = resetFailed(*s, unit);
    } else if (verb == "is-active") {
      r = isActive(*s, unit);
    } else {
      say("Unknown command verb " + verb + ".");
      return 1;
    }
    if (r != 0) rc = r;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argc > 0 ? fs::path(argv[0]).filename().string() : "";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (self == "systemd-run") return systemdRun(args);
  if (self == "systemctl") return systemctl(args);
  say("hostsim: run me as systemd-run or systemctl");
  return 1;
}
