/*
 * Builds a host and a device network namespace through an external script, then runs kova_bench in
 * the host one; the benchmark starts the companion over ssh in the device one through a generated
 * wrapper script. Processes are found by comparing their /proc namespace identity with the one the
 * script mounted. start must succeed before run_bench, connection_string or the process queries
 * are useful, and stop, also called by the destructor, removes the namespaces and the temporary
 * directory. run_bench and bench_ended_within share m_bench_running, so a caller's `during`
 * callback can watch and end a live run. peer_suite keeps one instance per test suite and skips,
 * or fails under CI, when start gave a reason.
 */
#include "peer_namespaces.hpp"

#include "support/test_cores.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kova::test {
namespace {

std::string const netns_script = KOVA_NETNS_SCRIPT;
std::string const companion_program = std::string{KOVA_BIN_DIR} + "/kova_bench_companion";

std::string read_file(const std::filesystem::path &path)
{
	// A file that cannot be opened gives an empty string, which callers read as "nothing written
	// yet".
	std::ifstream file{path};
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

std::string env_value(const std::string &env, const std::string &name)
{
	// The "=" in the prefix keeps KOVA_NETNS_DEVICE from matching the KOVA_NETNS_DEVICE_ADDR line;
	// the first matching line wins, and a missing name gives an empty string.
	std::istringstream lines{env};
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind(name + "=", 0) == 0)
			return line.substr(name.size() + 1);
	}
	return {};
}

// The processes in the named network namespace, read from /proc in this process: a helper program
// might get no CPU for seconds on a loaded machine, and a lookup that times out would find nothing.
std::vector<pid_t> pids_of(const std::string &ns)
{
	struct stat wanted{};
	// A namespace is identified by the device and inode of its mount under /run/netns; a namespace
	// that does not exist yields no processes.
	if (::stat(("/run/netns/" + ns).c_str(), &wanted) != 0)
		return {};
	std::vector<pid_t> pids;
	std::error_code error;
	for (std::filesystem::directory_iterator entry{"/proc", error};
	     !error && entry != std::filesystem::directory_iterator{}; entry.increment(error)) {
		std::string const name = entry->path().filename().string();
		// Only all-digit entries of /proc are processes.
		if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		struct stat net{};
		// A process that ended meanwhile is not in the namespace any more.
		if (::stat(("/proc/" + name + "/ns/net").c_str(), &net) == 0 && net.st_dev == wanted.st_dev &&
		    net.st_ino == wanted.st_ino)
			pids.push_back(static_cast<pid_t>(std::stol(name)));
	}
	// Sorted, so that run_bench can compare the result with a one-element list by plain equality.
	std::sort(pids.begin(), pids.end());
	return pids;
}

// The program the process runs; empty when it cannot be read.
std::filesystem::path executable(pid_t pid)
{
	std::error_code error;
	// Fails, and so gives an empty path, for a process that has ended or whose link cannot be
	// read.
	auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
	return error ? std::filesystem::path{} : exe;
}

// The processes of the namespace that run the program.
std::vector<pid_t> program_pids(const std::string &ns, const std::string &program)
{
	std::vector<pid_t> found;
	for (pid_t const pid : pids_of(ns)) {
		// An exact filename match, so "kova_bench" does not also match "kova_bench_companion".
		if (executable(pid).filename() == program)
			found.push_back(pid);
	}
	return found;
}

std::map<std::string, uint64_t> read_counters(const std::filesystem::path &path)
{
	std::map<std::string, uint64_t> counters;
	std::istringstream lines{read_file(path)};
	std::string name;
	// Reads "name value" pairs until the first token that does not parse; a repeated name keeps
	// its last value, and a missing file gives an empty map.
	for (uint64_t value = 0; lines >> name >> value;)
		counters[name] = value;
	return counters;
}

} // namespace

std::string test_name(const std::string &text)
{
	std::string name;
	for (char const c : text)
		name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
	return name;
}

