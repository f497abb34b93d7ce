// Tests for utility/dpdk_common over a DPDK bridge that records its calls (the "dpdk_fake" scenario).
#include "utility/dpdk_common.hpp"

#include "dl/kova_dpdk_bridge_api.hpp"
#include "dl/support/fake_dpdk_bridge_control.hpp"
#include "kova_exception.hpp"
#include "support/kova_throws.hpp"
#include "support/test_cores.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kova::bench::utility {
namespace {

using lines = std::vector<std::string>;

// Each case starts from the bridge library the table has already loaded, with its recorded calls
// and set results cleared, and passes the address of m_device as the device pointer. The expected
// call lines identify the device only by that address.
class dpdk_context_test : public testing::Test {
protected:
	void SetUp() override
	{
		// The bridge table must exist first: fake_dpdk_bridge opens its library with RTLD_NOLOAD,
		// so its constructor throws if the table has not loaded the library yet.
		ASSERT_NE(dl::kova_dpdk_bridge_api::singleton(), nullptr);
		m_bridge = std::make_unique<test::fake_dpdk_bridge>();
		// Clears what an earlier case left in the call log and in the set results before this case
		// sets its main lcore.
		m_bridge->reset();
		// The start-up pins the caller to the case's core.
		m_bridge->set_main_lcore(kova::test::pinned_cores(1).front());
	}

	// Only the address matters here; creation_calls() expects it in the probe and port-id lines as
	// pointer_text().
	[[nodiscard]] kova_dev *device() { return reinterpret_cast<kova_dev *>(&m_device); }

	// Formats the address with the same %p conversion, so the text matches the address in the
	// bridge's call lines; 32 bytes hold "0x" plus 16 hex digits and the terminator.
	[[nodiscard]] std::string pointer_text() const
	{
		char text[32];
		std::snprintf(text, sizeof(text), "%p", static_cast<const void *>(&m_device));
		return text;
	}

	// The calls of a successful creation.
	[[nodiscard]] lines creation_calls() const
	{
		// A successful creation makes three calls in this order: EAL start-up with four arguments,
		// the probe of the device with dv_flow_en=2, then the query of its first port. The failure
		// cases expect a prefix of this list.
		return {"rte_eal_init 4 [] [-a] [00:00.0] [--in-memory]",
			"kova_dpdk_port_probe " + pointer_text() + " [dv_flow_en=2]",
			"kova_dpdk_get_first_port_id " + pointer_text()};
	}

	// The three calls one successful start makes on `port`, in order; a failed start records the
	// calls up to and including the failing one.
	static lines start_calls(int port)
	{
		std::string const id = std::to_string(port);
		return {"rte_eth_dev_info_get " + id + " zeroed", "rte_eth_dev_configure " + id + " 0 0 zeroed",
			"rte_eth_dev_start " + id};
	}

	// `first` is taken by value, so the caller's list is unchanged and the copy can be extended
	// and returned.
	static lines joined(lines first, const lines &second)
	{
		first.insert(first.end(), second.begin(), second.end());
		return first;
	}

