// Runs the vlxsim program as an operator would and keeps what it printed. The test's target
// defines VLXSIM_PATH, the program's path.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vlxtest {

struct VlxsimOutcome {
    int exitCode;
    std::string out;  // standard output: the timeline
    std::string err;  // standard error: what went wrong
    std::string LastLine() const {
        std::string s = out;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s.substr(s.rfind('\n') + 1);
    }
};

inline std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs vlxsim with `args` (through the shell); `env` is put in front ("TMPDIR=/x"). One run at a
// time per test process: standard error goes to a file named after the process.
inline VlxsimOutcome Vlxsim(const std::string& args, const std::string& env = "") {
    const std::string errFile = std::filesystem::temp_directory_path() / ("vlxsim-err-" + std::to_string(::getpid()));
    const std::string command = (env.empty() ? "" : "env " + env + " ") + VLXSIM_PATH + " " + args + " 2>" + errFile;
    FILE* pipe = ::popen(command.c_str(), "r");
    VlxsimOutcome run{-1, "", ""};
    if (pipe == nullptr) return run;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.out += buf;
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadAll(errFile);
    std::filesystem::remove(errFile);
    return run;
}

}  // namespace vlxtest
