// Runs a program with arguments and collects its standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kova::test {

#ifdef KOVA_BIN_DIR
// The benchmark as built beside the tests.
inline std::string const kova_bench = std::string{KOVA_BIN_DIR} + "/kova_bench";
#endif

struct program_result {
	std::string out;
	std::string err;
	int status = -1; // exit status, or 128 + signal
	bool timed_out = false;
};

program_result run_program(const std::string &path, const std::vector<std::string> &args,
			   std::chrono::seconds limit = std::chrono::seconds{60});

// As above, with "NAME=value" entries added to the program's environment (an entry replaces a
// variable of the same name).
program_result run_program(const std::string &path, const std::vector<std::string> &args,
			   const std::vector<std::string> &extra_environment, std::chrono::seconds limit);

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...); 0 when there is no such process.
char process_state(pid_t pid);

// Gone: no such process, or a zombie left for its new parent to reap.
bool process_gone(pid_t pid);

// A thread as /proc/<pid>/task/<tid>/status tells it.
struct thread_cpus {
	pid_t tid = 0;
	std::string name;    // "Name:"
	std::string allowed; // "Cpus_allowed_list:", such as "0-3,6"
};

// Every thread of the process with the CPUs it may run on, by thread id; empty when there is no such
// process. A thread that ends while they are read is left out.
std::vector<thread_cpus> process_thread_cpus(pid_t pid);

} // namespace kova::test
