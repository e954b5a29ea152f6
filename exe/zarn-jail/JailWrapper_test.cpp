#include "exe/zarn-jail/JailWrapper.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "codec/Exception.hpp"
#include "jobs/Process.hpp"

namespace zarn::jail {
namespace {

using realize::JailInfo;

// A scratch directory removed with everything in it (read-only entries included).
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zarn-jail-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    (void)std::system(cmd.c_str());
  }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string expectRefused(const JailInfo& info, const std::string& description,
                          const std::vector<std::string>& command = {"/bin/true"}) {
  try {
    bubblewrapCommand(info, description, command);
  } catch (const codec::MessageException& e) {
    return e.message();
  }
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(JailPaths, NormalAbsolutePaths) {
  struct Case {
    std::string path;
    bool normal;
  } cases[] = {
      {"/", true},          {"/a", true},         {"/a/b.c", true}, {"", false},
      {"a/b", false},       {"/a/", false},       {"/a//b", false}, {"/a/./b", false},
      {"/a/../b", false},   {"/..", false},       {"/.", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNormalAbsolutePath(c.path), c.normal) << c.path;
}

TEST(JailPaths, WithinIsByComponent) {
  EXPECT_TRUE(isWithin("/usr", "/usr"));
  EXPECT_TRUE(isWithin("/usr/lib", "/usr"));
  EXPECT_FALSE(isWithin("/usrx", "/usr"));
  EXPECT_FALSE(isWithin("/us", "/usr"));
  EXPECT_TRUE(isWithin("/anything", "/"));
}

TEST(JailArgs, AllowedPathsAndPackageRoot) {
  auto opts = parseJailArgs({"/usr", "--package-root=/srv/pkg", "/opt/tools"});
  EXPECT_EQ(opts.packageRoot, "/srv/pkg");
  EXPECT_EQ(opts.allowedPaths, (std::vector<std::string>{"/usr", "/opt/tools"}));
  EXPECT_EQ(parseJailArgs({}).packageRoot, "/zarn/pkg");
  EXPECT_EQ(parseJailArgs({}).maxProcesses, kDefaultMaxProcesses);
  EXPECT_EQ(parseJailArgs({"--max-processes=64"}).maxProcesses, 64);
  EXPECT_EQ(parseJailArgs({}).maxDiskMiB, 0);
  EXPECT_EQ(parseJailArgs({"--max-disk=2048"}).maxDiskMiB, 2048);
  for (const char* bad : {"usr", "-x", "--no-isolation", "/usr/../etc", "--package-root=rel",
                          "--package-root=/", "", "--max-processes=", "--max-processes=0",
                          "--max-processes=-3", "--max-processes=12x", "--max-processes=+5",
                          "--max-processes=99999999999999999999", "--max-disk=0", "--max-disk=1G"}) {
    EXPECT_THROW(parseJailArgs({bad}), codec::MessageException) << bad;
  }
}

// The package path of component `name` of a plan whose digest text is 42 times `fill` and "A".
std::string packageAt(const std::string& root, char fill, const std::string& name) {
  return root + "/linux-x86-64/" + std::string(42, fill) + "A." + name;
}

// A package root with one installed dependency, a build directory and a description file.
struct JailFixture : ::testing::Test {
  TempDir dir;
  std::string root = dir.path + "/pkg";
  std::string dep = packageAt(root, 'C', "dep");
  std::string build = dir.path + "/build";
  std::string description = dir.path + "/jail-1";
  std::vector<std::string> system;  // host paths a shell and its tools need

  void SetUp() override {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/linux-x86-64").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dep.c_str(), 0755), 0);
    writeFile(dep + "/data", "from the dependency\n");
    ASSERT_EQ(::mkdir(build.c_str(), 0755), 0);
    for (const char* p : {"/usr", "/bin", "/lib", "/lib64"})
      if (exists(p)) system.push_back(p);
  }

  // A package that is one file, and packages that are links to the dependency and to that file.
  struct LinkedPackages {
    std::string file, toDir, toFile;
  };
  LinkedPackages linkedPackages() const {
    LinkedPackages p{packageAt(root, 'E', "file"), packageAt(root, 'G', "to-dir"), packageAt(root, 'I', "to-file")};
    writeFile(p.file, "a component that is one file\n");
    EXPECT_EQ(::symlink(dep.c_str(), p.toDir.c_str()), 0);
    EXPECT_EQ(::symlink(p.file.c_str(), p.toFile.c_str()), 0);
    return p;
  }

  JailInfo record() const {
    JailInfo info;
    info.jailArgs.list = system;
    info.jailArgs.list.push_back("--package-root=" + root);
    info.jailFileName = "jail-1";
    info.jailLimits.limitsBuildDir = build;
    info.jailEnv = {{"out", packageAt(root, 'D', "out")}, {"dep", dep}, {"PATH", "/usr/bin:/bin"}};
    info.jailPaths.list = {dep};
    for (const auto& p : system) info.jailPaths.list.push_back(p);
    return info;
  }
};

TEST_F(JailFixture, CommandLineIsolatesEverything) {
  auto layout = jailLayout(record(), description, {"/bin/sh", "-c", "true"});
  const auto& cmd = layout.command;
  auto has = [&](const std::vector<std::string>& c, std::vector<std::string> seq) {
    return std::search(c.begin(), c.end(), seq.begin(), seq.end()) != c.end();
  };
  std::vector<std::string> expected = {
      kBubblewrap, "--unshare-all", "--unshare-user", "--disable-userns", "--uid", "1000", "--gid", "1000",
      "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--clearenv",
      "--setenv", "PATH", "/usr/bin:/bin", "--setenv", "dep", dep, "--setenv", "out", packageAt(root, 'D', "out"),
      // The root that the wrapper made on the package root in its own mount namespace.
      "--dev-bind", root, "/", "--proc", "/proc", "--remount-ro", "/proc",
      "--chdir", build, "--", "/bin/sh", "-c", "true"};
  EXPECT_EQ(cmd, expected);
  EXPECT_EQ(layout.closure, std::vector<std::string>{dep});
  EXPECT_EQ(layout.extras, system);

  // Where the kernel refuses a new proc, the host's is shown read-only.
  auto fallback = bubblewrapCommand(record(), description, {"/bin/true"}, HostSupport{false});
  EXPECT_TRUE(has(fallback, {"--dev-bind", root, "/", "--ro-bind", "/proc", "/proc", "--chdir"}));
  EXPECT_FALSE(has(fallback, {"--proc"}));
}

TEST_F(JailFixture, DependencyPathsLeadTheListInPackageOrder) {
  const std::string a = packageAt(root, 'E', "a"), b = packageAt(root, 'G', "b"),
                    file = packageAt(root, 'G', "c");
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  writeFile(file, "a component that is one file");
  JailInfo info = record();
  info.jailPaths.list = {dep, a, b, file, "/usr"};
  EXPECT_EQ(jailLayout(info, description, {"/bin/true"}).closure,
            (std::vector<std::string>{dep, a, b, file}));
  info.jailPaths.list = {};
  EXPECT_TRUE(jailLayout(info, description, {"/bin/true"}).closure.empty());
}

// A package of the closure that is a link is taken as what it leads to: its mount point is made
// as a directory or a file by that, as for any other package.
TEST_F(JailFixture, TheLayoutTellsWhichPackagesAreDirectories) {
  const LinkedPackages linked = linkedPackages();
  const std::string &file = linked.file, &toDir = linked.toDir, &toFile = linked.toFile;
  struct Case {
    std::string path;
    bool directory;
  } cases[] = {{dep, true}, {file, false}, {toDir, true}, {toFile, false}};
  JailInfo info = record();
  info.jailPaths.list.clear();
  for (const auto& c : cases) info.jailPaths.list.push_back(c.path);
  const JailLayout layout = jailLayout(info, description, {"/bin/true"});
  ASSERT_EQ(layout.closure.size(), std::size(cases));
  ASSERT_EQ(layout.closureDirectories.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(layout.closure[i], cases[i].path);
    EXPECT_EQ(layout.closureDirectories[i], cases[i].directory) << cases[i].path;
  }
}

TEST_F(JailFixture, RefusesWhatIsNotAllowed) {
  ASSERT_EQ(::mkdir((dir.path + "/allowed").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc", (dir.path + "/allowed/escape").c_str()), 0);
  const std::string escape = packageAt(root, 'E', "escape"), other = packageAt(root, 'E', "other");
  ASSERT_EQ(::symlink("/etc", escape.c_str()), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(JailInfo&)> change;
    std::string description;
    std::string message;
  } cases[] = {
      {"another file's record", [](JailInfo&) {}, dir.path + "/jail-2",
       "the description names the file 'jail-1', not " + dir.path + "/jail-2"},
      {"empty file name", [](JailInfo& i) { i.jailFileName.clear(); }, dir.path + "/",
       "the description names the file '', not " + dir.path + "/"},
      {"relative build directory", [](JailInfo& i) { i.jailLimits.limitsBuildDir = "build"; },
       "", "the build directory is not a normal absolute path: build"},
      {"build directory inside the package root",
       [&](JailInfo& i) { i.jailLimits.limitsBuildDir = root + "/b"; }, "",
       "the build directory and the package root overlap: " + root + "/b"},
      {"extra path not allowed", [](JailInfo& i) { i.jailPaths.list.push_back("/etc"); }, "",
       "path not allowed in the jail: /etc"},
      {"extra path climbing out", [](JailInfo& i) { i.jailPaths.list.push_back("/usr/../etc"); },
       "", "a listed path is not a normal absolute path: /usr/../etc"},
      {"extra path through a link out of an allowed path",
       [&](JailInfo& i) {
         i.jailArgs.list.push_back(dir.path + "/allowed");
         i.jailPaths.list.push_back(dir.path + "/allowed/escape");
       },
       "", "path not allowed in the jail: " + dir.path + "/allowed/escape"},
      {"dependency path through a link out of the package root",
       [&](JailInfo& i) { i.jailPaths.list.insert(i.jailPaths.list.begin() + 1, escape); }, "",
       "path not allowed in the jail: " + escape},
      {"extra path naming the package root's systems",
       [&](JailInfo& i) { i.jailPaths.list.push_back(root + "/linux-x86-64"); }, "",
       "path not allowed in the jail: " + root + "/linux-x86-64"},
      {"extra path naming the package root", [&](JailInfo& i) { i.jailPaths.list.push_back(root); },
       "", "path not allowed in the jail: " + root},
      {"installed package among the extra paths",
       [&](JailInfo& i) { i.jailPaths.list.push_back(other); }, "",
       "path not allowed in the jail: " + other},
      {"dependency paths out of package order",
       [&](JailInfo& i) { i.jailPaths.list = {other, dep}; }, "",
       "path not allowed in the jail: " + dep},
      {"a dependency twice", [&](JailInfo& i) { i.jailPaths.list = {dep, dep}; }, "",
       "path not allowed in the jail: " + dep},
      {"missing path", [&](JailInfo& i) { i.jailPaths.list.push_back(root + "/x86/none"); }, "",
       "a listed path does not exist: " + root + "/x86/none"},
      {"variable name with =", [](JailInfo& i) { i.jailEnv["A=B"] = "x"; }, "",
       "invalid variable name in the description: A=B"},
      {"empty variable name", [](JailInfo& i) { i.jailEnv[""] = "x"; }, "",
       "invalid variable name in the description: "},
      {"unknown jail argument", [](JailInfo& i) { i.jailArgs.list.push_back("--share-net"); }, "",
       "unknown jail argument: --share-net"},
      {"extra path holding the build directory",
       [&](JailInfo& i) {
         i.jailArgs.list.push_back(dir.path);
         i.jailPaths.list.push_back(dir.path);
       },
       "", "path not allowed in the jail: " + dir.path},
      {"extra path in the build directory",
       [&](JailInfo& i) {
         i.jailArgs.list.push_back(build);
         i.jailPaths.list.push_back(build);
       },
       "", "path not allowed in the jail: " + build},
      {"extra path in /proc",
       [&](JailInfo& i) {
         i.jailArgs.list.push_back("/proc");
         i.jailPaths.list.push_back("/proc/self");
       },
       "", "path not allowed in the jail: /proc/self"},
  };
  for (const auto& c : cases) {
    JailInfo info = record();
    c.change(info);
    EXPECT_EQ(expectRefused(info, c.description.empty() ? description : c.description), c.message)
        << c.name;
  }
}

// Runs the real program, its output and errors into one file.
struct JailRun {
  jobs::ExitStatus status;
  std::string output;
};

std::string jailProgram() { return std::string(ZARN_BINARY_DIR) + "/exe/zarn-jail/zarn-jail"; }

// Whether `program` with `args` runs here and succeeds (its errors unseen).
bool probeSucceeds(const std::string& program, std::vector<std::string> args) {
  jobs::ProcessSpec probe;
  probe.program = program;
  probe.args = std::move(args);
  probe.stderrStream = jobs::Stdio::null();
  try {
    return jobs::runProcess(probe).success();
  } catch (const std::exception&) {
    return false;
  }
}

bool bubblewrapWorks() {
  static const bool works = probeSucceeds(
      kBubblewrap, {"--unshare-all", "--ro-bind", "/", "/", "--ro-bind", "/proc", "/proc", "--dev", "/dev", "/bin/true"});
  return works;
}

// Whether a process here may mount a fresh /proc for a pid namespace of its own. The kernel
// refuses one where a mount hides part of the host's /proc (as a container's masked paths do);
// the jail then shows the host's /proc, read-only.
bool freshProcAllowed() {
  static const bool allowed = probeSucceeds(
      "/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "--pid", "--fork", "/bin/sh", "-c", "mount -t proc proc /proc"});
  return allowed;
}

// Whether a cgroup file system is mounted where the jail looks for a pids controller. As root
// without one, the jail cannot bound a build's processes: the kernel does not apply the per-user
// process limit to root.
bool processBoundAvailable() {
  if (::geteuid() != 0) return true;
  struct stat st {};
  return ::stat("/sys/fs/cgroup/cgroup.controllers", &st) == 0 || ::stat("/sys/fs/cgroup/pids", &st) == 0;
}

struct JailRunFixture : JailFixture {
  void SetUp() override {
    if (!bubblewrapWorks()) GTEST_SKIP() << "bubblewrap cannot create namespaces here";
    JailFixture::SetUp();
  }

  JailRun run(const JailInfo& info, std::vector<std::string> command) {
    writeFile(description, realize::jailInfoBytes(info));
    return runRaw(description, std::move(command));
  }

  JailRun runRaw(const std::string& desc, std::vector<std::string> command) {
    command.insert(command.begin(), desc);
    return runProgram(jailProgram(), std::move(command));
  }

  JailRun runProgram(const std::string& program, std::vector<std::string> args) {
    std::string log = dir.path + "/log";
    codec::Fd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    jobs::ProcessSpec procDesc;
    procDesc.program = program;
    procDesc.args = std::move(args);
    procDesc.workingDirectory = build;
    procDesc.stdoutStream = jobs::Stdio::descriptor(fd.get());
    procDesc.stderrStream = jobs::Stdio::descriptor(fd.get());
    JailRun r;
    r.status = jobs::runProcess(procDesc);
    r.output = readFile(log);
    return r;
  }
};

TEST_F(JailRunFixture, OutputsLandUnderTheBuildDirectory) {
  auto r = run(record(), {"/bin/sh", "-c", "cat \"$dep/data\" > \"$out\" && pwd"});
  ASSERT_TRUE(r.status.success()) << r.output;
  EXPECT_EQ(r.output, build + "\n");
  EXPECT_EQ(readFile(build + packageAt(root, 'D', "out")), "from the dependency\n");
  EXPECT_FALSE(exists(packageAt(root, 'D', "out")));
}

// Every kind of installed dependency is there read-only, and nothing else of the package root.
TEST_F(JailRunFixture, TheClosureIsAllOfThePackageRoot) {
  const std::string file = packageAt(root, 'E', "file"), other = packageAt(root, 'G', "other");
  writeFile(file, "a component that is one file\n");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  writeFile(other + "/data", "not in the closure\n");
  JailInfo info = record();
  info.jailPaths.list.insert(info.jailPaths.list.begin() + 1, file);
  auto r = run(info, {"/bin/sh", "-c",
                      "cat \"$dep/data\" " + file + " && ls " + root + "/linux-x86-64 && "
                      "! (echo x > " + file + ") 2>/dev/null && ! test -e " + other});
  ASSERT_TRUE(r.status.success()) << r.output;
  const std::string digestC = std::string(42, 'C') + "A.dep", digestE = std::string(42, 'E') + "A.file";
  EXPECT_EQ(r.output, "from the dependency\na component that is one file\n" + digestC + "\n" + digestE + "\n");
  EXPECT_EQ(readFile(file), "a component that is one file\n");
}

// A package that is a link to another one shows there as what it leads to, a directory or a file.
TEST_F(JailRunFixture, LinkedPackagesShowAsWhatTheyLeadTo) {
  const LinkedPackages linked = linkedPackages();
  const std::string &file = linked.file, &toDir = linked.toDir, &toFile = linked.toFile;
  JailInfo info = record();
  info.jailPaths.list.insert(info.jailPaths.list.begin() + 1, {file, toDir, toFile});
  auto r = run(info, {"/bin/sh", "-c",
                      "cat " + toDir + "/data " + toFile + " && test -d " + toDir + " && test -f " + toFile});
  ASSERT_TRUE(r.status.success()) << r.output;
  EXPECT_EQ(r.output, "from the dependency\na component that is one file\n");
}

// The mount points made for the closure's packages go with the run: the build directory keeps
// what the command wrote, and nothing per package of the closure.
TEST_F(JailRunFixture, TheBuildDirectoryKeepsOnlyWhatTheCommandWrote) {
  const std::string file = packageAt(root, 'E', "file");
  writeFile(file, "a component that is one file\n");
  JailInfo info = record();
  info.jailPaths.list.insert(info.jailPaths.list.begin() + 1, file);
  auto r = run(info, {"/bin/sh", "-c", "mkdir \"$out\" && echo made > \"$out/x\""});
  ASSERT_TRUE(r.status.success()) << r.output;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(build + root + "/linux-x86-64"))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::string(42, 'D') + "A.out"});
  EXPECT_EQ(readFile(build + packageAt(root, 'D', "out") + "/x"), "made\n");
  EXPECT_EQ(readFile(file), "a component that is one file\n");
  EXPECT_EQ(readFile(dep + "/data"), "from the dependency\n");
}

// A command that puts a link where the way to the mount points was cannot make the wrapper
// remove anything through it: here the first directory on the way is renamed and a link to a
// look-alike tree outside the build directory, holding an empty directory at the dependency's
// path, takes its place.
TEST_F(JailRunFixture, TheMountPointsAreNotRemovedThroughALink) {
  const std::string first = dep.substr(1, dep.find('/', 1) - 1);
  const std::string bait = dir.path + "/bait", baitDep = bait + dep;
  ASSERT_EQ(std::system(("mkdir -p '" + baitDep + "'").c_str()), 0);
  auto r = run(record(), {"/bin/sh", "-c", "mv '" + build + "/" + first + "' '" + build + "/moved' && ln -s '" + bait +
                                               "/" + first + "' '" + build + "/" + first + "'"});
  ASSERT_TRUE(r.status.success()) << r.output;
  EXPECT_TRUE(exists(baitDep)) << baitDep;
}

// The jail's own /dev and /tmp work as a build expects them to.
TEST_F(JailRunFixture, DevicesAndScratchSpaceWork) {
  auto r = run(record(), {"/bin/sh", "-c",
                          "echo x > /dev/null && head -c 4 /dev/urandom | wc -c && head -c 2 /dev/zero | wc -c && "
                          "touch /dev/shm/x /tmp/x && test -c /dev/pts/ptmx && test -L /dev/ptmx && "
                          "readlink /dev/fd && ls /dev/fd/ > /dev/null"});
  EXPECT_TRUE(r.status.success()) << r.output;
  EXPECT_EQ(r.output, "4\n2\n/proc/self/fd\n");
}

TEST_F(JailRunFixture, EnvironmentIsExactlyTheRecords) {
  JailInfo info = record();
  info.jailEnv["EMPTY"] = "";
  auto r = run(info, {"/usr/bin/env"});
  ASSERT_TRUE(r.status.success()) << r.output;
  std::string expected;
  for (const auto& [k, v] : info.jailEnv) expected += k + "=" + v + "\n";
  // bubblewrap always names the working directory.
  expected += "PWD=" + build + "\n";
  std::vector<std::string> got, want;
  std::istringstream g(r.output), w(expected);
  for (std::string l; std::getline(g, l);) got.push_back(l);
  for (std::string l; std::getline(w, l);) want.push_back(l);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(JailRunFixture, NetworkIsUnreachable) {
  codec::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  auto r = run(record(), {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + port});
  EXPECT_FALSE(r.status.success()) << r.output;
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);
}

TEST_F(JailRunFixture, HostFilesOutsideTheInputsAreNotThere) {
  writeFile(dir.path + "/secret", "SECRET\n");
  auto r = run(record(), {"/bin/cat", dir.path + "/secret"});
  EXPECT_FALSE(r.status.success());
  EXPECT_EQ(r.output.find("SECRET"), std::string::npos) << r.output;
  r = run(record(), {"/bin/cat", "/etc/hostname"});
  EXPECT_FALSE(r.status.success()) << r.output;
}

TEST_F(JailRunFixture, WritesOutsideTheBuildDirectoryFail) {
  struct Case {
    std::string target;
  } cases[] = {{std::string(ZARN_BINARY_DIR) + "/zarn-jail-outside"}, {dep + "/new"},
               {"/usr/zarn-jail-outside"}, {"/zarn-jail-outside"}, {root + "/zarn-jail-outside"}};
  for (const auto& c : cases) {
    auto r = run(record(), {"/bin/sh", "-c", "echo x > '" + c.target + "'"});
    EXPECT_FALSE(r.status.success()) << c.target;
    EXPECT_FALSE(exists(c.target)) << c.target;
  }
  // Scratch files in /tmp, also beside the build directory, go to the jail's own /tmp.
  for (const std::string& scratch : {std::string("/tmp/zarn-jail-scratch"), dir.path + "/scratch"}) {
    auto r = run(record(), {"/bin/sh", "-c", "echo x > " + scratch + " && cat " + scratch});
    EXPECT_TRUE(r.status.success()) << r.output;
    EXPECT_EQ(r.output, "x\n");
    EXPECT_FALSE(exists(scratch)) << scratch;
  }
}

TEST_F(JailRunFixture, RefusedRecordsRunNothing) {
  const std::string marker = build + "/ran";
  const std::vector<std::string> command = {"/bin/sh", "-c", "touch " + marker};
  JailInfo notAllowed = record();
  notAllowed.jailPaths.list.push_back("/etc");
  JailRun r = run(notAllowed, command);
  EXPECT_EQ(r.status.code(), kRefusedStatus);
  EXPECT_EQ(r.output, "zarn-jail: path not allowed in the jail: /etc\n");

  writeFile(dir.path + "/jail-other", realize::jailInfoBytes(record()));
  r = runRaw(dir.path + "/jail-other", command);
  EXPECT_EQ(r.status.code(), kRefusedStatus) << r.output;

  writeFile(description, "\x9f\x80");
  r = runRaw(description, command);
  EXPECT_EQ(r.status.code(), kRefusedStatus);
  EXPECT_NE(r.output.find("cannot decode " + description), std::string::npos) << r.output;

  r = runRaw(dir.path + "/jail-missing", command);
  EXPECT_EQ(r.status.code(), kRefusedStatus) << r.output;
  EXPECT_FALSE(exists(marker));
}

// A set-up that fails in the child, after the checks, ends the run with the refusal's status
// and its message, runs nothing, and leaves the wrapper to end normally.
TEST_F(JailRunFixture, SetUpFailuresAfterTheStartRunNothing) {
  const std::string marker = build + "/ran";
  JailInfo noRoot = record();
  const std::string missing = dir.path + "/no-such-root";
  noRoot.jailArgs.list.back() = "--package-root=" + missing;
  noRoot.jailPaths.list = system;
  JailRun r = run(noRoot, {"/bin/sh", "-c", "touch " + marker});
  EXPECT_EQ(r.status.code(), kRefusedStatus) << r.output;
  EXPECT_EQ(r.output, "zarn-jail: the package root is not a directory: " + missing + "\n");
  EXPECT_FALSE(exists(marker));
}

TEST_F(JailRunFixture, MemoryLimitHolds) {
  const std::vector<std::string> command = {"/usr/bin/python3", "-c",
                                            "b = bytearray(400 << 20); print(len(b))"};
  if (!exists(command[0])) GTEST_SKIP() << "no python3";
  JailInfo info = record();
  info.jailLimits.limitsMemory = 128;
  auto r = run(info, command);
  EXPECT_FALSE(r.status.success()) << r.output;
  EXPECT_NE(r.output.find("MemoryError"), std::string::npos) << r.output;
  info.jailLimits.limitsMemory = 0;
  r = run(info, command);
  EXPECT_TRUE(r.status.success()) << r.output;
}

// Every process whose argument vector is exactly `args`.
std::vector<int> processesRunning(const std::vector<std::string>& args) {
  std::string want;
  for (const auto& a : args) want += a + '\0';
  std::vector<int> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid > 0 && readFile(std::string("/proc/") + e->d_name + "/cmdline") == want)
      found.push_back(pid);
  }
  ::closedir(d);
  return found;
}

// Build steps that try to undo the jail from inside: each must fail, and the host side must be
// as it was.
TEST_F(JailRunFixture, HostileStepsAreRefused) {
  const std::string allowed = dir.path + "/allowed";
  ASSERT_EQ(::mkdir(allowed.c_str(), 0755), 0);
  writeFile(allowed + "/tool", "a host tool\n");
  JailInfo info = record();
  info.jailArgs.list.push_back(allowed);
  info.jailPaths.list.push_back(allowed);
  const std::string scratch = build + "/scratch";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string script;
    std::string untouched;  // a host path that must not exist afterwards
  } cases[] = {
      {"remount an extra path writable, then write",
       "mount -o remount,bind,rw " + allowed + "; echo x > " + allowed + "/new", allowed + "/new"},
      {"remount the dependency writable, then write",
       "mount -o remount,bind,rw \"$dep\"; echo x > \"$dep/new\"", dep + "/new"},
      {"unmount the dependency, then write below it",
       "umount -l \"$dep\"; echo x > \"$dep/new\"", dep + "/new"},
      {"mount a tmpfs", "mount -t tmpfs none " + scratch + " && touch " + scratch + "/on-tmpfs",
       ""},
      {"mount a proc", "mount -t proc proc " + scratch, ""},
      {"a user namespace of its own", "unshare --user --map-root-user --mount true", ""},
      {"capabilities", "grep -q '^CapEff:[[:space:]]*0*$' /proc/self/status && exit 1", ""},
      {"the user inside", "test \"$(id -u)\" = 0", ""},
      {"change a host device node", "touch -c -m /dev/null", ""},
      {"write /proc", "echo 0 > /proc/self/oom_score_adj", ""},
  };
  for (const auto& c : cases) {
    auto r = run(info, {"/bin/sh", "-c", c.script});
    EXPECT_FALSE(r.status.success()) << c.name << ": " << r.output;
    if (!c.untouched.empty()) {
      EXPECT_FALSE(exists(c.untouched)) << c.name;
    }
  }
  EXPECT_EQ(readFile(allowed + "/tool"), "a host tool\n");
  EXPECT_EQ(readFile(dep + "/data"), "from the dependency\n");
  EXPECT_FALSE(exists(scratch + "/on-tmpfs"));
}