uint64_t last_number_after(const std::string &text, const std::string &label)
{
	std::size_t const at = text.rfind(label);
	if (at == std::string::npos)
		return 0;
	// Reads from the last occurrence of the label, e.g. "jobs: 12 ... jobs: 40" gives 40; strtoull
	// skips leading spaces, and a missing label or missing digits give 0.
	return std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

peer_namespaces::~peer_namespaces()
{
	stop();
}

std::string peer_namespaces::start()
{
	// Returns an empty string on success, otherwise the reason the suite cannot run.
	if (::geteuid() != 0)
		return "network namespaces and sshd need root";
	char pattern[] = "/tmp/kova_e2e_peer_XXXXXX";
	// mkdtemp replaces the X's in place, so pattern then holds the directory's name.
	if (::mkdtemp(pattern) == nullptr)
		return "cannot create a temporary directory";
	m_dir = pattern;
	auto const up = run_program("/bin/bash", {netns_script, "up", m_dir.string()}, std::chrono::seconds{60});
	if (up.status != 0) {
		// Clearing m_dir makes a later stop do nothing.
		std::filesystem::remove_all(m_dir);
		m_dir.clear();
		return "the namespaces could not be made (within 60 s): " + up.err;
	}
	std::string const env = read_file(m_dir / "env");
	m_host = env_value(env, "KOVA_NETNS_HOST");
	m_device = env_value(env, "KOVA_NETNS_DEVICE");
	m_device_address = env_value(env, "KOVA_NETNS_DEVICE_ADDR");
	m_user = env_value(env, "KOVA_NETNS_SSH_USER");
	// atoi gives 0 when the script wrote no sshd pid.
	m_sshd = static_cast<pid_t>(std::atoi(env_value(env, "KOVA_NETNS_SSHD_PID").c_str()));

	// The companion as the benchmark starts it over ssh, on the run's companion core (every thread it
	// starts too), with a copy of its output and status.
	auto const wrapper = m_dir / "companion";
	// ssh passes no environment: a sanitizer build's options and the comch meeting place go in the
	// wrapper, so that both programs meet in the test program's place.
	std::string exported;
	for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "KOVA_COMCH_DIR"}) {
		if (const char *value = std::getenv(name))
			exported += std::string{"export "} + name + "='" + value + "'\n";
	}
	// The core is read from the cores file each time the wrapper starts, so each run_bench can
	// choose it; the output is appended through tee, and the exit status is saved for run_bench to
	// read.
	std::ofstream{wrapper} << "#!/bin/bash\n"
			       << exported
			       << "export LD_PRELOAD='" << KOVA_ETH_COUNTERS_LIBRARY << "' KOVA_E2E_ETH_IFACE=kovap0 KOVA_E2E_ETH_COUNTERS='"
			       << (m_dir / "companion_eth_counters").string() << "'\n"
			       << "/usr/bin/taskset -c \"$(cat '" << (m_dir / "cores").string() << "')\" '"
			       << companion_program << "' \"$@\" > >(exec tee -a '" << (m_dir / "companion.out").string()
			       << "') 2>&1\n"
			       << "status=$?\n"
			       << "echo \"$status\" >'" << (m_dir / "companion.status").string() << "'\n"
			       << "exit \"$status\"\n";
	// Sets the mode to read, write and execute for the owner only.
	std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
	return {};
}

void peer_namespaces::stop()
{
	// Does nothing when start failed or stop already ran.
	if (m_dir.empty())
		return;
	run_program("/bin/bash", {netns_script, "down", m_dir.string()}, std::chrono::seconds{60});
	std::filesystem::remove_all(m_dir);
	m_dir.clear();
}

std::string peer_namespaces::connection_string(const std::string &device, const std::string &extra)
{
	// Each call takes the next port, so two runs never ask for the same one.
	std::string text = "proto=tcp,user=" + m_user + ",addr=" + m_device_address +
			   ",port=" + std::to_string(m_next_port++) + ",dev=" + device;
	return extra.empty() ? text : text + "," + extra;
}

