// The companion's comch workers: their command map, buffer carving, set-up and its failures, the
// initial submission's retry, and a consumer and producer worker pair moving real bytes.
#include "companion/process_flags.hpp"
#include "companion/worker/comch_worker.hpp"
#include "companion/worker/pool.hpp"

#include "kova_exception.hpp"
#include "support/bounded_call.hpp"
#include "support/comch_place.hpp"
#include "support/temporary_directory.hpp"
#include "support/eventually.hpp"
#include "support/kova_throws.hpp"
#include "support/test_cores.hpp"
#include "utility/comch_common.hpp"
#include "utility/kova_utils.hpp"

#include <kova/buf.h>
#include <kova/comch.h>
#include <kova/dev.h>
#include <kova/task.h>
#include <kova/test_control.h>
#include <kova_internal/ctx_kernel.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kova::bench::companion::worker {
namespace {

// The program's tests meet in a place of their own, except where they test the default one.
[[maybe_unused]] ::testing::Environment *const own_place =
	::testing::AddGlobalTestEnvironment(new kova::test::private_comch_place);

// Builds a server name from the fixed prefix, the given word, the process id and a per-process
// serial, so each call yields a new name and concurrent test programs do not meet each other's
// servers. For example, the third call of unique_name("pair") in process 1234 gives
// "kr_cw_pair_1234_2".
std::string unique_name(const char *what)
{
	// Atomic and static: calls from any thread share one counter, and the post-increment makes the
	// first serial 0.
	static std::atomic<int> serial{0};
	return std::string{"kr_cw_"} + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
}

// Builds the attribute map a worker is created from, with the given server name, buffer size and
// buffer count; recv_queue_size and max_msg_size are both 0. The field order is buffer_size,
// buffer_count, server_name, recv_queue_size, max_msg_size, as the round-trip test reads them
// back.
attribute_map command(const std::string &name, uint32_t size, uint32_t count)
{
	return create_comch_worker_command_to_map({size, count, name, 0, 0});
}

// How long a worker's thread may take to end, once terminated or failed.
constexpr std::chrono::seconds thread_end_limit{30};

// Runs a worker's thread body on its own thread; what it throws is kept.
class worker_thread {
public:
	// The thread starts inside the initializer list. m_thread is declared last, so done, code,
	// text and m_worker are already initialized when the lambda first runs.
	explicit worker_thread(worker &w)
		: m_worker{w}, m_thread{[this, &w] {
			  // A kova::exception keeps its own code. Any other std::exception is kept as
			  // KOVA_ERROR_UNEXPECTED with its text. A normal return leaves code at KOVA_SUCCESS
			  // and text empty.
			  try {
				  w.thread_proc();
			  } catch (const kova::exception &e) {
				  code = e.code();
				  text = e.what();
			  } catch (const std::exception &e) {
				  code = KOVA_ERROR_UNEXPECTED;
				  text = e.what();
			  }
			  // Set only after code and text are written: once done reads true, both are final.
			  done = true;
		  }}
	{
	}
	// Joining here means a worker_thread leaving scope always terminates and waits for its worker,
	// even when a fatal assertion leaves the test early.
	~worker_thread() { join(); }
	worker_thread(const worker_thread &) = delete;
	worker_thread &operator=(const worker_thread &) = delete;

	// True once the thread has ended, within thread_end_limit.
	[[nodiscard]] bool ended()
	{
		return kova::test::eventually([this] { return done.load(); }, thread_end_limit);
	}
	// Terminates the worker unless its thread has ended, and joins the thread; one that does not end
	// within thread_end_limit ends the test program with a line naming it (on standard error: not
	// while a test captures it).
	void join()
	{
		// After the first join the thread is no longer joinable, so the destructor's call after an
		// explicit join returns at once.
		if (!m_thread.joinable())
			return;
		// A thread that already ended is not terminated again: terminate is sent only to a worker
		// still running.
		if (!done.load())
			m_worker.terminate();
		kova::test::bounded_call("the join of the comch worker's thread", thread_end_limit, [this] { m_thread.join(); });
	}

