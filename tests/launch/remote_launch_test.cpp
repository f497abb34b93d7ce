// Tests of the remote launch (src/companion/remote_control, companion_app_lifetime)
// through a real ssh client and sshd on loopback, with the stub companion.
#include "companion/api/tcp_connect.hpp"
#include "companion/remote_control.hpp"
#include "kova_exception.hpp"
#include "support/peer/ssh_peer.hpp"
#include "support/unused_port.hpp"
#include "utility/kova_utils.hpp"
#include "support/kova_throws.hpp"

#include <kova/dev.h>
#include <kova/test_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

namespace rc = kova::bench::companion::remote_control;
namespace api = kova::bench::companion::api;
using namespace std::chrono_literals;

// Fixture for the ssh launch tests; each test builds its companion script on the peer through
// companion() and points the launch at it through the returned ssh_config.
class remote_launch : public kova::test::ssh_peer_suite {
protected:

	// A companion path on the peer that runs the stub with the given test
	// controls (shell words). It lies in a directory whose name needs quoting.
	static rc::ssh_config companion(const std::string &name, const std::string &controls)
	{
		// The space and the semicolon in the directory name make an unquoted companion path split
		// into two words, or end the remote command early and run a second one.
		auto const directory = s_peer->directory() / "stub dir;x";
		std::filesystem::create_directories(directory);
		auto const path = directory / ("companion-" + name);
		{
			std::ofstream script{path};
			// The stub path is single-quoted, but the controls go in unquoted, so "--exit-code 3"
			// becomes two arguments; "$@" then passes on whatever arguments the launcher gives the
			// companion.
			script << "#!/bin/sh\nexec '" KOVA_STUB_COMPANION "' " << controls << " \"$@\"\n";
		}
		// Only the owner gets read, write and execute; without execute permission the script could
		// not be run as the companion.
		std::filesystem::permissions(path, std::filesystem::perms::owner_all);
		return rc::ssh_config{s_peer->destination(), s_peer->port(), path.string()};
	}

};

using kova::test::thrown_by;

TEST_F(remote_launch, clean_run_ends_with_status_0)
{
	auto const config = companion("main", "");
	// The companion listens on this port and the client below connects to the same one.
	uint16_t const port = kova::test::unused_port();
	// EXPECT_EXIT runs the block in a child process, so a watcher that ends the program cannot
	// take the test runner with it; ::_exit skips destructors and atexit handlers.
	EXPECT_EXIT(
		{
			auto launched = rc::launch_tcp_companion(config, port, "0000:03:00.0", {});
			auto link = api::connect_via_tcp_as_client("127.0.0.1", port, 30);
			link.reset(); // says bye; the stub then ends with 0
			launched.reset();
			::_exit(0);
		},
		::testing::ExitedWithCode(0), "");
}

TEST_F(remote_launch, failing_companion_is_reported_at_once_with_status_1)
{
	// The stub ends with 3, yet the expected status is 1. The optional group in the stderr pattern
	// allows one extra line before the stub's own message.
	auto const config = companion("exit3", "--exit-code 3");
	EXPECT_EXIT(
		{
			auto launched = rc::launch_tcp_companion(config, 40000, "0000:03:00.0", std::string{"0000:07:00.0"});
			// The watcher must not wait for the teardown: it ends the program long before this.
			std::this_thread::sleep_for(60s);
			::_exit(0);
		},
		::testing::ExitedWithCode(1),
		"Failed to Execute companion app\\. stdout: \\[\n\tkova_bench_companion \\(stub\\) method main\n\\], "
		"stderr: \\[\n\t(.*\n\t)?stub exiting with 3\n\\]\n");
}

TEST_F(remote_launch, ssh_that_cannot_connect_is_reported_at_once)
{
	rc::ssh_config config = companion("main", "");
	// A port with no listener makes the ssh client fail with "refused", so the reported stdout is
	// empty.
	config.port = kova::test::unused_port();
	EXPECT_EXIT(
		{
			auto launched = rc::launch_tcp_companion(config, 40000, "0000:03:00.0", {});
			std::this_thread::sleep_for(60s);
			::_exit(0);
		},
		::testing::ExitedWithCode(1), "Failed to Execute companion app\\. stdout: \\[\n\t\n\\], stderr: \\[\n\t.*refused");
}

TEST_F(remote_launch, destroying_the_launcher_at_once_waits_for_the_companion_only)
{
	// Exit code 2 marks a reset that took 14 s or more, so a slow teardown shows up as the wrong
	// status rather than passing.
	auto const config = companion("quick", "--exit-code 0");
	// A launcher that waited out its 15 s grace for a companion that had already ended takes
	// 15 s or more; the ssh launch of the quick companion alone took over 10 s on a loaded machine.
	EXPECT_EXIT(
		{
			auto const start = std::chrono::steady_clock::now();
			rc::launch_tcp_companion(config, 40000, "0000:03:00.0", {}).reset();
			::_exit(std::chrono::steady_clock::now() - start < 14s ? 0 : 2);
		},
		::testing::ExitedWithCode(0), "");
}

