// -o FILE: the file is replaced only by a whole output, through links, with
// the permissions the shell's '>' has, and never by a signal's victim.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "helpers.h"

namespace quvel::scan {
namespace {

using scantest::quoted;
using scantest::read_file;
using scantest::run_shell;
using scantest::ScratchDir;
using scantest::write_file;
namespace fs = scantest::fs;

const std::string kGood = ">g\n" + std::string(300, 'A') + "\n";
const std::string kBad = "ACGT\n>r\nACGT\n";

// Files in a folder whose names start with the temporary files' prefix.
int temporaries_in(const std::string& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".quvel-scan.", 0) == 0) ++count;
  }
  return count;
}

// The command prefix that runs quvel-scan as a user the permission bits
// bind: nobody when we are root, else ourselves. Empty optional: cannot.
std::optional<std::string> unprivileged() {
  if (geteuid() != 0) return std::string();
  if (!scantest::have_program("setpriv")) return std::nullopt;
  return std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ");
}

std::string scan_command(const std::string& prefix, const std::string& args) {
  return prefix + quoted(QUVEL_SCAN_BINARY) + " -m " + quoted(scantest::kStrictModel) + " " + args;
}

TEST(OutputFile, ReplacesTheTargetOfALinkOnlyWithAWholeOutput) {
  ScratchDir dir;
  fs::create_directory(dir.file("real"));
  const std::string target = dir.file("real/out.bed");
  const std::string link = dir.file("out.link");
  write_file(target, "old\n");
  fs::create_symlink("real/out.bed", link);
  write_file(dir.file("good.fa"), kGood);
  write_file(dir.file("bad.fa"), kBad);

  // A failed run leaves the target as it was.
  scantest::RunResult r =
      run_shell(scan_command("", "-f bed -o " + quoted(link) + " " + quoted(dir.file("good.fa")) +
                                     " " + quoted(dir.file("bad.fa"))));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(target), "old\n");
  EXPECT_TRUE(fs::is_symlink(link));

  // A good run replaces it; the link stays a link, and no temporary file
  // is left next to either.
  r = run_shell(scan_command("", "-f tsv -o " + quoted(link) + " " + quoted(dir.file("good.fa"))));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(target).rfind("# chance: ", 0), 0u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(temporaries_in(dir.file("")) + temporaries_in(dir.file("real")), 0);

  // A link to a file not there yet creates it, as '>' does.
  const std::string dangling = dir.file("dangling.link");
  fs::create_symlink("real/new.tsv", dangling);
  r = run_shell(
      scan_command("", "-f tsv -o " + quoted(dangling) + " " + quoted(dir.file("good.fa"))));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(read_file(dir.file("real/new.tsv")).rfind("# chance: ", 0), 0u);

  // A name as long as a file name may be: the temporary name stays short.
  const std::string long_name = dir.file(std::string(250, 'o'));
  r = run_shell(scan_command("", "-o " + quoted(long_name) + " " + quoted(dir.file("good.fa"))));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(long_name).rfind("##gff-version 3", 0), 0u);
}