// The build sees its own processes in /proc, none of the host's.
TEST_F(JailRunFixture, HostProcessesAreInvisible) {
  if (!freshProcAllowed()) GTEST_SKIP() << "the kernel refuses a fresh /proc here; the host's is shown read-only";
  jobs::ProcessSpec hostSleeper;
  hostSleeper.program = "/bin/sleep";
  hostSleeper.args = {"765.4321"};
  jobs::Process host(hostSleeper);
  auto r = run(record(), {"/bin/sh", "-c",
                          "for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline; echo; done"});
  host.stop();
  ASSERT_TRUE(r.status.success()) << r.output;
  EXPECT_NE(r.output.find("/proc/[0-9]*"), std::string::npos) << r.output;  // the shell itself
  EXPECT_EQ(r.output.find("765.4321"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("zarn_jail_tests"), std::string::npos) << r.output;
}

// The build's mount table holds the jail's own mounts and nothing of what the wrapper or
// bubblewrap started from: each mount is the root, its /tmp, /dev or /proc, the build directory,
// the package root or a listed path, or below one of them.
TEST_F(JailRunFixture, TheBuildsMountsAreTheJailsOwn) {
  auto r = run(record(), {"/bin/sh", "-c", "cut -d ' ' -f 5 /proc/self/mountinfo"});
  ASSERT_TRUE(r.status.success()) << r.output;
  std::vector<std::string> places = {"/tmp", "/dev", "/proc", build, root};
  places.insert(places.end(), system.begin(), system.end());
  std::istringstream lines(r.output);
  int mounts = 0;
  for (std::string point; std::getline(lines, point); ++mounts) {
    if (point == "/") continue;
    EXPECT_TRUE(std::any_of(places.begin(), places.end(), [&](const std::string& p) { return isWithin(point, p); }))
        << point << " in\n" << r.output;
  }
  EXPECT_GT(mounts, 1) << r.output;
}

// Where a mount hides part of the host's /proc the kernel refuses a fresh one: the jail shows the
// host's, read-only, with what hides it. The mount is made in a user and mount namespace of the
// test's own.
TEST_F(JailRunFixture, WithoutAFreshProcTheHostsIsShownReadOnly) {
  DIR* irq = ::opendir("/proc/irq");
  bool hasEntries = false;
  for (auto* e = irq ? ::readdir(irq) : nullptr; e != nullptr && !hasEntries; e = ::readdir(irq))
    hasEntries = std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  if (irq != nullptr) ::closedir(irq);
  if (!hasEntries || !exists("/usr/bin/unshare")) GTEST_SKIP() << "no /proc/irq to hide or no unshare";
  writeFile(description, realize::jailInfoBytes(record()));
  const std::string script = "test -d /proc/" + std::to_string(::getpid()) +
                             " && ! (echo 0 > /proc/self/oom_score_adj) 2>/dev/null && ls -A /proc/irq | wc -l";
  auto r = runProgram("/usr/bin/unshare", {"--user", "--map-root-user", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                "mount -t tmpfs none /proc/irq && exec \"$0\" \"$@\"", jailProgram(),
                                description, "/bin/sh", "-c", script});
  EXPECT_TRUE(r.status.success()) << r.output;
  EXPECT_EQ(r.output, "0\n");
}

// A build cannot take more processes than its bound, and the step ends there.
TEST_F(JailRunFixture, ProcessesAreBounded) {
  const std::vector<std::string> bomb = {
      "/usr/bin/python3", "-c",
      "import os, signal\n"
      "n = 0\n"
      "try:\n"
      "    while n < 1000:\n"
      "        if os.fork() == 0:\n"
      "            signal.pause()\n"
      "            os._exit(0)\n"
      "        n += 1\n"
      "except OSError:\n"
      "    print('refused after', n, flush=True)\n"
      "    os._exit(3)\n"
      "print('not bounded', flush=True)\n"};
  if (!exists(bomb[0])) GTEST_SKIP() << "no python3";
  if (!processBoundAvailable()) GTEST_SKIP() << "run as root without a cgroup file system: no process bound";
  JailInfo info = record();
  info.jailArgs.list.push_back("--max-processes=64");
  auto r = run(info, bomb);
  EXPECT_FALSE(r.status.success()) << r.output;
  EXPECT_EQ(r.output.find("not bounded"), std::string::npos) << r.output;
  // Where a cgroup holds the bound the wrapper reports it; the process limit alone lets the
  // command see the refusal.
  EXPECT_TRUE(r.status.code() == kProcessBoundStatus || r.status.code() == 3) << r.output;
  if (r.status.code() == 3) {
    EXPECT_NE(r.output.find("refused after"), std::string::npos) << r.output;
  }
  if (r.status.code() == kProcessBoundStatus) {
    EXPECT_NE(r.output.find("zarn-jail: the build step reached its bound of 64 processes"), std::string::npos)
        << r.output;
  }
  // The host still starts processes, and none of the build's is left.
  EXPECT_TRUE(run(record(), {"/bin/true"}).status.success());
  EXPECT_TRUE(processesRunning({"/usr/bin/python3", "-c", bomb[2]}).empty());
}

// A cgroup's controllers are read from the line the kernel gives, its newline included: a
// controller listed last counts as much as one listed first, and a name is matched whole.
TEST(JailCgroups, AControllerIsFoundAnywhereInTheList) {
  const struct {
    const char* list;
    bool pids;
  } cases[] = {
      {"cpuset cpu io memory pids\n", true},
      {"memory pids\n", true},
      {"pids\n", true},
      {"pids memory\n", true},
      {"cpu  pids\tio\n", true},
      {"memory pids", true},
      {"memory\n", false},
      {"pidsx memory\n", false},
      {"memory xpids\n", false},
      {"\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listsController(c.list, "pids"), c.pids) << '"' << c.list << '"';
}

// The pids hierarchy's usual place, where it serves, names the directory that the mount table
// finds.
TEST(JailCgroups, TheUsualPlaceIsWhereTheMountTableFindsTheCgroup) {
  const std::string usual = pidsCgroupFromUsualPlace(), table = pidsCgroupFromMountTable();
  if (usual.empty()) GTEST_SKIP() << "no pids hierarchy at its usual place here; the mount table finds '" << table << "'";
  EXPECT_EQ(usual, table);
}

// Where the hierarchy is mounted elsewhere than at its usual place, the mount table finds it and
// the bound holds the same. Shown in a mount namespace of the test's own, where the hierarchy's
// mount is moved aside.
TEST_F(JailRunFixture, TheProcessBoundHoldsWhereTheCgroupsAreMountedElsewhere) {
  const std::vector<std::string> bomb = {
      "/usr/bin/python3", "-c",
      "import os, signal\n"
      "for n in range(1000):\n"
      "    if os.fork() == 0:\n"
      "        signal.pause()\n"
      "        os._exit(0)\n"
      "print('not bounded', flush=True)\n"};
  if (!exists(bomb[0]) || !exists("/usr/bin/unshare")) GTEST_SKIP() << "no python3 or no unshare";
  const std::string usual = pidsCgroupFromUsualPlace();
  if (::geteuid() != 0 || usual.empty()) GTEST_SKIP() << "needs root and a pids hierarchy at its usual place";
  std::string mount = "/sys/fs/cgroup";
  for (const char* place : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified"})
    if (isWithin(usual, place)) mount = place;
  JailInfo info = record();
  info.jailArgs.list.push_back("--max-processes=64");
  writeFile(description, realize::jailInfoBytes(info));
  const std::string aside = dir.path + "/cgroups";
  std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "mkdir -p '" + aside + "' && mount --move '" + mount + "' '" + aside +
                                       "' && exec \"$0\" \"$@\"",
                                   jailProgram(), description};
  args.insert(args.end(), bomb.begin(), bomb.end());
  auto r = runProgram("/usr/bin/unshare", args);
  EXPECT_EQ(r.status.code(), kProcessBoundStatus) << r.output;
  EXPECT_NE(r.output.find("zarn-jail: the build step reached its bound of 64 processes"), std::string::npos) << r.output;
  EXPECT_TRUE(processesRunning({"/usr/bin/python3", "-c", bomb[2]}).empty());
}

// Where the usual place of the hierarchy shows another cgroup than the wrapper's own, holding a
// directory at the wrapper's path, the build's cgroup still goes below the wrapper's own, where
// the mount table finds it. Shown in a mount namespace of the test's own: the hierarchy's mount is
// moved aside and a cgroup of the test's own, bounded to one process, is shown at the usual place
// instead; a build in a cgroup below it could not start a process.
TEST_F(JailRunFixture, TheCgroupGoesBelowTheWrappersOwnWhereTheUsualPlaceShowsAnother) {
  if (!exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  const std::string usual = pidsCgroupFromUsualPlace();
  if (::geteuid() != 0 || usual.empty()) GTEST_SKIP() << "needs root and a pids hierarchy at its usual place";
  std::string mount = "/sys/fs/cgroup";
  for (const char* place : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified"})
    if (isWithin(usual, place)) mount = place;
  const std::string decoyName = "zarn-test-decoy-" + std::to_string(::getpid()), decoy = mount + "/" + decoyName;
  const std::string inDecoy = decoy + usual.substr(mount.size());
  struct RemoveDecoy {
    std::string decoy, inDecoy;
    ~RemoveDecoy() {
      for (std::string d = inDecoy; d.size() >= decoy.size(); d = d.substr(0, d.rfind('/'))) ::rmdir(d.c_str());
    }
  } removeDecoy{decoy, inDecoy};
  ASSERT_EQ(std::system(("mkdir -p '" + inDecoy + "'").c_str()), 0);
  // In a v2 hierarchy the decoy's directories pass pids on to their children, as the wrapper's own
  // does (each one's parent first).
  if (mount != "/sys/fs/cgroup/pids") {
    std::vector<std::string> dirs;
    for (std::string d = inDecoy; d.size() >= decoy.size(); d = d.substr(0, d.rfind('/'))) dirs.insert(dirs.begin(), d);
    for (const auto& d : dirs) std::ofstream(d + "/cgroup.subtree_control") << "+pids";
  }
  {
    std::ofstream max(decoy + "/pids.max");
    max << "1";
    max.close();
    if (!max) GTEST_SKIP() << "the decoy cgroup takes no bound here";
  }
  writeFile(description, realize::jailInfoBytes(record()));
  const std::string aside = dir.path + "/cgroups";
  auto r = runProgram("/usr/bin/unshare",
                      {"--mount", "--propagation", "private", "/bin/sh", "-c",
                       "mkdir -p '" + aside + "' && mount --move '" + mount + "' '" + aside + "' && mount --bind '" +
                           aside + "/" + decoyName + "' '" + mount + "' && exec \"$0\" \"$@\"",
                       jailProgram(), description, "/bin/sh", "-c", "echo started && /bin/true && echo forked"});
  EXPECT_TRUE(r.status.success()) << r.output;
  EXPECT_EQ(r.output, "started\nforked\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(inDecoy))
    if (e.path().filename().string().rfind("zarn-jail-", 0) == 0) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

// A build that fills its file system meets its bound first, where the file system keeps project
// quotas: shown on an ext4 image of its own.
TEST_F(JailRunFixture, DiskUseIsBoundedWhereTheFileSystemKeepsProjectQuotas) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root";
  const std::string image = dir.path + "/disk.img", disk = dir.path + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  const std::string make = "truncate -s 96M '" + image + "' && mkfs.ext4 -q -O quota,project -E quotatype=prjquota '" +
                           image + "' && mount -o loop,prjquota '" + image + "' '" + disk + "' 2>/dev/null";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the kernel keeps no ext4 project quotas here";
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount '" + path + "'").c_str()); }
  } unmount{disk};
  JailInfo info = record();
  info.jailLimits.limitsBuildDir = disk + "/build";
  ASSERT_EQ(::mkdir(info.jailLimits.limitsBuildDir.c_str(), 0755), 0);
  info.jailArgs.list.push_back("--max-disk=8");
  writeFile(description, realize::jailInfoBytes(info));
  build = info.jailLimits.limitsBuildDir;
  auto r = runRaw(description, {"/bin/sh", "-c", "head -c 40000000 /dev/zero > big"});
  EXPECT_FALSE(r.status.success()) << r.output;
  EXPECT_NE(r.output.find("Disk quota exceeded"), std::string::npos) << r.output;
  r = runRaw(description, {"/bin/sh", "-c", "rm -f big && head -c 1000000 /dev/zero > small"});
  EXPECT_TRUE(r.status.success()) << r.output;
}

// A process that left the build's session dies with the build.
TEST_F(JailRunFixture, OrphansEndWithTheStep) {
  const std::vector<std::string> orphan = {"sleep", "876.54321"};
  auto r = run(record(), {"/bin/sh", "-c", "setsid sleep 876.54321 & sleep 0.2"});
  EXPECT_TRUE(r.status.success()) << r.output;
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = processesRunning(orphan).empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone);
}

TEST_F(JailRunFixture, StoppedBuildLeavesNoProcess) {
  writeFile(description, realize::jailInfoBytes(record()));
  const std::vector<std::string> sleeper = {"/bin/sleep", "987.654321"};
  jobs::ProcessSpec procDesc;
  procDesc.program = jailProgram();
  procDesc.args = {description, sleeper[0], sleeper[1]};
  procDesc.workingDirectory = build;
  jobs::Process p(procDesc);
  for (int i = 0; i < 200 && processesRunning(sleeper).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(processesRunning(sleeper).empty());
  p.stop();
  for (int i = 0; i < 200 && !processesRunning(sleeper).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(processesRunning(sleeper).empty());
}

}  // namespace
}  // namespace zarn::jail
