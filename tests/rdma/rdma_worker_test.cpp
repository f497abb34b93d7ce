// The companion's RDMA workers: their command and reply maps, and live workers against an RDMA
// context of this process.
#include "companion/worker/rdma_worker.hpp"
#include "utility/rdma_common.hpp"

#include "rdma_fixture.hpp"
#include "support/bounded_call.hpp"
#include "support/worker_thread.hpp"
#include "support/eventually.hpp"
#include "support/test_cores.hpp"

#include <kova/buf.h>
#include <kova/error.h>
#include <kova/mmap.h>
#include <kova/pe.h>
#include <kova/task.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace kova::bench::rdma_test {
namespace {

using namespace companion::worker;

attribute_map valid_command()
{
	return {{"connection-string", std::string("a\0b", 3)},
		{"buffer-size", "4096"},
		{"buffer-count", "4"},
		{"create-exported-mmap", "no"}};
}

TEST(rdma_worker_maps, command_map_has_four_or_five_keys_and_reads_back)
{
	create_rdma_worker_command command;
	command.buffer_size = 65536;
	command.buffer_count = 8;
	command.connection_string = std::string("\0\1details", 9);
	auto map = create_rdma_worker_command_to_map(command);
	EXPECT_EQ(map.size(), 4u);
	EXPECT_EQ(map.at("create-exported-mmap"), "no");
	EXPECT_EQ(map.at("buffer-size"), "65536");
	command.gid_idx = 3u;
	command.create_exported_mmap = true;
	map = create_rdma_worker_command_to_map(command);
	EXPECT_EQ(map.size(), 5u);
	EXPECT_EQ(map.at("gid-idx"), "3");
	auto const back = create_rdma_worker_command_from_map(map);
	EXPECT_EQ(back.connection_string, command.connection_string);
	EXPECT_EQ(back.buffer_size, 65536u);
	EXPECT_EQ(back.buffer_count, 8u);
	EXPECT_EQ(*back.gid_idx, 3u);
	EXPECT_TRUE(back.create_exported_mmap);
}

TEST(rdma_worker_maps, command_reader_accepts_and_refuses)
{
	struct row {
		const char *name;
		std::vector<std::pair<std::string, const char *>> changes; // value nullptr: key removed
		const char *error;                                         // nullptr: accepted
	};
	std::vector<row> const rows = {
		{"no gid-idx", {}, nullptr},
		{"buffer size with trailing text", {{"buffer-size", "64k"}}, nullptr},
		{"export asked with yes", {{"create-exported-mmap", "yes"}}, nullptr},
		{"export with YES is no export", {{"create-exported-mmap", "YES"}}, nullptr},
		{"empty export value", {{"create-exported-mmap", ""}}, nullptr},
		{"missing key named before numbers",
		 {{"buffer-size", nullptr}, {"create-exported-mmap", nullptr}},
		 "[BUG] invalid create_rdma_worker_command"},
		{"missing connection string", {{"connection-string", nullptr}}, "[BUG] invalid create_rdma_worker_command"},
		{"both numbers bad: the size is named",
		 {{"buffer-size", "x"}, {"buffer-count", "y"}},
		 "[BUG] invalid create_rdma_worker_command - buffer size is not a number"},
		{"count not a number", {{"buffer-count", "-4"}},
		 "[BUG] invalid create_rdma_worker_command - buffer count is not a number"},
		{"gid without digits", {{"gid-idx", "abc"}}, "[BUG] invalid create_rdma_worker_command - gid idx is not a number"},
		{"size above 32 bits", {{"buffer-size", "4294967296"}},
		 "[BUG] invalid create_rdma_worker_command - buffer size is not a number"},
		{"region above 32 bits", {{"buffer-size", "4294967295"}, {"buffer-count", "2"}},
		 "[BUG] invalid create_rdma_worker_command - buffer size times buffer count must be 1 to 4294967295"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		attribute_map map = valid_command();
		for (const auto &[key, value] : r.changes) {
			if (value == nullptr)
				map.erase(key);
			else
				map[key] = value;
		}
		if (r.error == nullptr) {
			auto const command = create_rdma_worker_command_from_map(map);
			EXPECT_EQ(command.create_exported_mmap, map.at("create-exported-mmap") == "yes");
			EXPECT_EQ(command.buffer_size, std::string{r.name}.find("trailing") != std::string::npos ? 64u : 4096u);
			EXPECT_FALSE(command.gid_idx.has_value());
			continue;
		}
		auto const e = thrown_by([&] { create_rdma_worker_command_from_map(map); });
		EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
		EXPECT_STREQ(e.what(), r.error);
	}
}

TEST(rdma_worker_maps, response_map_needs_the_connection_string)
{
	create_rdma_worker_response response{std::string("x\0y", 3), {}};
	EXPECT_EQ(create_rdma_worker_response_to_map(response).size(), 1u);
	response.mmap_export = std::string("export");
	auto const map = create_rdma_worker_response_to_map(response);
	EXPECT_EQ(map.size(), 2u);
	EXPECT_EQ(create_rdma_worker_response_from_map(map).connection_string, std::string("x\0y", 3));
	auto const e = thrown_by([] { create_rdma_worker_response_from_map({{"mmap-export", "e"}}); });
	EXPECT_EQ(e.code(), KOVA_ERROR_INVALID_VALUE);
	EXPECT_STREQ(e.what(), "[BUG] invalid create_rdma_worker_response");
}

std::vector<kova_error> g_statuses;

void on_task(kova_task *task, kova_data /*task_user_data*/, kova_data /*ctx_user_data*/)
{
	g_statuses.push_back(kova_task_get_status(task));
}

// A worker of this process with the benchmark's side played by an RDMA context.
class live_worker : public rdma_fixture {
protected:
	void SetUp() override
	{
		rdma_fixture::SetUp();
		g_statuses.clear();
		m_pe = utility::make_pe();
	}

	std::unique_ptr<utility::rdma_context> make_context(uint32_t tasks, bool sends)
	{
		utility::rdma_context::configuration cfg;
		cfg.buffer_size = 4096;
		cfg.task_count = tasks;
		auto ctx = std::make_unique<utility::rdma_context>(cfg, kova_data{.u64 = 0}, m_dev, m_pe.get());
		if (sends)
			ctx->configure_send_tasks_pool({on_task, on_task});
		else
			ctx->configure_receive_tasks_pool({on_task, on_task});
		ctx->start();
		return ctx;
	}

	std::unique_ptr<worker> connect(utility::rdma_context &ctx, bool receive_worker, uint32_t buffer_count = 4)
	{
		auto blob = ctx.get_local_connection_blob();
		attribute_map map = valid_command();
		map["connection-string"] = std::string(blob.begin(), blob.end());
		map["buffer-count"] = std::to_string(buffer_count);
		auto created = receive_worker ? create_rdma_recv_worker(7, map, m_dev) : create_rdma_send_worker(7, map, m_dev);
		attribute_map fields{{"connection-string", "stale"}, {"other", "kept"}};
		created->populate_create_worker_response_fields(fields);
		EXPECT_EQ(fields.at("other"), "kept");
		EXPECT_EQ(fields.count("mmap-export"), 0u);
		auto const reply = create_rdma_worker_response_from_map(fields).connection_string;
		EXPECT_NE(reply, "stale");
		EXPECT_EQ(ctx.connect(std::vector<char>(reply.begin(), reply.end())), KOVA_SUCCESS);
		return created;
	}

	bool progress_until(const std::function<bool()> &until)
	{
		auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
		while (!until() && std::chrono::steady_clock::now() < deadline)
			kova_pe_progress(m_pe.get());
		return until();
	}

	std::unique_ptr<kova_pe, kova::delegated_deleter<kova_pe>> m_pe;
};

using worker_thread = kova::test::worker_thread<worker>;

// The send worker keeps its buffers in flight, every message carrying its fixed pattern.
TEST_F(live_worker, send_worker_sends_its_pattern_until_terminated)
{
	buffer_set bufs{m_dev, 4, 4096};
	auto ctx = make_context(4, false);
	auto w = connect(*ctx, false);
	EXPECT_STREQ(w->get_type(), "rdma_send");
	EXPECT_EQ(w->get_id(), 7u);
	std::vector<kova_rdma_task_receive *> receives;
	for (int i = 0; i < 4; ++i) {
		kova_buf_reset_data_len(bufs[i]);
		receives.push_back(ctx->create_receive_task(bufs[i], kova_data{.u64 = 1}));
	}
	const auto *api = dl::kova_rdma_api::singleton();
	for (auto *r : receives)
		ASSERT_EQ(kova_task_submit(api->kova_rdma_task_receive_as_task(r)), KOVA_SUCCESS);
	worker_thread running{*w};
	std::size_t checked = 0;
	bool patterned = true;
	progress_until([&] {
		for (; checked < g_statuses.size(); ++checked) {
			auto *r = receives[checked % 4];
			void *data = nullptr;
			kova_buf_get_data(bufs[checked % 4], &data);
			auto const *bytes = static_cast<const uint8_t *>(data);
			patterned = patterned && g_statuses[checked] == KOVA_SUCCESS &&
				    api->kova_rdma_task_receive_get_result_len(r) == 4096 && bytes[0] == 0x5a &&
				    bytes[4095] == 0x5a;
			kova_buf_reset_data_len(bufs[checked % 4]);
			kova_task_submit(api->kova_rdma_task_receive_as_task(r));
		}
		return checked >= 100;
	});
	EXPECT_GE(checked, 100u);
	EXPECT_TRUE(patterned);
	running.stop();
	EXPECT_EQ(running.failure, "");
	w.reset();
}

// A failed receive stops the receive worker and its thread reports the failure.
TEST_F(live_worker, receive_worker_reports_its_first_task_failure)
{
	buffer_set bufs{m_dev, 2, 8192};
	auto ctx = make_context(2, true);
	auto w = connect(*ctx, true);
	EXPECT_STREQ(w->get_type(), "rdma_recv");
	const auto *api = dl::kova_rdma_api::singleton();
	auto *oversized = ctx->create_send_task(bufs[0], kova_data{.u64 = 1});
	ASSERT_EQ(kova_task_submit(api->kova_rdma_task_send_as_task(oversized)), KOVA_SUCCESS);
	ASSERT_TRUE(progress_until([] { return g_statuses.size() == 1; }));
	EXPECT_EQ(g_statuses[0], KOVA_ERROR_TOO_BIG);

	worker_thread running{*w};
	EXPECT_TRUE(running.ended_within(std::chrono::seconds{30})) << "the failed receive did not end the thread within 30 s";
	running.stop();
	EXPECT_EQ(running.failure, "RDMA recv task failed: KOVA_ERROR_TOO_BIG");
	w.reset();
}

// The receive worker posts one receive per buffer asked for, the last buffer of the region included.
TEST_F(live_worker, receive_worker_posts_one_receive_per_buffer)
{
	for (uint32_t count : {1u, 2u, 5u}) {
		SCOPED_TRACE(count);
		auto ctx = make_context(count, true);
		kova_test_counters before{};
		kova_test_get_counters(&before);
		auto w = connect(*ctx, true, count);
		kova_test_counters after{};
		kova_test_get_counters(&after);
		EXPECT_EQ(after.submissions - before.submissions, count);
		w.reset();
	}
}

// A send worker of one buffer keeps sending it.
TEST_F(live_worker, send_worker_of_one_buffer_sends)
{
	buffer_set bufs{m_dev, 1, 4096};
	auto ctx = make_context(1, false);
	auto w = connect(*ctx, false, 1);
	const auto *api = dl::kova_rdma_api::singleton();
	kova_buf_reset_data_len(bufs[0]);
	auto *receive = ctx->create_receive_task(bufs[0], kova_data{.u64 = 1});
	ASSERT_EQ(kova_task_submit(api->kova_rdma_task_receive_as_task(receive)), KOVA_SUCCESS);
	worker_thread running{*w};
	EXPECT_TRUE(progress_until([] { return !g_statuses.empty(); }));
	running.stop();
	EXPECT_EQ(running.failure, "");
	ASSERT_FALSE(g_statuses.empty());
	EXPECT_EQ(g_statuses[0], KOVA_SUCCESS);
	EXPECT_EQ(api->kova_rdma_task_receive_get_result_len(receive), 4096u);
	w.reset();
}

// The CPU time a thread has used.
std::chrono::microseconds cpu_time_of(std::thread &thread)
{
	clockid_t clock{};
	timespec used{};
	if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
		return std::chrono::microseconds{-1};
	return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds{used.tv_sec} +
								     std::chrono::nanoseconds{used.tv_nsec});
}

// Binds a thread to one CPU; false when the machine refuses.
bool bind_to(pthread_t thread, int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// A worker whose peer is quiet sleeps instead of spinning, and a message wakes it: it is taken
// at once, not when a sleep of the worker's own length has run out.
TEST_F(live_worker, idle_worker_sleeps_until_its_peers_message_wakes_it)
{
	using namespace std::chrono;
	// The worker's longest sleep, long enough that a wake at its end stands far apart from one by
	// the message, however loaded the machine.
	constexpr milliseconds idle_wait{2000};
	for (bool const receive_worker : {true, false}) {
		SCOPED_TRACE(receive_worker ? "receive worker" : "send worker");
		g_statuses.clear();
		buffer_set bufs{m_dev, 1, 4096};
		auto ctx = make_context(1, receive_worker);
		auto w = connect(*ctx, receive_worker, 1);
		static_cast<rdma_worker_base &>(*w).set_idle_wait(idle_wait);
		const auto *api = dl::kova_rdma_api::singleton();
		// The test's side: one message to the receive worker, or one receive for the send worker.
		kova_task *task = nullptr;
		if (receive_worker) {
			task = api->kova_rdma_task_send_as_task(ctx->create_send_task(bufs[0], kova_data{.u64 = 1}));
		} else {
			kova_buf_reset_data_len(bufs[0]);
			task = api->kova_rdma_task_receive_as_task(ctx->create_receive_task(bufs[0], kova_data{.u64 = 1}));
		}
		ASSERT_TRUE(progress_until([&] {
			return utility::is_context_running(api->kova_rdma_as_ctx(ctx->get_kova_rdma_obj()));
		}));
		worker_thread running{*w};
		std::thread &thread = running.get();
		auto exchange = [&] {
			std::size_t const before = g_statuses.size();
			if (!receive_worker)
				kova_buf_reset_data_len(bufs[0]);
			EXPECT_EQ(kova_task_submit(task), KOVA_SUCCESS);
			auto const start = steady_clock::now();
			EXPECT_TRUE(progress_until([&] { return g_statuses.size() > before; }));
			return steady_clock::now() - start;
		};
		exchange();

		// Nothing comes from the test's side (the send worker's message waits for a receive).
		std::this_thread::sleep_for(milliseconds{100});
		auto const cpu_before = cpu_time_of(thread);
		auto const wall_before = steady_clock::now();
		std::this_thread::sleep_for(milliseconds{500});
		auto const cpu = cpu_time_of(thread) - cpu_before;
		auto const wall = duration_cast<microseconds>(steady_clock::now() - wall_before);
		EXPECT_LT(cpu, wall / 4) << "the idle worker used " << cpu.count() << " us of CPU in " << wall.count()
					 << " us";

		// Each exchange finds the worker asleep (the peer quiet for a while before it).
		std::vector<steady_clock::duration> latencies;
		for (int i = 0; i < 15; ++i) {
			std::this_thread::sleep_for(milliseconds{5});
			latencies.push_back(exchange());
		}
		std::sort(latencies.begin(), latencies.end());
		auto const median = duration_cast<microseconds>(latencies[latencies.size() / 2]);
		// A worker that only woke when its sleep ran out would take nearly the whole idle wait.
		EXPECT_LT(median, idle_wait / 4) << "median " << median.count() << " us";
		for (kova_error const status : g_statuses)
			EXPECT_EQ(status, KOVA_SUCCESS);
		running.stop();
	}
}

// A worker that the scheduler puts on its peer's CPU leaves the CPU to the peer while it waits
// for it. Two threads that both spin there hand the CPU over once per time slice: the worker then
// spends a whole slice (0.75 ms to a few ms) on every message, and kova_bench's worker, once
// sharing its core with the companion's, completes a few jobs a second or none.
TEST_F(live_worker, worker_on_its_peers_cpu_leaves_the_cpu_while_it_waits)
{
	using namespace std::chrono;
	buffer_set bufs{m_dev, 1, 4096};
	auto ctx = make_context(1, true);
	auto w = connect(*ctx, true, 2);
	const auto *api = dl::kova_rdma_api::singleton();
	kova_task *send = api->kova_rdma_task_send_as_task(ctx->create_send_task(bufs[0], kova_data{.u64 = 1}));
	ASSERT_TRUE(progress_until([&] {
		return utility::is_context_running(api->kova_rdma_as_ctx(ctx->get_kova_rdma_obj()));
	}));
	cpu_set_t original;
	ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(original), &original), 0);
	int const cpu = kova::test::pinned_cores(1).front();
	if (!bind_to(pthread_self(), cpu))
		GTEST_SKIP() << "cannot bind the test's thread to CPU " << cpu;
	worker_thread running{*w};
	std::thread &thread = running.get();
	EXPECT_TRUE(bind_to(thread.native_handle(), cpu));
	// One message at a time, sent again once taken; the test's thread spins as kova_bench's does.
	EXPECT_EQ(kova_task_submit(send), KOVA_SUCCESS);
	auto const cpu_before = cpu_time_of(thread);
	std::size_t sent = 1;
	auto const end = steady_clock::now() + seconds{1};
	while (steady_clock::now() < end) {
		kova_pe_progress(m_pe.get());
		if (g_statuses.size() == sent && kova_task_submit(send) == KOVA_SUCCESS)
			++sent;
	}
	auto const worker_cpu = cpu_time_of(thread) - cpu_before;
	std::size_t const exchanged = g_statuses.size();
	pthread_setaffinity_np(pthread_self(), sizeof(original), &original);
	ASSERT_GT(exchanged, 20u) << "messages taken in 1 s by a worker on the test's CPU";
	auto const per_message = worker_cpu / static_cast<long>(exchanged);
	std::printf("one CPU: %zu messages in 1 s, the worker's CPU time %lld us a message\n", exchanged,
		    static_cast<long long>(per_message.count()));
	// Taking a message costs microseconds; the worker spins 50 us before it sleeps.
	EXPECT_LT(per_message, microseconds{400});
	for (kova_error const status : g_statuses)
		EXPECT_EQ(status, KOVA_SUCCESS);
	progress_until([&] { return g_statuses.size() == sent; });
	running.stop();
}