	// Written by the worker's thread. The tests read code and text only after join, or after done
	// reads true.
	std::atomic<bool> done{false};
	kova_error code = KOVA_SUCCESS;
	std::string text;

private:
	// Held by reference: the worker must outlive this object, which is why each test declares its
	// worker_threads in a scope nested inside the workers' lifetime.
	worker &m_worker;
	std::thread m_thread;
};

class comch_worker_test : public ::testing::Test {
protected:
	// Resets the test-control state, so capability overrides and injected results from an earlier
	// test do not carry over. Then it opens the first listed device and clears the process-wide
	// error flag that the pool tests read.
	void SetUp() override
	{
		kova_test_reset();
		devices = std::make_unique<utility::devinfo_list>(utility::make_devinfo_list());
		// A fatal assertion here stops SetUp, and gtest then skips the test body.
		ASSERT_GE(devices->size(), 1U);
		ASSERT_EQ(kova_dev_open(*devices->begin(), &dev), KOVA_SUCCESS);
		companion::error_seen = false;
	}
	// Resets again after closing the device, so injections planted by this test cannot reach the
	// next one.
	void TearDown() override
	{
		kova_dev_close(dev);
		kova_test_reset();
		companion::error_seen = false;
	}

	std::unique_ptr<utility::devinfo_list> devices;
	kova_dev *dev = nullptr;
};

// Both ends of the 32-bit range survive the trip to the map and back. The map holds exactly five
// keys, and each number is stored as its decimal string.
TEST(comch_worker_command, map_round_trips_the_extremes)
{
	for (uint32_t value : {0U, 4294967295U}) {
		SCOPED_TRACE(value);
		create_comch_worker_command const sent{value, value, "cc_server42", value, value};
		attribute_map const map = create_comch_worker_command_to_map(sent);
		EXPECT_EQ(map.size(), 5U);
		EXPECT_EQ(map.at("buffer_size"), std::to_string(value));
		auto const read = create_comch_worker_command_from_map(map);
		EXPECT_EQ(read.buffer_size, value);
		EXPECT_EQ(read.buffer_count, value);
		EXPECT_EQ(read.server_name, "cc_server42");
		EXPECT_EQ(read.recv_queue_size, value);
		EXPECT_EQ(read.max_msg_size, value);
	}
}

// The keys are listed in record order. Erasing one key and every later key leaves exactly one
// candidate for "first missing", so the message must name keys[first].
TEST(comch_worker_command, names_the_first_missing_key_in_record_order)
{
	std::vector<std::string> const keys{"buffer_size", "buffer_count", "server_name", "recv_queue_size",
					    "max_msg_size"};
	for (std::size_t first = 0; first < keys.size(); ++first) {
		SCOPED_TRACE(keys[first]);
		attribute_map map = command("cc_server1", 4096, 4);
		// The missing key and every later one: the first is named.
		for (std::size_t k = first; k < keys.size(); ++k)
			map.erase(keys[k]);
		EXPECT_KOVA_THROW(create_comch_worker_command_from_map(map), KOVA_ERROR_INVALID_VALUE,
				  "Bug: " + keys[first] + " not found in create_comch_worker_command");
	}
}

// "abc" is not a number, and "4294967296" is one past the largest 32-bit value; both are refused
// with the same message naming the key. server_name is a string and is not checked here.
TEST(comch_worker_command, refuses_numbers_that_are_not_32_bit)
{
	for (const char *key : {"buffer_size", "buffer_count", "recv_queue_size", "max_msg_size"}) {
		for (const char *value : {"abc", "4294967296"}) {
			SCOPED_TRACE(std::string{key} + "=" + value);
			attribute_map map = command("cc_server1", 4096, 4);
			map[key] = value;
			EXPECT_KOVA_THROW(create_comch_worker_command_from_map(map), KOVA_ERROR_INVALID_VALUE,
					  std::string{"Bug: "} + key + " is not a number in create_comch_worker_command");
		}
	}
}

// The second case multiplies out to 65536 x 65537 = 4295032832 bytes, which is 65537 over
// 4294967295, so the region cannot be sized. Both worker kinds are expected to refuse each case
// with the same text.
TEST_F(comch_worker_test, construction_refuses_bad_sizes_and_a_null_device)
{
	struct bad_case {
		uint32_t size;
		uint32_t count;
		const char *text;
	};
	for (auto const &c : {
		     bad_case{0, 4, "comch worker buffer size must not be 0"},
		     bad_case{65536, 65537, "comch worker buffers of 65536 x 65537 bytes do not fit 4294967295 bytes"},
	     }) {
		SCOPED_TRACE(c.text);
		EXPECT_KOVA_THROW(create_comch_consumer_worker(1, command(unique_name("bad"), c.size, c.count), dev, nullptr),
				  KOVA_ERROR_INVALID_VALUE, c.text);
		EXPECT_KOVA_THROW(create_comch_producer_worker(1, command(unique_name("bad"), c.size, c.count), dev, nullptr),
				  KOVA_ERROR_INVALID_VALUE, c.text);
	}
	// The device's own largest buffer size is read back, and one byte more is refused as an
	// invalid value; only the code is checked, not the text.
	uint32_t max_size = 0;
	ASSERT_EQ(kova_comch_consumer_cap_get_max_buf_size(kova_dev_as_devinfo(dev), &max_size), KOVA_SUCCESS);
	EXPECT_EQ(::kova::test::thrown_by([&] { create_comch_consumer_worker(1, command(unique_name("big"), max_size + 1, 1), dev, nullptr); })
			  .code(),
		  KOVA_ERROR_INVALID_VALUE);
	// Only the consumer factory is checked for a null device.
	EXPECT_KOVA_THROW(create_comch_consumer_worker(1, command(unique_name("null"), 4096, 4), nullptr, nullptr),
			  KOVA_ERROR_INVALID_VALUE, "dev must not be null");
}

// The device's own maxima are accepted; one more is refused.
TEST_F(comch_worker_test, buffer_count_and_size_at_the_devices_limit_are_accepted)
{
	// Each case overrides one capability to report 6: a count or size of 6 must be accepted and 7
	// refused, on the side the capability belongs to.
	struct limit_case {
		const char *capability;
		uint32_t size;
		uint32_t count;
		bool accepted;
	};
	limit_case const cases[] = {
		{"kova_comch_consumer_cap_get_max_num_tasks", 4096, 6, true},
		{"kova_comch_consumer_cap_get_max_num_tasks", 4096, 7, false},
		{"kova_comch_producer_cap_get_max_num_tasks", 4096, 6, true},
		{"kova_comch_producer_cap_get_max_num_tasks", 4096, 7, false},
		{"kova_comch_consumer_cap_get_max_buf_size", 6, 2, true},
		{"kova_comch_consumer_cap_get_max_buf_size", 7, 2, false},
		{"kova_comch_producer_cap_get_max_buf_size", 6, 2, true},
		{"kova_comch_producer_cap_get_max_buf_size", 7, 2, false},
	};
	for (auto const &c : cases) {
		SCOPED_TRACE(std::string{c.capability} + " " + std::to_string(c.size) + " x " + std::to_string(c.count));
		// Reset per case, so only this case's override is active.
		kova_test_reset();
		kova_test_override_capability(c.capability, KOVA_SUCCESS, 6);
		// The side is chosen from the capability's name: any name containing "producer" builds a
		// producer.
		bool const producer = std::string{c.capability}.find("producer") != std::string::npos;
		auto make = [&] {
			auto const map = command(unique_name("limit"), c.size, c.count);
			return producer ? create_comch_producer_worker(1, map, dev, nullptr)
					: create_comch_consumer_worker(1, map, dev, nullptr);
		};
		if (c.accepted)
			EXPECT_NO_THROW(make());
		else
			EXPECT_EQ(::kova::test::thrown_by([&] { make(); }).code(), KOVA_ERROR_INVALID_VALUE);
	}
}

// Both workers meet on one server name with four 4096-byte buffers. Both set-ups are started
// before either thread, so each set-up can find its peer.
TEST_F(comch_worker_test, a_pair_carves_four_slices_and_moves_the_producers_pattern)
{
	std::string const name = unique_name("pair");
	auto consumer = create_comch_consumer_worker(1, command(name, 4096, 4), dev, nullptr);
	auto producer = create_comch_producer_worker(2, command(name, 4096, 4), dev, nullptr);
	EXPECT_STREQ(consumer->get_type(), "comch_consumer");
	EXPECT_STREQ(producer->get_type(), "comch_producer");
	consumer->start_async_init();
	producer->start_async_init();
	{
		worker_thread consumer_thread{*consumer};
		worker_thread producer_thread{*producer};
		// Gives the pair time to move bytes before both are terminated.
		std::this_thread::sleep_for(std::chrono::milliseconds{300});
		producer->terminate();
		consumer->terminate();
		EXPECT_TRUE(producer_thread.ended()) << "the producer's thread did not end within 30 s of its terminate";
		EXPECT_TRUE(consumer_thread.ended()) << "the consumer's thread did not end within 30 s of its terminate";
		producer_thread.join();
		consumer_thread.join();
		EXPECT_EQ(consumer_thread.code, KOVA_SUCCESS) << consumer_thread.text;
		EXPECT_EQ(producer_thread.code, KOVA_SUCCESS) << producer_thread.text;
	}
	// Each buffer must cover its own consecutive slice of the worker's region: buffer i starts at
	// region + i * 4096, for example buffer 2 at region + 8192, and is 4096 bytes long.
	for (worker *w : {consumer.get(), producer.get()}) {
		// Both factories' workers are used as comch_worker_base here, to reach the buffers and the
		// region.
		auto &base = static_cast<comch_worker_base &>(*w);
		ASSERT_EQ(base.get_buffers().size(), 4U);
		for (std::size_t i = 0; i < 4; ++i) {
			SCOPED_TRACE(i);
			void *data = nullptr;
			std::size_t len = 0;
			ASSERT_EQ(kova_buf_get_data(base.get_buffers()[i], &data), KOVA_SUCCESS);
			ASSERT_EQ(kova_buf_get_len(base.get_buffers()[i], &len), KOVA_SUCCESS);
			EXPECT_EQ(data, base.get_region() + i * 4096);
			EXPECT_EQ(len, 4096U);
		}
	}
	// Every slice of the consumer received the producer's fixed pattern.
	auto &received = static_cast<comch_worker_base &>(*consumer);
	std::size_t patterned = 0;
	// Counts the bytes equal to 0xa5 over all 4 * 4096 = 16384 bytes of the consumer's region; the
	// count must cover every byte.
	for (std::size_t at = 0; at < 4 * 4096; ++at)
		patterned += received.get_region()[at] == std::byte{0xa5} ? 1 : 0;
	EXPECT_EQ(patterned, 4U * 4096U);
	// The consumer goes first, so that the producer need not wait for it to expire.
	consumer.reset();
	producer.reset();
}

// A consumer with no buffers faces a bare endpoint whose two callbacks do nothing. It must keep
// running with no tasks submitted, end with success on terminate, and hold an empty buffer list.
TEST_F(comch_worker_test, buffer_count_0_submits_nothing_and_runs_until_terminated)
{
	std::string const name = unique_name("empty");
	// The peer endpoint serves the same name with four 4096-byte buffers. Its poll thread below
	// drives it for the consumer to connect to.
	utility::comch_endpoint peer{{name, 4096, 4, 0, 0},
				     {[](utility::comch_endpoint *, uint32_t) {}, [](utility::comch_endpoint *, uint32_t) {}},
				     dev, nullptr};
	auto consumer = create_comch_consumer_worker(3, command(name, 4096, 0), dev, nullptr);
	consumer->start_async_init();
	std::atomic<bool> stop_peer{false};
	std::thread peer_poll{[&] {
		while (!stop_peer.load())
			peer.poll();
	}};
	{
		worker_thread thread{*consumer};
		std::this_thread::sleep_for(std::chrono::milliseconds{200});
		// Still running after 200 ms: having nothing to submit does not end the worker.
		EXPECT_FALSE(thread.done.load());
		consumer->terminate();
		EXPECT_TRUE(thread.ended()) << "the consumer's thread did not end within 30 s of its terminate";
		thread.join();
		EXPECT_EQ(thread.code, KOVA_SUCCESS) << thread.text;
	}
	// The peer stops polling only after the consumer's thread has been joined, so it is served for
	// that thread's whole life.
	stop_peer = true;
	kova::test::bounded_call("the join of the peer's poll thread", thread_end_limit, [&] { peer_poll.join(); });
	EXPECT_TRUE(static_cast<comch_worker_base &>(*consumer).get_buffers().empty());
}

// again_left is how many submissions are refused with KOVA_ERROR_AGAIN before they pass through.
// submit_calls counts every call to any of the three submit functions.
std::atomic<int> again_left{0};
std::atomic<int> submit_calls{0};

kova_error again_then_submit(kova_task *task)
{
	++submit_calls;
	// fetch_sub returns the value before the decrement. With again_left 2, calls one and two see 2
	// and 1 and are refused. Calls three and four see 0 and -1 and submit, which makes four calls
	// for two tasks.
	if (again_left.fetch_sub(1) > 0)
		return KOVA_ERROR_AGAIN;
	return kova_task_submit(task);
}

kova_error always_again(kova_task * /*task*/)
{
	++submit_calls;
	return KOVA_ERROR_AGAIN;
}

// Refuses with a code other than KOVA_ERROR_AGAIN, which must not be retried.
kova_error always_refused(kova_task * /*task*/)
{
	++submit_calls;
	return KOVA_ERROR_NO_MEMORY;
}

// Five attempts, 100 µs apart. Two refusals then success takes 2 + 2 calls and runs. Refusing
// every attempt uses all five and ends with KOVA_ERROR_IO_FAILED. Any other refusal ends after one
// call with that code passed through.
TEST_F(comch_worker_test, initial_submission_retries_only_code_5_within_its_attempts)
{
	struct submit_case {
		const char *what;
		kova_error (*submit)(kova_task *);
		int again;
		kova_error code;
		const char *text;
		int calls;
	};
	for (auto const &c : {
		     submit_case{"two refusals then accepted", again_then_submit, 2, KOVA_SUCCESS, "", 2 + 2},
		     submit_case{"always 5", always_again, 0, KOVA_ERROR_IO_FAILED, "Unable to submit initial task[0]", 5},
		     submit_case{"other code at once", always_refused, 0, KOVA_ERROR_NO_MEMORY,
				 "Unable to submit initial task[0]", 1},
	     }) {
		SCOPED_TRACE(c.what);
		again_left = c.again;
		submit_calls = 0;
		comch_worker_timing timing;
		timing.submit_attempts = 5;
		timing.submit_retry_pause = std::chrono::microseconds{100};
		timing.submit = c.submit;
		std::string const name = unique_name("submit");
		// Only the consumer gets the test's submit function; the producer is its peer, so the
		// consumer's set-up can complete.
		auto consumer = create_comch_consumer_worker(4, command(name, 4096, 2), dev, nullptr, timing);
		auto producer = create_comch_producer_worker(5, command(name, 4096, 2), dev, nullptr);
		consumer->start_async_init();
		producer->start_async_init();
		::testing::internal::CaptureStderr();
		worker_thread consumer_thread{*consumer};
		// Waits until the thread ends or the expected number of calls is reached. The 50 ms sleep
		// after it lets any surplus call show up in the exact count checked below.
		bool const submitted = kova::test::eventually(
			[&] { return consumer_thread.done.load() || submit_calls.load() >= c.calls; });
		std::this_thread::sleep_for(std::chrono::milliseconds{50});
		consumer->terminate();
		bool const ended = consumer_thread.ended();
		std::string const err = ::testing::internal::GetCapturedStderr();
		consumer_thread.join();
		EXPECT_TRUE(submitted) << submit_calls.load() << " of " << c.calls << " submissions within 30 s";
		EXPECT_TRUE(ended) << "the consumer's thread did not end within 30 s of its terminate";
		EXPECT_EQ(consumer_thread.code, c.code) << consumer_thread.text;
		EXPECT_EQ(consumer_thread.text, c.text);
		EXPECT_EQ(submit_calls.load(), c.calls);
		// The after-retries message on standard error must appear exactly in the case that ended
		// with KOVA_ERROR_IO_FAILED.
		EXPECT_EQ(err.find("Failed to submit initial task after 3 seconds") != std::string::npos,
			  c.code == KOVA_ERROR_IO_FAILED)
			<< err;
		// The producer's thread never ran, so its terminate is what ends its waiting set-up. The
		// consumer is destroyed before it.
		producer->terminate();
		consumer.reset();
		// The producer never ran its thread: destroying it joins its set-up.
		producer.reset();
	}
}

// Faults planted on the context of the worker's tasks once its initial tasks are in flight.
std::atomic<int> initial_left{0};
// The fault to plant, chosen per case.
void (*plant_fault)(const kova_ctx *ctx) = nullptr;

// Passes each submission through. The decrement that returns 1 is the second successful
// submission, for two initial tasks, so the fault is planted only once both are in flight. Later
// calls see 0 or less and plant nothing.
kova_error submit_then_plant(kova_task *task)
{
	kova_error const err = kova_task_submit(task);
	if (err == KOVA_SUCCESS && initial_left.fetch_sub(1) == 1)
		plant_fault(task->kind->ctx);
	return err;
}

// A task that fails, or a resubmission the engine refuses, ends the worker with that failure
// reported, whichever side of the pair it hits.
TEST_F(comch_worker_test, the_first_task_failure_ends_the_worker_and_is_reported)
{
	struct failure_case {
		const char *what;
		bool consumer_fails;
		void (*plant)(const kova_ctx *ctx);
		const char *text;
	};
	// One case faults the context's next submission and the other its task's completion status,
	// both with KOVA_ERROR_DRIVER.
	auto const refuse_resubmission = [](const kova_ctx *ctx) {
		kova_test_inject_submit_result(ctx, KOVA_TEST_SUBMIT, KOVA_ERROR_DRIVER, 1);
	};
	auto const fail_completion = [](const kova_ctx *ctx) {
		kova_test_inject_completion_status(ctx, KOVA_ERROR_DRIVER, 1);
	};
	for (auto const &c : {
		     failure_case{"consumer resubmission", true, refuse_resubmission, "Unable to resubmit comch_consumer task"},
		     failure_case{"producer resubmission", false, refuse_resubmission, "Unable to resubmit comch_producer task"},
		     failure_case{"consumer completion", true, fail_completion, "comch_consumer task failed: KOVA_ERROR_DRIVER"},
		     failure_case{"producer completion", false, fail_completion, "comch_producer task failed: KOVA_ERROR_DRIVER"},
	     }) {
		SCOPED_TRACE(c.what);
		initial_left = 2;
		plant_fault = c.plant;
		comch_worker_timing planted;
		planted.submit = submit_then_plant;
		std::string const name = unique_name("fails");
		// Only the side under test gets the planted submit; the other side runs with default
		// timing.
		auto consumer = create_comch_consumer_worker(1, command(name, 4096, 2), dev, nullptr,
							     c.consumer_fails ? planted : comch_worker_timing{});
		auto producer = create_comch_producer_worker(2, command(name, 4096, 2), dev, nullptr,
							     c.consumer_fails ? comch_worker_timing{} : planted);
		consumer->start_async_init();
		producer->start_async_init();
		::testing::internal::CaptureStderr();
		std::string err;
		{
			worker_thread consumer_thread{*consumer};
			worker_thread producer_thread{*producer};
			worker_thread &failing = c.consumer_fails ? consumer_thread : producer_thread;
			// The failing side must end by itself, before either terminate is sent.
			EXPECT_TRUE(failing.ended()) << "the failure did not end the worker within 30 s";
			consumer->terminate();
			producer->terminate();
			EXPECT_TRUE(consumer_thread.ended()) << "the consumer's thread did not end within 30 s of its terminate";
			EXPECT_TRUE(producer_thread.ended()) << "the producer's thread did not end within 30 s of its terminate";
			err = ::testing::internal::GetCapturedStderr();
			consumer_thread.join();
			producer_thread.join();
			EXPECT_EQ(failing.code, KOVA_ERROR_DRIVER) << failing.text;
			EXPECT_EQ(failing.text, c.text);
		}
		// Standard error must name the failing worker's id, 1 for the consumer or 2 for the
		// producer, with the driver error.
		EXPECT_NE(err.find("worker " + std::string{c.consumer_fails ? "1" : "2"} + ": KOVA_ERROR_DRIVER"),
			  std::string::npos)
			<< err;
		consumer.reset();
		producer.reset();
		// Clears the injected faults before the next case.
		kova_test_reset();
	}
}

// Through the pool: the failed task makes the stop reply a failure and marks the process failed.
TEST_F(comch_worker_test, a_failed_task_makes_the_stop_reply_a_failure)
{
	// The consumer runs in a pool and fails after its two initial tasks; the producer is run
	// directly as its peer.
	initial_left = 2;
	plant_fault = [](const kova_ctx *ctx) { kova_test_inject_completion_status(ctx, KOVA_ERROR_DRIVER, 1); };
	comch_worker_timing planted;
	planted.submit = submit_then_plant;
	std::string const name = unique_name("pool");
	auto const cores = kova::test::pinned_cores(1);
	pool workers{cores};
	ASSERT_TRUE(workers.add_worker(create_comch_consumer_worker(1, command(name, 4096, 2), dev, nullptr, planted)));
	auto producer = create_comch_producer_worker(2, command(name, 4096, 2), dev, nullptr);
	producer->start_async_init();
	::testing::internal::CaptureStdout();
	::testing::internal::CaptureStderr();
	workers.start_workers();
	std::string text;
	bool ended = false;
	{
		worker_thread producer_thread{*producer};
		// Its result is checked after the scope, once the output capture has ended.
		kova::test::eventually([] { return companion::error_seen.load(); });
		try {
			// The stop of the failed worker must throw, naming the worker's id, type and core,
			// then the task failure.
			workers.stop_worker(1);
		} catch (const kova::exception &e) {
			text = e.what();
		}
		producer->terminate();
		ended = producer_thread.ended();
		::testing::internal::GetCapturedStdout();
		::testing::internal::GetCapturedStderr();
	}
	EXPECT_TRUE(companion::error_seen.load()) << "the failed task was not reported within 30 s";
	EXPECT_TRUE(ended) << "the producer's thread did not end within 30 s of its terminate";
	EXPECT_EQ(text, "Worker 1 (comch_consumer, core " + std::to_string(cores[0]) +
				") failed: comch_consumer task failed: KOVA_ERROR_DRIVER");
	// After the failed stop has been reported, ending every worker does not throw.
	EXPECT_NO_THROW(workers.terminate_all_workers());
	producer.reset();
}

// A terminate that the set-up thread sees after it handed its parts to the worker, before its last
// poll, undoes the set-up's earlier activities: they must still find what they undo (the handover
// used to free it, and the undo wrote into freed memory; under load the comch tests crashed there).
TEST_F(comch_worker_test, a_terminate_as_the_set_up_hands_over_ends_the_worker_as_aborted)
{
	// Each side is tried in turn as the one its own handover hook terminates, with the other side
	// as an untouched peer.
	for (bool const producer_terminated : {true, false}) {
		SCOPED_TRACE(producer_terminated ? "producer terminated" : "consumer terminated");
		std::string const name = unique_name("handover");
		comch_worker_timing timing;
		// Runs at the moment the set-up hands its parts to the worker, and terminates that same
		// worker.
		timing.handed_over = [](comch_worker_base &worker) { worker.terminate(); };
		auto terminated = producer_terminated
					  ? create_comch_producer_worker(1, command(name, 4096, 2), dev, nullptr, timing)
					  : create_comch_consumer_worker(1, command(name, 4096, 2), dev, nullptr, timing);
		auto peer = producer_terminated ? create_comch_consumer_worker(2, command(name, 4096, 2), dev, nullptr)
						: create_comch_producer_worker(2, command(name, 4096, 2), dev, nullptr);
		::testing::internal::CaptureStdout();
		::testing::internal::CaptureStderr();
		// Started after the captures begin, so the set-up's failure line lands in the captured
		// standard error.
		terminated->start_async_init();
		peer->start_async_init();
		std::string err;
		{
			worker_thread terminated_thread{*terminated};
			worker_thread peer_thread{*peer};
			// Ends by itself: the set-up saw the terminate.
			bool const ended = terminated_thread.ended();
			peer->terminate();
			bool const peer_ended = peer_thread.ended();
			::testing::internal::GetCapturedStdout();
			err = ::testing::internal::GetCapturedStderr();
			EXPECT_TRUE(ended) << "the terminated worker's thread did not end within 30 s";
			EXPECT_TRUE(peer_ended) << "the peer's thread did not end within 30 s of its terminate";
			terminated_thread.join();
			peer_thread.join();
			EXPECT_EQ(terminated_thread.code, KOVA_ERROR_SHUTDOWN) << terminated_thread.text;
			EXPECT_EQ(terminated_thread.text, "Aborted");
		}
		EXPECT_NE(err.find("Async init failed: "), std::string::npos) << err;
		terminated.reset();
		peer.reset();
	}
}

// A producer whose peer never comes: the start request waits its set-up out and is refused with the
// set-up's failure, which names the server and the place this side meets in (the default, or the
// one KOVA_COMCH_DIR chooses); the worker never runs, and the pool goes on serving.
TEST_F(comch_worker_test, a_failed_set_up_refuses_the_start_naming_the_server_and_the_place)
{
	// A fresh directory serves as the chosen meeting place for the second case.
	kova::test::temporary_directory const chosen_owner{"kr_cw_place_"};
	std::string const chosen = chosen_owner.path().string();
	struct place_case {
		const char *what;
		const char *variable; // KOVA_COMCH_DIR; null: not set
		std::string named;
	};
	// One core: the worker that failed gives it back for the next.
	auto const cores = kova::test::pinned_cores(1);
	// The set-up limit under test: the start must wait at least this long and then time out.
	std::chrono::milliseconds const limit{200};
	// The default place's expected name is built from the effective user id; the chosen place's is
	// the temporary directory.
	for (auto const &c : {place_case{"the default place", nullptr,
					 "comch meeting place \"/tmp/kova_comch-" + std::to_string(::geteuid()) +
						 "\" (the default; KOVA_COMCH_DIR chooses another)"},
			      place_case{"a chosen place", chosen.c_str(),
					 "comch meeting place \"" + chosen + "\" (KOVA_COMCH_DIR)"}}) {
		SCOPED_TRACE(c.what);
		// Only one of the two places is engaged per case, and it is released at the end of the
		// iteration.
		std::optional<kova::test::default_comch_place> default_place;
		std::optional<kova::test::scoped_comch_place> chosen_place;
		if (c.variable != nullptr)
			chosen_place.emplace(c.variable);
		else
			default_place.emplace();
		comch_worker_timing timing;
		timing.setup_limit = limit;
		pool workers{cores};
		std::string const lonely = unique_name("lonely");
		ASSERT_TRUE(workers.add_worker(create_comch_producer_worker(1, command(lonely, 4096, 2), dev, nullptr, timing)));
		::testing::internal::CaptureStdout();
		::testing::internal::CaptureStderr();
		auto const started = std::chrono::steady_clock::now();
		std::string text;
		kova_error const code = [&]() -> kova_error {
			try {
				workers.start_workers();
			} catch (const kova::exception &e) {
				text = e.what();
				return e.code();
			}
			return KOVA_SUCCESS;
		}();
		auto const took = std::chrono::steady_clock::now() - started;
		std::string again;
		try {
			// A second start of the same worker must be refused with the same text as the first.
			workers.start_worker(1);
		} catch (const kova::exception &e) {
			again = e.what();
		}
		std::string const out = ::testing::internal::GetCapturedStdout();
		std::string const err = ::testing::internal::GetCapturedStderr();
		EXPECT_EQ(code, KOVA_ERROR_TIME_OUT);
		EXPECT_EQ(text, "Worker 1 (comch_producer, core " + std::to_string(cores[0]) +
					") failed to set up: Timed out after 200 ms waiting for the peer on comch server \"" +
					lonely + "\" in " + c.named + "; both sides must meet in the same place");
		EXPECT_EQ(again, text) << "a later start is refused alike";
		EXPECT_GE(took, limit) << "the start did not wait for the set-up";
		EXPECT_EQ(out.find("Caught kova::exception"), std::string::npos) << "the worker ran\n" << out;
		EXPECT_NE(err.find("Async init failed: "), std::string::npos) << err;
		// The second search starts one past the first match, so finding nothing means the set-up's
		// failure was logged only once.
		EXPECT_EQ(err.find("Async init failed: ", err.find("Async init failed: ") + 1), std::string::npos) << err;
		// Stopping a worker that never ran does not throw, and the process is not marked failed.
		EXPECT_NO_THROW(workers.stop_worker(1));
		EXPECT_FALSE(companion::error_seen.load());

		// Still serving: a working pair on the core given back and a fresh name.
		std::string const name = unique_name("after");
		// Gives the single core back, so the new consumer can be added to the pool.
		workers.terminate_worker(1);
		ASSERT_TRUE(workers.add_worker(create_comch_consumer_worker(2, command(name, 4096, 2), dev, nullptr)));
		auto producer = create_comch_producer_worker(3, command(name, 4096, 2), dev, nullptr);
		producer->start_async_init();
		::testing::internal::CaptureStdout();
		EXPECT_NO_THROW(workers.start_workers());
		{
			worker_thread producer_thread{*producer};
			std::this_thread::sleep_for(std::chrono::milliseconds{200});
			producer->terminate();
			// No separate ended check here; the join itself is bounded by thread_end_limit.
			producer_thread.join();
			EXPECT_EQ(producer_thread.code, KOVA_SUCCESS) << producer_thread.text;
		}
		EXPECT_NO_THROW(workers.stop_worker(2));
		EXPECT_NO_THROW(workers.terminate_all_workers());
		::testing::internal::GetCapturedStdout();
	}
}

TEST_F(comch_worker_test, destroying_a_producer_whose_consumer_never_appears_does_not_block)
{
	// The server name is new, so no consumer ever answers; the 50 ms sleep lets the set-up start
	// waiting.
	auto producer = create_comch_producer_worker(6, command(unique_name("never"), 4096, 2), dev, nullptr);
	producer->start_async_init();
	std::this_thread::sleep_for(std::chrono::milliseconds{50});
	::testing::internal::CaptureStderr();
	auto const started = std::chrono::steady_clock::now();
	producer.reset();
	::testing::internal::GetCapturedStderr();
	// Well below the worker's 30 s set-up limit, which a blocking teardown would wait out.
	EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{10});
}

} // namespace
} // namespace kova::bench::companion::worker
