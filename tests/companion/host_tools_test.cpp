// kova_bench gathering the host's environment facts with stand-in tools first on its PATH: a slow
// tool while a companion waits for its keep-alives to be answered, a tool that leaves a program of
// its own behind, and a signal that ends kova_bench while a tool runs.
#include "support/companion_process.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/test_cores.hpp"
#include "support/unused_port.hpp"
#include "test_companion_limits.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using kova::test::companion_process;
using kova::test::kova_bench;
using kova::test::spawn_group;
using namespace std::chrono_literals;

// For one kova_bench run: its set-up, the stand-in's seconds, 2 s of jobs, its teardown. The limit
// only ends a run that would never end.
constexpr std::chrono::seconds host_tools_run_limit{120};
// For a companion to end after the benchmark's bye: it takes it milliseconds.
constexpr std::chrono::seconds host_tools_companion_limit{60};
// For kova_bench to reach a stand-in: its set-up and the machine's tools run before it, seconds.
constexpr std::chrono::seconds host_tools_start_limit{120};
// For kova_bench to end on a signal: it kills and reaps the tools, milliseconds.
constexpr std::chrono::seconds host_tools_signal_limit{30};
// For a killed program to be gone: at once but on a starved machine.
constexpr std::chrono::seconds host_tools_gone_limit{10};

// A directory of stand-in tools, put first on kova_bench's PATH; removed with the object.
class stand_in_tools {
public:
	stand_in_tools()
	{
		char pattern[] = "/tmp/kova_host_tools_XXXXXX";
		if (::mkdtemp(pattern) != nullptr)
			m_directory = pattern;
	}
	~stand_in_tools()
	{
		std::error_code ignored;
		std::filesystem::remove_all(m_directory, ignored);
	}
	stand_in_tools(const stand_in_tools &) = delete;
	stand_in_tools &operator=(const stand_in_tools &) = delete;

	void add(const std::string &name, const std::string &script) const
	{
		{
			std::ofstream file{m_directory / name};
			file << "#!/bin/sh\n" << script;
		}
		std::filesystem::permissions(m_directory / name, std::filesystem::perms::owner_all);
	}

	[[nodiscard]] std::filesystem::path file(const std::string &name) const { return m_directory / name; }

	// kova_bench's environment entry: these tools, then the test's own PATH.
	[[nodiscard]] std::string path_entry() const
	{
		const char *path = std::getenv("PATH");
		return "PATH=" + m_directory.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
	}

private:
	std::filesystem::path m_directory;
};

