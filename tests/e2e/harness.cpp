#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quvel::e2e {

namespace {

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat doesn't follow symbolic links, so a link is unlinked and its target stays untouched.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A run may leave a directory without read or write permission, which would keep it from being
    // emptied.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void list_files(const std::string& root, const std::string& prefix,
                std::map<std::string, std::string>& files) {
  DIR* d = opendir((root + "/" + prefix).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_files(root, rel, files);
    } else if (S_ISREG(st.st_mode)) {
      files[rel] = read_file(root + "/" + rel);
    }
  }
  closedir(d);
}

}  // namespace

ExecVectors::ExecVectors(const Invocation& run) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : run.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
  args_.push_back(run.program);
  args_.insert(args_.end(), run.args.begin(), run.args.end());
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

std::string fixture(const std::string& name) {
  return read_file(std::string(QUVEL_TEST_DIR) + "/fixtures/" + name);
}

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quvel-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // mkdtemp gives mode 0700; a run as nobody must be able to pass through to work.
  chmod(dir_.c_str(), 0755);
  mkdir((dir_ + "/work").c_str(), 0777);
  // The umask may have narrowed the mode given to mkdir.
  chmod((dir_ + "/work").c_str(), 0777);
}

Sandbox::~Sandbox() { remove_tree(dir_); }

void Sandbox::write(const std::string& name, const std::string& content) const {
  const std::string path = dir_ + "/work/" + name;
  // For "a/b/c" this makes a, then a/b; a directory that already exists just makes mkdir fail
  // harmlessly.
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    mkdir((dir_ + "/work/" + name.substr(0, slash)).c_str(), 0755);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

RunResult Sandbox::run(const Invocation& run) const { return start(run).wait(); }

void Child::signal(int signo) const { kill(pid_, signo); }

RunResult Child::wait() {
  int wstatus = 0;
  while (waitpid(pid_, &wstatus, 0) < 0) {
  }
  return box_->collect(wstatus);
}

Child Sandbox::start(const Invocation& run) const {
  for (const auto& [name, content] : run.files) write(name, content);
  const std::string work = dir_ + "/work";
  const std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr",
                    in_path = dir_ + "/stdin";
  {
    // The inner scope closes the stream, so the text is flushed before the child opens it.
    std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
    in << run.stdin_text;
  }

  ExecVectors vectors(run);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Opened before root rights are dropped, because nobody can't create files in the outer
    // directory.
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0) _exit(127);
    for (int signo : run.ignored_signals) ::signal(signo, SIG_IGN);
    // The group goes first: after setuid the process may no longer change it.
    if (run.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(vectors.argv()[0], vectors.argv(), vectors.envp());
    // Reached only if execve fails; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  return Child(*this, pid);
}

RunResult Sandbox::collect(int wstatus) const {
  const std::string work = dir_ + "/work";
  const std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";
  RunResult result;
  // A child killed by signal 9 gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  list_files(work, "", result.files);
  return result;
}

}  // namespace quvel::e2e
