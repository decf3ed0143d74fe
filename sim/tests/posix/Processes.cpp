// The test support's system calls on POSIX: the loader, temporary folders, child processes and
// the capture of stderr.

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sim/tests/SimHost.h"

// Gives the tests their POSIX means of loading a library, running a program or a function in
// another process, and catching what goes to stderr. Both ways of running a child wait for it and
// return its exit code, or -1 if it did not end by exiting. StderrCapture redirects descriptor 2
// for the whole process from its construction to its destruction.
extern char** environ;

namespace RhSimTest {

void* openLibrary(const char* path, std::string& error) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) error = dlerror();
    return library;
}

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

std::filesystem::path newTemporaryFolder(const std::string& prefix) {
    // mkdtemp replaces the X's in place, so it needs a writable string, and `templ` holds the real
    // name afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return mkdtemp(templ.data()) ? std::filesystem::path(templ) : std::filesystem::path();
}

int runProgram(const std::vector<std::string>& argv, std::string& output) {
    const std::filesystem::path out = newTemporaryFolder("rhhub-sim-run") / "output";
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end in a null pointer. Its other pointers borrow from `argv`, which
    // outlives the spawn.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs after the open above, so descriptors 1 and 2 share one file offset and neither stream
    // overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) waitpid(pid, &status, 0);
    std::ifstream in(out);
    output.assign(std::istreambuf_iterator<char>(in), {});
    std::error_code ec;
    std::filesystem::remove_all(out.parent_path(), ec);
    return spawned == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int inChild(const std::function<int()>& work) {
    const pid_t pid = fork();
    // _exit skips exit handlers and does not flush the stdio buffers copied from the parent, whose
    // text would otherwise appear twice.
    if (pid == 0) _exit(work());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StderrCapture::StderrCapture() {
    std::string name = (std::filesystem::temp_directory_path() / "rhhub-sim-stderr-XXXXXX").string();
    const int fd = mkstemp(name.data());
    file_ = name;
    // Text still buffered belongs to the old target and must leave before descriptor 2 is
    // switched.
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

}  // namespace RhSimTest