peer_run peer_namespaces::run_bench(std::vector<std::string> args, const std::string &eth_iface,
				    const std::vector<uint16_t> &cores, std::chrono::seconds limit,
				    const std::function<void()> &during)
{
	auto const counters_file = m_dir / "eth_counters";
	// Removes the previous run's files, so the reads below show only this run.
	for (const char *name : {"companion.out", "companion.status", "eth_counters", "companion_eth_counters"})
		std::filesystem::remove(m_dir / name);
	std::string const bench_core = std::to_string(cores.at(0));
	std::string const companion_core = std::to_string(cores.at(1));
	std::ofstream{m_dir / "cores"} << companion_core << "\n";
	// The -a option points the benchmark at the wrapper instead of the companion program itself.
	args.insert(args.end(), {"--core-list", bench_core, "--companion-core-list", companion_core, "-a",
				 "zopt.companion_app.path=" + (m_dir / "companion").string()});
	std::vector<std::string> command{netns_script,
					 "run",
					 m_dir.string(),
					 "/usr/bin/taskset",
					 "-c",
					 bench_core,
					 "/usr/bin/env",
					 std::string{"LD_PRELOAD="} + KOVA_ETH_COUNTERS_LIBRARY,
					 "KOVA_E2E_ETH_IFACE=" + eth_iface,
					 "KOVA_E2E_ETH_COUNTERS=" + counters_file.string(),
					 std::string{KOVA_BIN_DIR} + "/kova_bench"};
	command.insert(command.end(), args.begin(), args.end());

	peer_run run;
	// Set before the thread starts, so a `during` that calls bench_ended_within never sees an
	// unstarted run as ended.
	m_bench_running = true;
	std::thread bench{[&] {
		// The thread writes `run` by reference; the join below comes before `run` is read or
		// returned.
		run.bench = run_program("/bin/bash", command, limit);
		run.ended = std::chrono::steady_clock::now();
		m_bench_running = false;
	}};
	// Runs on this thread alongside the benchmark; to end the run early it must call kill_bench
	// itself, since the join waits for the benchmark.
	if (during)
		during();
	bench.join();

	// The companion's wrapper may still be writing its status when the benchmark has ended: waited
	// for up to 10 s while more than the sshd runs in the device namespace (an empty status: none
	// written).
	auto const status_deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
	// Stops waiting once the status file exists, after 10 s, or once only the sshd is left in the
	// device namespace.
	while (!std::filesystem::exists(m_dir / "companion.status") && std::chrono::steady_clock::now() < status_deadline &&
	       pids_of(m_device) != std::vector<pid_t>{m_sshd})
		std::this_thread::sleep_for(std::chrono::milliseconds{100});
	run.companion_out = read_file(m_dir / "companion.out");
	run.companion_status = read_file(m_dir / "companion.status");
	// Drops the newline that echo wrote.
	if (!run.companion_status.empty() && run.companion_status.back() == '\n')
		run.companion_status.pop_back();
	run.eth_counters = read_counters(counters_file);
	run.companion_eth_counters = read_counters(m_dir / "companion_eth_counters");
	return run;
}

bool peer_namespaces::bench_ended_within(std::chrono::seconds limit) const
{
	auto const deadline = std::chrono::steady_clock::now() + limit;
	// Polls every 100 ms; with a limit of 0 it only reports the current state.
	while (m_bench_running && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds{100});
	return !m_bench_running;
}

void peer_namespaces::kill_bench()
{
	for (pid_t const pid : bench_processes())
		::kill(pid, SIGKILL);
}

std::vector<pid_t> peer_namespaces::processes()
{
	std::vector<pid_t> left;
	// Both namespaces, leaving out the sshd, which lives for the whole suite.
	for (auto const *ns : {&m_host, &m_device}) {
		for (pid_t const pid : pids_of(*ns)) {
			if (pid != m_sshd)
				left.push_back(pid);
		}
	}
	return left;
}

std::string peer_namespaces::process_listing()
{
	std::string listing;
	for (pid_t const pid : processes())
		listing += " " + std::to_string(pid) + " " + executable(pid).string();
	return listing;
}

std::vector<pid_t> peer_namespaces::processes_left(std::chrono::seconds limit)
{
	auto const deadline = std::chrono::steady_clock::now() + limit;
	std::vector<pid_t> left = processes();
	// Waits for processes to end on their own; whatever remains after the limit is killed and
	// returned, so a non-empty result means something had to be killed.
	while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds{100});
		left = processes();
	}
	for (pid_t const pid : left)
		::kill(pid, SIGKILL);
	return left;
}

std::vector<pid_t> peer_namespaces::companion_processes()
{
	return program_pids(m_device, "kova_bench_companion");
}

std::vector<pid_t> peer_namespaces::bench_processes()
{
	return program_pids(m_host, "kova_bench");
}

bool peer_namespaces::set_host_link(const std::string &link, bool up)
{
	// True only when ip exited with status 0.
	return run_program("/usr/sbin/ip", {"-n", m_host, "link", "set", link, up ? "up" : "down"}).status == 0;
}

void peer_suite::SetUpTestSuite()
{
	s_net = new peer_namespaces;
	// A failure is only recorded here; SetUp turns it into a skip or failure for each test.
	s_reason = s_net->start();
}

void peer_suite::TearDownTestSuite()
{
	delete s_net;
	s_net = nullptr;
}

void peer_suite::SetUp()
{
	if (!s_reason.empty())
		missing(s_reason);
	s_cores = shared_pinned_cores(2);
}

bool peer_suite::hugepages_free()
{
	std::ifstream pages{"/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages"};
	uint64_t count = 0;
	// True only when a count above zero could be read.
	return static_cast<bool>(pages >> count) && count > 0;
}

void peer_suite::missing(const std::string &why)
{
	const char *ci = std::getenv("CI");
	if (ci != nullptr && std::string{ci} == "true")
		FAIL() << "a prerequisite is missing under CI: " << why;
	GTEST_SKIP() << why;
}

} // namespace kova::test