std::string file_text(const std::filesystem::path &path)
{
	std::ifstream in{path};
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// One DMA pipeline on the case's core, with the host's environment facts in the CSV report.
std::vector<std::string> host_tools_args(const std::filesystem::path &csv)
{
	std::string const core = kova::test::core_list(kova::test::pinned_cores(1));
	return {"--device", "03:00.1", "--pipeline-steps", "kova_dma", "--core-list", core,
		"--enable-environment-information", "--csv-output-file", csv.string(), "--run-limit-seconds", "2",
		"--data-provider-job-count", "16", "--uniform-job-size", "65536"};
}

TEST(host_tools, the_companion_is_answered_while_a_slow_host_tool_runs)
{
	// The companion counts the benchmark gone after three unanswered keep-alives, a second apart:
	// about 4 s after the last request. The stand-in takes longer than that.
	stand_in_tools tools;
	tools.add("hostname", "/bin/sleep 6\necho kova-slow-host\n");
	uint16_t const port = kova::test::unused_port();
	auto companion_args = kova::test::keep_alive_every(1s);
	for (auto const &arg : kova::test::server_args(port))
		companion_args.push_back(arg);
	companion_process companion{KOVA_TEST_COMPANION, companion_args};

	auto args = host_tools_args(tools.file("report.csv"));
	args.insert(args.end(),
		    {"--companion-connection-string",
		     "proto=tcp,addr=127.0.0.1,port=" + std::to_string(port) + ",dev=0000:03:00.0,no-launch",
		     "--companion-core-list", kova::test::core_list(kova::test::pinned_cores(1))});
	auto const result = kova::test::run_program(kova_bench, args, {tools.path_entry()}, host_tools_run_limit);
	ASSERT_FALSE(result.timed_out) << "kova_bench did not end within " << host_tools_run_limit.count() << " s:\n"
				       << result.out << result.err;
	int const companion_status = companion.wait_exit(host_tools_companion_limit);
	std::string const served = companion.out() + companion.err();
	EXPECT_EQ(result.status, 0) << result.out << result.err << "\nThe companion:\n" << served;
	EXPECT_EQ(served.find("Terminating companion"), std::string::npos) << served;
	EXPECT_EQ(companion_status, 0) << served;
	EXPECT_NE(served.find("kova bench disconnected!\n"), std::string::npos) << served;
	// The host's facts came from the slow tool; the companion's from the machine's own.
	std::string const report = file_text(tools.file("report.csv"));
	EXPECT_NE(report.find("kova-slow-host"), std::string::npos) << report;
}

TEST(host_tools, a_program_a_tool_leaves_behind_ends_before_kova_bench)
{
	// The stand-in ends at once; what it started would sleep far longer than the run.
	stand_in_tools tools;
	tools.add("hostname", "/bin/sleep 600 >/dev/null 2>&1 &\necho $! > '" + tools.file("left.pid").string() +
				      "'\necho kova-leaving-host\n");
	auto const result = kova::test::run_program(kova_bench, host_tools_args(tools.file("report.csv")),
						    {tools.path_entry()}, host_tools_run_limit);
	ASSERT_FALSE(result.timed_out) << "kova_bench did not end within " << host_tools_run_limit.count() << " s:\n"
				       << result.out << result.err;
	EXPECT_EQ(result.status, 0) << result.out << result.err;
	EXPECT_NE(file_text(tools.file("report.csv")).find("kova-leaving-host"), std::string::npos);

	pid_t left = 0;
	std::ifstream{tools.file("left.pid")} >> left;
	ASSERT_GT(left, 0) << "the stand-in did not run";
	// Killed seconds before kova_bench ended, it is gone at once but on a starved machine.
	auto const deadline = std::chrono::steady_clock::now() + 10s;
	while (!kova::test::process_gone(left) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(10ms);
	bool const gone = kova::test::process_gone(left);
	EXPECT_TRUE(gone) << "the program the tool left behind outlived kova_bench by 10 s";
	if (!gone)
		::kill(left, SIGKILL);
}

TEST(host_tools, a_signal_while_a_tool_runs_ends_kova_bench_by_that_signal_and_the_tool_with_what_it_started)
{
	struct signal_case {
		const char *name;
		int number;
		spawn_group target; // own: the whole process group kova_bench leads
	};
	const signal_case cases[] = {
		{"a terminal's Ctrl-C", SIGINT, spawn_group::own},
		{"SIGINT", SIGINT, spawn_group::shared},
		{"SIGTERM", SIGTERM, spawn_group::shared},
		{"SIGHUP", SIGHUP, spawn_group::shared},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.name);
		// The stand-in and what it starts would run far longer than the test.
		stand_in_tools tools;
		std::string const pids = tools.file("pids").string();
		tools.add("hostname", "/bin/sleep 600 >/dev/null 2>&1 &\necho $$ $! > '" + pids + ".part'\n/bin/mv '" + pids +
					      ".part' '" + pids + "'\nwait\n");
		companion_process bench{kova_bench, host_tools_args(tools.file("report.csv")), {tools.path_entry()},
					spawn_group::own};
		kova::test::eventually([&] { return std::filesystem::exists(pids) || !bench.running(); },
				       host_tools_start_limit);
		pid_t tool = 0;
		pid_t child = 0;
		std::ifstream{pids} >> tool >> child;
		ASSERT_GT(child, 0) << "the stand-in did not run within " << host_tools_start_limit.count() << " s:\n"
				    << bench.out() << bench.err();

		bench.signal(c.number, c.target);
		EXPECT_EQ(bench.wait_exit(host_tools_signal_limit), 128 + c.number) << bench.out() << bench.err();
		for (pid_t const pid : {tool, child}) {
			bool const gone = kova::test::eventually([pid] { return kova::test::process_gone(pid); },
								 host_tools_gone_limit);
			EXPECT_TRUE(gone) << "process " << pid << (pid == tool ? " (the stand-in)" : " (its child)")
					  << " outlived kova_bench by " << host_tools_gone_limit.count() << " s";
			if (!gone)
				::kill(pid, SIGKILL);
		}
	}
}

TEST(host_tools, signals_ignored_when_kova_bench_starts_stay_ignored_by_it_and_by_its_tools)
{
	// As under nohup, or in the background of a script. The stand-in waits for the test's word, about
	// 30 s at most: far longer than the signals take to arrive.
	stand_in_tools tools;
	std::string const pid = tools.file("pid").string();
	std::string const go = tools.file("go").string();
	tools.add("hostname", "echo $$ > '" + pid + ".part'\n/bin/mv '" + pid + ".part' '" + pid +
				      "'\ni=0\nwhile [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i + 1)); done\n" +
				      "echo kova-steady-host\n");
	std::vector<std::string> args{"-c", "trap '' INT TERM HUP; exec \"$0\" \"$@\"", kova_bench};
	for (auto const &arg : host_tools_args(tools.file("report.csv")))
		args.push_back(arg);
	companion_process bench{"/bin/sh", args, {tools.path_entry()}};
	kova::test::eventually([&] { return std::filesystem::exists(pid) || !bench.running(); }, host_tools_start_limit);
	pid_t tool = 0;
	std::ifstream{pid} >> tool;
	ASSERT_GT(tool, 0) << "the stand-in did not run within " << host_tools_start_limit.count() << " s:\n"
			   << bench.out() << bench.err();

	for (int const number : {SIGINT, SIGTERM, SIGHUP}) {
		bench.signal(number);
		::kill(tool, number);
	}
	std::ofstream{go}.put('\n');
	EXPECT_EQ(bench.wait_exit(host_tools_run_limit), 0) << bench.out() << bench.err();
	std::string const report = file_text(tools.file("report.csv"));
	EXPECT_NE(report.find("kova-steady-host"), std::string::npos) << "the stand-in did not outlive the signals:\n"
								      << report;
}

} // namespace