TEST_F(live_worker, worker_destroyed_without_starting_tears_down)
{
	auto ctx = make_context(2, true);
	auto w = connect(*ctx, true);
	EXPECT_TRUE(progress_until([&] {
		return utility::is_context_running(dl::kova_rdma_api::singleton()->kova_rdma_as_ctx(ctx->get_kova_rdma_obj()));
	}));
	w.reset();
	auto unconnected = make_context(2, false);
	auto blob = unconnected->get_local_connection_blob();
	attribute_map map = valid_command();
	map["connection-string"] = std::string(blob.begin(), blob.end());
	map["create-exported-mmap"] = "yes";
	auto never_connected = create_rdma_send_worker(3, map, m_dev);
	attribute_map fields;
	never_connected->populate_create_worker_response_fields(fields);
	ASSERT_EQ(fields.count("mmap-export"), 1u);
	// The export is one the other side can import.
	auto const &exported = fields.at("mmap-export");
	kova_mmap *imported = nullptr;
	EXPECT_EQ(kova_mmap_create_from_export(nullptr, exported.data(), exported.size(), m_dev, &imported), KOVA_SUCCESS);
	if (imported != nullptr)
		kova_mmap_destroy(imported);
	never_connected.reset();
}

// Each SDK call of the teardown that fails prints its line on standard error, and the teardown goes on.
TEST_F(live_worker, teardown_reports_each_refused_release_and_goes_on)
{
	struct refusal {
		const char *call;
		const char *line;
	} const cases[] = {
		{"kova_ctx_stop", "Failed to stop rdma context: KOVA_ERROR_DRIVER\n"},
		{"kova_pe_destroy", "Failed to destroy pe: KOVA_ERROR_DRIVER\n"},
		{"kova_buf_inventory_stop", "Failed to stop kova_buf_inv: KOVA_ERROR_DRIVER\n"},
		{"kova_buf_inventory_destroy", "Failed to destroy kova_buf_inv: KOVA_ERROR_DRIVER\n"},
		{"kova_mmap_stop", "Failed to destroy kova_mmap: KOVA_ERROR_DRIVER\n"},
		{"kova_mmap_destroy", "Failed to destroy kova_mmap: KOVA_ERROR_DRIVER\n"},
	};
	const auto *api = dl::kova_rdma_api::singleton();
	for (auto const &c : cases) {
		SCOPED_TRACE(c.call);
		auto ctx = make_context(2, true);
		auto w = connect(*ctx, false);
		ASSERT_TRUE(progress_until([&] { return utility::is_context_running(api->kova_rdma_as_ctx(ctx->get_kova_rdma_obj())); }))
			<< "the connection was not up within 10 s";
		kova_test_force_result(c.call, KOVA_ERROR_DRIVER, 1);
		kova_test_trace_enable(1);
		::testing::internal::CaptureStdout();
		::testing::internal::CaptureStderr();
		w.reset();
		std::string const err = ::testing::internal::GetCapturedStderr();
		std::string const out = ::testing::internal::GetCapturedStdout();
		std::string const trace = read_trace();
		kova_test_trace_enable(0);
		EXPECT_EQ(err, c.line);
		EXPECT_EQ(out, "");
		// What comes after the refused call is still released.
		std::size_t const instance = trace.rfind("kova_rdma_destroy\n");
		ASSERT_NE(instance, std::string::npos) << trace;
		EXPECT_EQ(trace.substr(instance), "kova_rdma_destroy\nkova_pe_destroy\nkova_buf_inventory_stop\n"
						  "kova_buf_inventory_destroy\nkova_mmap_stop\nkova_mmap_destroy\n");
	}
}

} // namespace
} // namespace kova::bench::rdma_test