TEST_F(remote_launch, companion_that_outlives_its_owner_is_stopped_and_reported)
{
	auto const config = companion("main", "");
	uint16_t const port = kova::test::unused_port();
	// No client ever connects, so the companion is still waiting when the launcher is reset;
	// status 1 and the failure message show this counts as a failure.
	EXPECT_EXIT(
		{
			rc::launch_tcp_companion(config, port, "0000:03:00.0", {}).reset(); // no benchmark ever connects
			::_exit(0);
		},
		::testing::ExitedWithCode(1), "Failed to Execute companion app\\. stdout: \\[\n\t");
}

TEST_F(remote_launch, address_query_returns_the_last_line)
{
	// The extra printed line comes before the answer; the expected result shows that only the last
	// line of stdout is used.
	auto const config = companion("query", "--print 'log line'");
	EXPECT_EQ(rc::determine_dpu_device_address_matching_representor(config, "0000:03:00.1"), "0000:03:00.1");
}

TEST_F(remote_launch, address_query_failures)
{
	struct failure_case {
		const char *name;
		const char *controls;
		kova_error code;
		std::string message;
	};
	std::string const banner = "kova_bench_companion (stub) method identify_dpu_device_address_matching_representor";
	// A banner-only stdout gives KOVA_ERROR_UNKNOWN whether the stub exits with 1 or 0, with both
	// streams in the message; no output at all gives KOVA_ERROR_INVALID_VALUE instead.
	const failure_case cases[] = {
		{"failing companion", "--exit-code 1", KOVA_ERROR_UNKNOWN,
		 "Failed to identify dpu side address for device. stdout: [" + banner + "], stderr: [stub exiting with 1]"},
		{"banner only", "--exit-code 0", KOVA_ERROR_UNKNOWN,
		 "Failed to identify dpu side address for device. stdout: [" + banner + "], stderr: [stub exiting with 0]"},
		{"no output", "--silent", KOVA_ERROR_INVALID_VALUE, "No supported address identified by companion"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto const config = companion(c.name, c.controls);
		auto const e = thrown_by(
			[&] { rc::determine_dpu_device_address_matching_representor(config, "0000:03:00.1"); });
		EXPECT_EQ(e.code(), c.code);
		EXPECT_EQ(std::string{e.what()}, c.message);
	}
}

TEST_F(remote_launch, representor_query_offers_the_sorted_representors)
{
	// The entries mix short and full forms and name 03:00.4 twice. The expected candidate list is
	// 0000:03:00.2 0000:03:00.4 0000:03:00.5, so each entry gets the 0000 domain, duplicates
	// collapse and the list is sorted.
	const char *const reps[] = {"03:00.5", "0000:03:00.4", "03:00.4", "0000:03:00.2"};
	// One device with four representors; the count 4 must match the size of reps.
	kova_test_device const table[] = {{"0000:03:00.0", "kova_0", "kovap0", 1, reps, 4}};
	ASSERT_EQ(kova_test_set_device_table(table, 1), KOVA_SUCCESS);
	auto devices = kova::bench::utility::make_devinfo_list();
	kova_dev *dev = nullptr;
	ASSERT_EQ(kova_dev_open(*devices.begin(), &dev), KOVA_SUCCESS);

	// With no controls the stub answers 0000:03:00.5, the last of the sorted candidates.
	EXPECT_EQ(rc::determine_representor_address_visible_to_host(companion("select", ""), dev), "0000:03:00.5");
	auto const e = thrown_by(
		[&] { rc::determine_representor_address_visible_to_host(companion("select-none", "--no-answer"), dev); });
	EXPECT_EQ(e.code(), static_cast<kova_error>(KOVA_ERROR_UNKNOWN));
	EXPECT_EQ(std::string{e.what()},
		  "Failed to get representor list from companion. stdout: [kova_bench_companion (stub) method "
		  "select_representor_address_visible_to_host, candidates: 0000:03:00.2 0000:03:00.4 0000:03:00.5], "
		  "stderr: []");

	auto const silent = thrown_by(
		[&] { rc::determine_representor_address_visible_to_host(companion("select-silent", "--silent"), dev); });
	EXPECT_EQ(silent.code(), static_cast<kova_error>(KOVA_ERROR_INVALID_VALUE));
	EXPECT_STREQ(silent.what(), "No supported representor identified by companion");

	EXPECT_EQ(kova_dev_close(dev), KOVA_SUCCESS);
	// The reset comes after the device is closed, so the device table set above is not left for
	// later tests.
	kova_test_reset();
}

} // namespace