TEST(OutputFile, KeepsThePermissionsTheShellWouldKeep) {
  const std::optional<std::string> as_user = unprivileged();
  if (!as_user) GTEST_SKIP() << "running as root without setpriv";
  ScratchDir dir;
  fs::permissions(dir.file(""), fs::perms::all);  // the unprivileged user works here
  write_file(dir.file("good.fa"), kGood);
  const std::string input = quoted(dir.file("good.fa"));

  // A read-only file is refused and left alone.
  const std::string readonly = dir.file("readonly.gff3");
  write_file(readonly, "old\n");
  fs::permissions(readonly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  scantest::RunResult r = run_shell(scan_command(*as_user, "-o " + quoted(readonly) + " " + input));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quvel-scan: cannot write '" + readonly + "': Permission denied\n");
  EXPECT_EQ(read_file(readonly), "old\n");

  // A writable file in a folder that is not: written in place after the
  // run, from a temporary file under TMPDIR that is gone afterwards.
  fs::create_directory(dir.file("locked"));
  const std::string inside = dir.file("locked/out.gff3");
  write_file(inside, "old\n");
  fs::permissions(inside, fs::perms::all);
  fs::permissions(dir.file("locked"), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  if (geteuid() != 0)
    fs::permissions(dir.file("locked"), fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directory(dir.file("tmp"));
  fs::permissions(dir.file("tmp"), fs::perms::all);
  const auto inode = [](const std::string& p) {
    struct stat s {};
    stat(p.c_str(), &s);
    return s.st_ino;
  };
  const auto before = inode(inside);
  r = run_shell("TMPDIR=" + quoted(dir.file("tmp")) + " " +
                scan_command(*as_user, "-o " + quoted(inside) + " " + input));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(inside).rfind("##gff-version 3", 0), 0u);
  EXPECT_EQ(inode(inside), before);
  EXPECT_EQ(temporaries_in(dir.file("tmp")), 0);
  // A new file in that folder cannot be made.
  r = run_shell(scan_command(*as_user, "-o " + quoted(dir.file("locked/new.gff3")) + " " + input));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create '"), std::string::npos) << r.err;
  fs::permissions(dir.file("locked"), fs::perms::owner_all);
}

TEST(OutputFile, RefusesToOverwriteAnInputBeforeReadingIt) {
  ScratchDir dir;
  const std::string input = dir.file("in.fa");
  write_file(input, kGood);
  fs::create_hard_link(input, dir.file("hard.fa"));
  fs::create_symlink("in.fa", dir.file("soft.fa"));
  for (const std::string& output : {input, dir.file("hard.fa"), dir.file("soft.fa")}) {
    SCOPED_TRACE(output);
    // The model does not exist: the check comes before anything is read.
    const scantest::RunResult r = scantest::run_scan({"-m", dir.file("none"), "-o", output, input});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("quvel-scan: the output file '" + output + "' is the input file '" +
                         input + "'\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(input), kGood);
  }
}

// The gene file and the model files are inputs too, by any name.
TEST(OutputFile, RefusesToOverwriteTheGeneFileOrAModelFile) {
  ScratchDir dir;
  const std::string input = dir.file("in.fa");
  write_file(input, kGood);
  const std::string genes = dir.file("genes.gff");
  const std::string gene_text = "##gff-version 3\ng\t.\tgene\t100\t200\t.\t+\t.\tID=a\n";
  write_file(genes, gene_text);
  const std::string model = dir.file("model");
  fs::copy(scantest::kStrictModel, model);
  fs::create_symlink(model + "/five.mat", dir.file("five.link"));
  // A model's p_tss curve, read beside it.
  write_file(model + "/p_tss.tsv", "curve\tvalue_from\tp_tss\n");
  struct Case {
    std::vector<std::string> args;
    std::string output, input;
  };
  const Case cases[] = {
      {{"--genes", genes}, genes, genes},
      {{"--genes", genes}, dir.path() + "/./genes.gff", genes},
      {{}, model + "/ldfb.zel", model + "/ldfb.zel"},
      {{}, dir.file("five.link"), model + "/five.mat"},
      {{}, model + "/bs.list", model + "/bs.list"},
      {{"--annotation", genes}, genes, genes},
      {{}, model + "/p_tss.tsv", model + "/p_tss.tsv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = c.args;
    for (const std::string& a : {std::string("-m"), model, std::string("-o"), c.output, input})
      args.push_back(a);
    const scantest::RunResult r = scantest::run_scan(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("quvel-scan: the output file '" + c.output + "' is the input file '" +
                         c.input + "'\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(read_file(genes), gene_text);
  EXPECT_EQ(read_file(model + "/p_tss.tsv"), "curve\tvalue_from\tp_tss\n");
  for (const char* file : {"ldfb.zel", "five.mat", "bs.list"}) {
    EXPECT_EQ(read_file(model + "/" + file), read_file(scantest::kStrictModel + "/" + file))
        << file;
  }
}

// Starts quvel-scan reading a pipe that we hold open, so that it is busy
// until we act; returns its pid and the pipe's write end.
std::pair<pid_t, int> start_waiting_run(const std::string& output) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    // As from a shell: no signal ignored.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signal_number, SIG_DFL);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(QUVEL_SCAN_BINARY, QUVEL_SCAN_BINARY, "-m", scantest::kStrictModel.c_str(), "-o",
          output.c_str(), "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  return {pid, fds[1]};
}

TEST(OutputFile, FatalSignalsRemoveTheTemporaryFile) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    const std::string output = dir.file("out.gff3");
    write_file(output, "old\n");
    const auto [pid, feed] = start_waiting_run(output);
    ASSERT_GT(pid, 0);
    const std::string part = ">r\n" + std::string(1000, 'C') + "\n";
    ASSERT_EQ(write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The run has made its temporary file once it reads its input.
    for (int wait = 0; wait < 6000 && temporaries_in(dir.file("")) == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(temporaries_in(dir.file("")), 1);
    kill(pid, signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    close(feed);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(temporaries_in(dir.file("")), 0);
    EXPECT_EQ(read_file(output), "old\n");
  }
}

// Under a process limit few threads or none can be started: the run goes
// on with those it has, with the output of one thread, and leaves no
// temporary file. (The limit binds only a user other than root.)
TEST(OutputFile, ARunWithoutThreadsToSpareNeitherAbortsNorHangs) {
  const std::optional<std::string> as_user = unprivileged();
  if (!as_user) GTEST_SKIP() << "running as root without setpriv";
  if (!scantest::have_program("prlimit") || !scantest::have_program("timeout")) {
    GTEST_SKIP() << "needs prlimit and timeout";
  }
  ScratchDir dir;
  fs::permissions(dir.file(""), fs::perms::all);
  std::mt19937 rng(7);
  std::string input;
  for (int r = 0; r < 6; ++r) {
    input +=
        scantest::fasta("r" + std::to_string(r), scantest::random_dna(rng, r == 0 ? 400000 : 5000));
  }
  write_file(dir.file("in.fa"), input);
  const scantest::RunResult base =
      run_shell(scan_command("", "-f tsv -t -1 " + quoted(dir.file("in.fa"))));
  ASSERT_EQ(base.status, 0) << base.err;
  for (const char* threads : {"2", "8"}) {
    SCOPED_TRACE(threads);
    const std::string out = dir.file(std::string("out.") + threads);
    const scantest::RunResult r = run_shell(
        // A sanitizer build's leak check needs a thread of its own, which
        // the limit refuses; the run itself is what is tested here.
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" timeout -s KILL 60 " + *as_user +
        "prlimit --nproc=2 " +
        scan_command("", std::string("-j ") + threads + " -f tsv -t -1 -o " + quoted(out) + " " +
                             quoted(dir.file("in.fa"))));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), base.out);
    EXPECT_EQ(temporaries_in(dir.file("")), 0);
  }
}

}  // namespace
}  // namespace quvel::scan