	std::unique_ptr<test::fake_dpdk_bridge> m_bridge;
	int m_device = 0;
};

TEST_F(dpdk_context_test, created_started_once_and_destroyed)
{
	// The context takes its port id from the bridge's get-first-port answer, so 3 set here must
	// come back from get_dev_port_id().
	m_bridge->set_port_id(3);
	auto context = create_dpdk_context(device());
	EXPECT_EQ(context->get_dev_port_id(), 3);
	EXPECT_FALSE(context->is_dev_port_started());
	EXPECT_EQ(m_bridge->calls(), creation_calls());

	context->start_dev_port();
	EXPECT_TRUE(context->is_dev_port_started());
	// A second start on a started port must add nothing to the log; the expectation below holds
	// only one copy of start_calls(3).
	context->start_dev_port();
	auto const started = joined(creation_calls(), start_calls(3));
	EXPECT_EQ(m_bridge->calls(), started) << "the second start makes no call";

	// Destruction must print nothing and make a single rte_eal_cleanup call, with no port stop
	// before it.
	testing::internal::CaptureStderr();
	context.reset();
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(m_bridge->calls(), joined(started, {"rte_eal_cleanup"})) << "the port is not stopped";
}

// DPDK's start-up pins its caller to one CPU; the threads the caller starts later must not all
// inherit that CPU.
TEST_F(dpdk_context_test, creation_leaves_the_callers_cpus_as_they_were)
{
	cpu_set_t before;
	ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
	// With one CPU the pinned set and the full set coincide, so the comparison could not tell them
	// apart.
	if (CPU_COUNT(&before) < 2)
		GTEST_SKIP() << "the test runs on one CPU only";
	// Both a successful and a failing rte_eal_init must restore the caller's affinity. With 0 the
	// context is destroyed at the end of the try block; with -1 creation throws.
	for (int const init_result : {0, -1}) {
		SCOPED_TRACE(init_result);
		m_bridge->reset();
		m_bridge->set_result("rte_eal_init", init_result);
		try {
			auto context = create_dpdk_context(device());
		} catch (const kova::exception &) {
			// Only the failing start-up is expected to throw.
			EXPECT_NE(init_result, 0);
		}
		cpu_set_t after;
		ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
		// Prints the CPU counts, e.g. "1 CPUs of 8" when start-up left the thread pinned to one
		// core.
		EXPECT_TRUE(CPU_EQUAL(&before, &after)) << CPU_COUNT(&after) << " CPUs of " << CPU_COUNT(&before);
	}
}

TEST_F(dpdk_context_test, creation_failures_name_their_step_and_clean_up_an_initialised_environment)
{
	// calls_before_cleanup counts the creation calls made, including the failing one. cleaned_up
	// is false only when rte_eal_init itself failed, because then no environment needs cleaning
	// up.
	struct case_t {
		const char *function;
		int result;
		kova_error code;
		std::string message;
		std::size_t calls_before_cleanup;
		bool cleaned_up;
	};
	// Example: a probe that fails with KOVA_ERROR_NOT_FOUND leaves the first two creation calls
	// followed by rte_eal_cleanup. A failing rte_eal_init leaves only its own call.
	std::vector<case_t> const cases{
		{"rte_eal_init", -1, KOVA_ERROR_DRIVER, std::string{"dpdk err: "} + std::strerror(1), 1, false},
		{"kova_dpdk_port_probe", KOVA_ERROR_NOT_FOUND, KOVA_ERROR_NOT_FOUND,
		 "dpdk port probe failed: KOVA_ERROR_NOT_FOUND", 2, true},
		{"kova_dpdk_get_first_port_id", KOVA_ERROR_BAD_STATE, KOVA_ERROR_BAD_STATE,
		 "dpdk port probe get port id failed: KOVA_ERROR_BAD_STATE", 3, true},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.function);
		m_bridge->reset();
		m_bridge->set_result(c.function, c.result);
		// thrown_by returns the kova::exception the lambda throws; the created context is
		// discarded, because only the exception is checked.
		kova::exception const error = kova::test::thrown_by([&] { (void)create_dpdk_context(device()); });
		EXPECT_EQ(error.code(), c.code);
		EXPECT_EQ(std::string{error.what()}, c.message);
		// Every creation failure is reported as thrown from dpdk_context_impl in
		// utility/dpdk_common.cpp, whichever step failed.
		EXPECT_STREQ(error.function(), "dpdk_context_impl");
		EXPECT_NE(std::strstr(error.file(), "utility/dpdk_common.cpp"), nullptr) << error.file();
		auto const all = creation_calls();
		// Keeps the first calls_before_cleanup lines of the successful sequence; the cleanup line
		// is appended when the environment was initialised.
		lines expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.calls_before_cleanup));
		if (c.cleaned_up)
			expected.emplace_back("rte_eal_cleanup");
		EXPECT_EQ(m_bridge->calls(), expected);
	}
}

TEST_F(dpdk_context_test, a_failed_start_leaves_the_port_stopped_and_the_next_start_retries)
{
	// Results are negative error numbers, and each message ends with the strerror text of the
	// number's magnitude: -19 expects strerror(19). start_calls_made is the failing step's
	// position in start_calls().
	struct case_t {
		const char *function;
		int result;
		std::string message;
		std::size_t start_calls_made;
	};
	std::vector<case_t> const cases{
		{"rte_eth_dev_info_get", -19, std::string{"dpdk eth dev info get failed: "} + std::strerror(19), 1},
		{"rte_eth_dev_configure", -22, std::string{"dpdk eth dev configure failed: "} + std::strerror(22), 2},
		{"rte_eth_dev_start", -5, std::string{"dpdk eth dev start failed: "} + std::strerror(5), 3},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(c.function);
		m_bridge->reset();
		// The context is created before the failure is armed, so creation succeeds and only the
		// start can fail.
		auto context = create_dpdk_context(device());
		m_bridge->set_result(c.function, c.result);
		kova::exception const error = kova::test::thrown_by([&] { context->start_dev_port(); });
		EXPECT_EQ(error.code(), KOVA_ERROR_DRIVER);
		EXPECT_EQ(std::string{error.what()}, c.message);
		EXPECT_STREQ(error.function(), "start_dev_port");
		// A failed start must not mark the port started, or the next start would make no call.
		EXPECT_FALSE(context->is_dev_port_started());
		// No port is set in this test, so port 7 in the expected lines is the port the bridge
		// reports after reset().
		auto const failed = start_calls(7);
		lines expected = joined(creation_calls(),
					lines(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(c.start_calls_made)));
		EXPECT_EQ(m_bridge->calls(), expected);

		// Clearing the result lets the retry run. The log must then gain the full three-call
		// sequence, so the retry repeats the steps that succeeded before the failure.
		m_bridge->set_result(c.function, 0);
		context->start_dev_port();
		EXPECT_TRUE(context->is_dev_port_started());
		EXPECT_EQ(m_bridge->calls(), joined(expected, start_calls(7)));
	}
}

TEST_F(dpdk_context_test, a_failed_cleanup_is_printed_without_a_newline)
{
	auto context = create_dpdk_context(device());
	m_bridge->set_result("rte_eal_cleanup", -16);
	testing::internal::CaptureStderr();
	context.reset();
	// An exact comparison, so a trailing newline after strerror(16) would fail the check.
	EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string{"dpdk cleanup failed: "} + std::strerror(16));
}

} // namespace
} // namespace kova::bench::utility
